/*
 * Drives request intake end to end through one table of cases. Each case names an input form, a
 * message or body text, and the response mode, transaction id, return code and trace that the
 * resulting CRequest must carry. Envelope cases are spelled byte by byte with Raw and passed to
 * Received. Sealed cases are encrypted by the test client of the WithServerCrypto fixture, and
 * body cases call ParseRequest directly. A random-message test checks that any byte sequence gives
 * a consistent verdict, and further tests pin the fields of accepted requests, length cuts,
 * SplitBody's item rules, construction defaults, TranCodeText and the amount helpers.
 */
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionTestEnv.h"
#include "transaction/CRequest.h"

namespace vornique {
namespace {

using test::Body;
using test::Received;

// ---------------------------------------------------------------------------
// One table of envelopes and bodies with the verdict intake reaches.

enum class Input {
    // Neither BodyOnly nor Raw is encrypted; every other kind is built by Message from a freshly
    // encrypted body and then altered as described.
    BodyOnly,      // the decrypted body, validated as an accepted message's is
    Raw,           // the message exactly as written
    Sealed,        // body encrypted by a client, key block after the body
    KeyFirst,      // key block placed between the mode character and STX
    OddKeyBlock,   // key block with its last hex digit dropped
    OddCipher,     // ciphertext with its last hex digit dropped
    EmptyKeyBlock, // DC1 DC2 with nothing between
};

// One row of the verdict table: Mode, Id and Code are compared against ResponseMode,
// Fields.TranCodeId and ReturnCode, and Id is 0 in every refused or cancelled row.
struct Case {
    std::string Name;
    Input Kind;
    std::string Text;
    std::int32_t Mode;
    std::int32_t Id;
    std::int32_t Code;
    // Left as nullopt, the trace is not checked at all, while an empty string demands an empty
    // UserTraceData.
    std::optional<std::string> Trace = std::nullopt;
};

// Lets gtest print a failing parameter by its name instead of as a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

// The reference body that the Sale-based rows derive from by adding, removing or replacing one
// item; as written it is accepted as TranSale.
const std::string Sale =
    "TStream=Transaction|MerchantID=M1|TranType=PrePaid|InvoiceNo=INV1|RefNo=R1|TranCode=Sale|"
    "AcctNo=6000111122223333|Purchase=12.34";
// The reference admin body, accepted as TranServerVersion.
const std::string Version = "TStream=Admin|MerchantID=M1|TranCode=ServerVersion";

// Appends at the end; since the last duplicate key wins, With can also override an item already
// present.
std::string With(const std::string& body, const std::string& item) { return body + "|" + item; }

// Rebuilds the body item by item, dropping every item whose text starts with key followed by '='.
// Other items keep their order and separators, including empty items after the first kept one;
// empty items before it vanish because no separator is written while out is empty. Example:
// Without("A=1|B=2|A=3", "A") gives "B=2".
std::string Without(const std::string& body, const std::string& key) {
    std::string out;
    std::size_t start = 0;
    // The <= lets a body ending in '|' yield one final empty item; start passes the size only
    // after the last item is handled.
    while (start <= body.size()) {
        std::size_t end = body.find('|', start);
        if (end == std::string::npos) end = body.size();
        const std::string item = body.substr(start, end - start);
        // rfind at position 0 is a prefix test, and matching key plus "=" keeps an item such as
        // "AcctNoX=1" when "AcctNo" is removed.
        if (item.rfind(key + "=", 0) != 0) out += (out.empty() ? "" : "|") + item;
        start = end + 1;
    }
    return out;
}

// Removes every item of key and appends the new one, so the replaced item always moves to the end
// of the body.
std::string Replace(const std::string& body, const std::string& key, const std::string& value) {
    return With(Without(body, key), key + "=" + value);
}

// Sale with only its TranCode changed, so account, invoice and amount stay as in Sale.
std::string Tx(const std::string& tranCode) { return Replace(Sale, "TranCode", tranCode); }

// Concatenates framing bytes and text; std::string parts keep embedded NUL characters that a plain
// C string literal would cut off.
std::string Raw(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& p : parts) text += p;
    return text;
}

// One-character strings of the framing bytes, so envelopes can be spelled out with Raw.
const std::string sFS(1, FS), sSTX(1, STX), sDC1(1, DC1), sDC2(1, DC2);

// Rows are grouped by the stage that decides them: envelope, decryption, the order of the body
// checks, and then each accepted operation.
std::vector<Case> Cases() {
    // Short names for the three response modes the table expects.
    const std::int32_t A = ModeAccepted, C = ModeCancelMarker, R = ModeRefused;
    std::vector<Case> cases = {
        // Envelope
        {"EmptyMessage", Input::Raw, "", R, 0, 4010, ""},
        {"NoFS", Input::Raw, "JustSomeText", R, 0, 4010, "JustSomeText"},
        {"FsButNoStx", Input::Raw, Raw({"T1", sFS, "2abc"}), R, 0, 4010, Raw({"T1", sFS, "2abc"})},
        {"TooShortAfterFs", Input::Raw, Raw({"T1", sFS, sSTX}), R, 0, 4010, "T1"},
        {"ClearText", Input::Raw, Raw({"T1", sFS, "0", sSTX, "x"}), R, 0, 4005, "T1"},
        {"OldClient", Input::Raw, Raw({"T1", sFS, "1", sSTX, "x"}), R, 0, 4006, "T1"},
        {"WeakEncryption", Input::Raw, Raw({"T1", sFS, "E", sSTX, "x"}), R, 0, 4004, "T1"},
        {"CancelMarker", Input::Raw, Raw({"T1", sFS, "A", sSTX, "x"}), C, 0, 4010, "T1"},
        {"LowerCaseA", Input::Raw, Raw({"T1", sFS, "a", sSTX, "x"}), R, 0, 4010, "T1"},
        {"UnknownMode", Input::Raw, Raw({"T1", sFS, "Z", sSTX, "x"}), R, 0, 4010, "T1"},
        {"EmptyTrace", Input::Raw, Raw({sFS, "0", sSTX, "x"}), R, 0, 4005, ""},
        {"EmbeddedZeros", Input::Raw, Raw({std::string("T\0", 2), sFS, "0", sSTX, std::string(1, '\0')}), R, 0, 4005,
         std::string("T\0", 2)},
        {"StxBeforeFs", Input::Raw, Raw({sSTX, "T", sFS, "1", "x"}), R, 0, 4006, sSTX + "T"},
        {"ModeTwoNoDc1", Input::Raw, Raw({"T1", sFS, "2", sSTX, "ABCD"}), R, 0, 4011, "T1"},
        {"ModeTwoNoDc2", Input::Raw, Raw({"T1", sFS, "2", sSTX, "ABCD", sDC1, "0102"}), R, 0, 4011},
        {"ModeTwoDc2BeforeDc1", Input::Raw, Raw({"T1", sFS, "2", sSTX, sDC2, "AB", sDC1, "0102"}), R, 0, 4011},
        {"ModeTwoBlockEatsBody", Input::Raw, Raw({"T1", sFS, "2", sSTX, sDC1, "ABCD", sDC2}), R, 0, 4011},
        {"LongestMessageNoFs", Input::Raw, std::string(32767, 'A'), R, 0, 4010, std::string(32767, 'A')},
        {"LongestMessageJunk", Input::Raw,
         Raw({"T1", sFS, "2", sSTX, std::string(32767 - 13, 'G'), sDC1, "ABCDEF", sDC2}), R, 0, 4011, "T1"},

        // Decryption
        {"SealedSale", Input::Sealed, Sale, A, TranSale, 1003, "POS-1"},
        {"SealedServerVersion", Input::Sealed, Version, A, TranServerVersion, 1003, "POS-1"},
        {"SealedButInvalid", Input::Sealed, Without(Sale, "MerchantID"), R, 0, 4018, "POS-1"},
        {"KeyBlockBeforeStx", Input::KeyFirst, "TStream=Admin", R, 0, 4011, "POS-1"},
        {"OddKeyBlock", Input::OddKeyBlock, Sale, R, 0, 4011, "POS-1"},
        {"OddCipherText", Input::OddCipher, Sale, R, 0, 4011, "POS-1"},
        {"EmptyKeyBlock", Input::EmptyKeyBlock, Sale, R, 0, 4011, "POS-1"},

        // Body: order of the checks
        {"EmptyBody", Input::BodyOnly, "", R, 0, 4019},
        {"NoTStream", Input::BodyOnly, Without(Sale, "TStream"), R, 0, 4019},
        {"KeysAreCaseSensitive", Input::BodyOnly, "tstream=Transaction|MerchantID=M1", R, 0, 4019},
        {"NoTStreamNoMerchant", Input::BodyOnly, Without(Without(Sale, "TStream"), "MerchantID"), R, 0, 4019},
        {"TStreamWrongCase", Input::BodyOnly, Replace(Sale, "TStream", "transaction"), R, 0, 100221},
        {"TStreamOther", Input::BodyOnly, Replace(Sale, "TStream", "Batch"), R, 0, 100221},
        {"NoMerchant", Input::BodyOnly, Without(Sale, "MerchantID"), R, 0, 4018},
        {"NoTranTypeInvoiceRefNo", Input::BodyOnly,
         Without(Without(Without(Sale, "TranType"), "InvoiceNo"), "RefNo"), R, 0, 100201},
        {"TranTypeCredit", Input::BodyOnly, Replace(Sale, "TranType", "Credit"), R, 0, 100201},
        {"NoInvoice", Input::BodyOnly, Without(Sale, "InvoiceNo"), R, 0, 4022},
        {"NoInvoiceTranTypeCredit", Input::BodyOnly, Replace(Without(Sale, "InvoiceNo"), "TranType", "Credit"), R, 0,
         4022},
        {"NoRefNo", Input::BodyOnly, Without(Sale, "RefNo"), R, 0, 4025},
        {"NoTranCode", Input::BodyOnly, Without(Sale, "TranCode"), R, 0, 100219},
        {"TranCodeWrongCase", Input::BodyOnly, Tx("sale"), R, 0, 100219},
        {"TranCodeAdminWord", Input::BodyOnly, Tx("ServerVersion"), R, 0, 100219},
        {"NoAccount", Input::BodyOnly, Without(Sale, "AcctNo"), R, 0, 100204},
        {"ShortAccount", Input::BodyOnly, Replace(Sale, "AcctNo", "123"), R, 0, 100204},
        {"EmptyTrack2", Input::BodyOnly, With(Sale, "Track2="), R, 0, 100204},
        {"ExpDateWithSlash", Input::BodyOnly, With(Sale, "ExpDate=12/25"), R, 0, 100205},
        {"ExpDateEmpty", Input::BodyOnly, With(Sale, "ExpDate="), R, 0, 100205},
        {"ExpDateBeforeAccountLength", Input::BodyOnly, With(Replace(Sale, "AcctNo", "12"), "ExpDate=1"), R, 0,
         100205},
        {"SwipedIgnoresExpDate", Input::BodyOnly, With(With(Sale, "Track2=6000111122223333=2512"), "ExpDate=x"), A,
         TranSale, 1003},
        {"AmountOneDecimal", Input::BodyOnly, Replace(Sale, "Purchase", "10.5"), R, 0, 100211},
        {"AmountTenChars", Input::BodyOnly, Replace(Sale, "Purchase", "1000000.00"), R, 0, 100211},
        {"AmountLargest", Input::BodyOnly, Replace(Sale, "Purchase", "999999.99"), A, TranSale, 1003},
        {"AmountCentsOnly", Input::BodyOnly, Replace(Sale, "Purchase", ".50"), A, TranSale, 1003},
        {"AmountTwoDots", Input::BodyOnly, Replace(Sale, "Purchase", "1.2.34"), R, 0, 100211},
        {"AmountLetter", Input::BodyOnly, Replace(Sale, "Purchase", "12.3a"), R, 0, 100211},
        {"AmountComma", Input::BodyOnly, Replace(Sale, "Purchase", "12,34"), R, 0, 100211},
        {"AmountEmpty", Input::BodyOnly, Replace(Sale, "Purchase", ""), R, 0, 100211},
        {"AmountNegativeNineChars", Input::BodyOnly, Replace(Sale, "Purchase", "-12345.00"), R, 0, 100211},
        // A sign is not a movement of money the other way: never charge it.
        {"AmountNegativeSale", Input::BodyOnly, Replace(Sale, "Purchase", "-5.00"), R, 0, 100208},
        {"AmountMinusInside", Input::BodyOnly, Replace(Sale, "Purchase", "1-2.00"), R, 0, 100208},
        {"AmountNegativeBalance", Input::BodyOnly, Replace(Tx("Balance"), "Purchase", "-5.00"), A, TranBalance, 1003},
        {"NoAmountSale", Input::BodyOnly, Without(Sale, "Purchase"), R, 0, 100211},
        {"ZeroSale", Input::BodyOnly, Replace(Sale, "Purchase", "0.00"), R, 0, 100208},
        {"ZeroBalance", Input::BodyOnly, Replace(Tx("Balance"), "Purchase", "0.00"), A, TranBalance, 1003},
        {"NoAmountBalance", Input::BodyOnly, Without(Tx("Balance"), "Purchase"), A, TranBalance, 1003},
        {"VoidSaleNoAuthCode", Input::BodyOnly, Tx("VoidSale"), R, 0, 100206},
        {"VoidIssueNoAuthCode", Input::BodyOnly, Tx("VoidIssue"), R, 0, 100206},
        {"VoidReturnNoAuthCode", Input::BodyOnly, Tx("VoidReturn"), R, 0, 100206},
        {"VoidReloadNoAuthCode", Input::BodyOnly, Tx("VoidReload"), R, 0, 100206},
        {"VoidAmountBeforeAuthCode", Input::BodyOnly, Replace(Tx("VoidSale"), "Purchase", "0.00"), R, 0, 100208},
        {"EmptyAuthCodeCounts", Input::BodyOnly, With(Tx("VoidSale"), "AuthCode="), A, TranVoidSale, 1003},

        // Body: every accepted operation
        {"Issue", Input::BodyOnly, Tx("Issue"), A, TranIssue, 1003},
        {"VoidIssue", Input::BodyOnly, With(Tx("VoidIssue"), "AuthCode=123456"), A, TranVoidIssue, 1003},
        {"Sale", Input::BodyOnly, Sale, A, TranSale, 1003},
        {"Return", Input::BodyOnly, Tx("Return"), A, TranReturn, 1003},
        {"Reload", Input::BodyOnly, Tx("Reload"), A, TranReload, 1003},
        {"VoidSale", Input::BodyOnly, With(Tx("VoidSale"), "AuthCode=123456"), A, TranVoidSale, 1003},
        {"VoidReturn", Input::BodyOnly, With(Tx("VoidReturn"), "AuthCode=123456"), A, TranVoidReturn, 1003},
        {"VoidReload", Input::BodyOnly, With(Tx("VoidReload"), "AuthCode=123456"), A, TranVoidReload, 1003},
        {"Balance", Input::BodyOnly, Tx("Balance"), A, TranBalance, 1003},
        {"NoNSFSale", Input::BodyOnly, Tx("NoNSFSale"), A, TranNoNSFSale, 1003},
        {"ServerVersion", Input::BodyOnly, Version, A, TranServerVersion, 1003},
        {"AdminNeedsNoTranType", Input::BodyOnly, With(Version, "TranType=Credit"), A, TranServerVersion, 1003},
        {"AdminNoMerchant", Input::BodyOnly, Without(Version, "MerchantID"), R, 0, 4018},
        {"AdminOtherTranCode", Input::BodyOnly, Replace(Version, "TranCode", "Sale"), R, 0, 100219},
        {"AdminNoTranCode", Input::BodyOnly, Without(Version, "TranCode"), R, 0, 100219},
        {"LastDuplicateWins", Input::BodyOnly, "TranCode=Bogus|" + Sale, A, TranSale, 1003},
        {"LastDuplicateWinsBadly", Input::BodyOnly, Sale + "|TranCode=Bogus", R, 0, 100219},
        {"ItemWithoutEqualsIgnored", Input::BodyOnly, "garbage|" + Sale + "|||more garbage|", A, TranSale, 1003},
    };
    // In LongestMessageJunk the 13 characters "T1", FS, "2", STX, DC1, "ABCDEF" and DC2, plus
    // 32767 - 13 letters, make the message exactly 32767 bytes, the same length as
    // LongestMessageNoFs.
    return cases;
}

// Takes its rows from Cases() and its test client and server crypto from the fixture.
class RequestVerdict : public test::WithServerCrypto, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        // Only envelopes reach the crypto service.
        if (GetParam().Kind != Input::BodyOnly) WithServerCrypto::SetUp();
    }
    // Mirrors SetUp, so the crypto fixture is torn down exactly when it was set up.
    void TearDown() override {
        if (GetParam().Kind != Input::BodyOnly) WithServerCrypto::TearDown();
    }

    // Builds the wire message for one row. Every kind except Raw first gets a fresh request key
    // from the test client and encrypts the body with it, so each row seals its own body under its
    // own key. The damage is applied afterwards: a key block or ciphertext one hex digit short, an
    // empty key block, or the key block moved in front of STX.
    std::string Message(const Case& c) {
        const std::string body = Body(c.Text);
        client::CRequestKey key;
        std::string cipher;
        if (c.Kind != Input::Raw) {
            // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns
            // a value; a failure still fails the test.
            EXPECT_TRUE(Client.NewRequestKey(key));
            EXPECT_TRUE(Client.EncryptBody(key, body, cipher));
        }
        const std::string trace = "POS-1";
        switch (c.Kind) {
            // Raw rows go out exactly as tabled, and the key and cipher stay unused.
            case Input::Raw: return c.Text;
            case Input::Sealed: return client::CClientCrypto::BuildEnvelope(trace, '2', cipher, key.KeyBlockHex);
            case Input::KeyFirst:
                // Written by hand because BuildEnvelope puts the key block after the body, whereas
                // here DC1, the key block and DC2 sit between the mode character and STX.
                return trace + sFS + "2" + sDC1 + key.KeyBlockHex + sDC2 + sSTX + cipher;
            case Input::OddKeyBlock:
                return client::CClientCrypto::BuildEnvelope(
                    trace, '2', cipher, key.KeyBlockHex.substr(0, key.KeyBlockHex.size() - 1));
            case Input::OddCipher:
                return client::CClientCrypto::BuildEnvelope(trace, '2', cipher.substr(0, cipher.size() - 1),
                                                            key.KeyBlockHex);
            case Input::EmptyKeyBlock: return client::CClientCrypto::BuildEnvelope(trace, '2', cipher, "");
            // BodyOnly rows never reach Message in the test below; this branch only ends the
            // switch with an empty message.
            case Input::BodyOnly: break;
        }
        return {};
    }
};

// Besides mode, id and code, TranCode must read as TranCodeText of the expected id, so refused
// rows also prove that TranCode holds the text for id 0.
TEST_P(RequestVerdict, ModeTranCodeAndReturnCode) {
    const Case& c = GetParam();
    CRequest request;
    if (c.Kind == Input::BodyOnly) {
        // What FromMessage does with an accepted message's decrypted body.
        request.ResponseMode = ModeAccepted;
        request.ParseRequest(Body(c.Text));
        // Refusal follows from parsing: when the body yields no transaction id, the accepted mode
        // becomes ModeRefused, and ReturnCode keeps whatever ParseRequest set.
        if (request.Fields.TranCodeId == TranNone) request.ResponseMode = ModeRefused;
    } else {
        request = Received(Message(c));
    }
    EXPECT_EQ(request.ResponseMode, c.Mode);
    EXPECT_EQ(request.Fields.TranCodeId, c.Id);
    EXPECT_EQ(request.ReturnCode, c.Code);
    EXPECT_EQ(request.Fields.TranCode, TranCodeText(c.Id));
    if (c.Trace) {
        EXPECT_EQ(request.Envelope.UserTraceData, *c.Trace);
    }
}

// Each row becomes one test named by its Name, so names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RequestVerdict, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.Name; });

// ---------------------------------------------------------------------------
// Arbitrary bytes: whatever arrives, a verdict and never a crash or over-read
// (run under the address sanitizer).

class ArbitraryMessages : public test::WithServerCrypto {};

// Pieces mix framing bytes with real fragments: a valid key block, a prefix of real ciphertext and
// a whole body, so some draws come close to well-formed envelopes.
TEST_F(ArbitraryMessages, AlwaysGetAVerdict) {
    client::CRequestKey key;
    std::string cipher;
    ASSERT_TRUE(Client.NewRequestKey(key));
    ASSERT_TRUE(Client.EncryptBody(key, Body(Sale), cipher));
    const std::string pieces[] = {sFS,  sSTX, sDC1, sDC2, std::string(1, '\0'), "2", "A", "0", "=", "|",
                                  "AB", "F",  "G",  key.KeyBlockHex, cipher.substr(0, 40), Body(Sale)};
    // A fixed seed makes every run draw the same 3000 messages, and the round printed on failure
    // identifies the one that failed.
    std::mt19937 random(20240607);
    for (int round = 0; round < 3000; ++round) {
        std::string message;
        // Between 0 and 11 pieces, so the empty message is drawn too.
        const int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) message += pieces[random() % std::size(pieces)];
        const CRequest request = Received(message);
        // Whatever the bytes, the mode must be one of the three known values.
        ASSERT_TRUE(request.ResponseMode == ModeAccepted || request.ResponseMode == ModeCancelMarker ||
                    request.ResponseMode == ModeRefused)
            << round;
        // Being accepted and having a transaction id must go together in both directions.
        ASSERT_EQ(request.ResponseMode == ModeAccepted, request.Fields.TranCodeId != TranNone) << round;
        // The trace is taken from the message itself, so it can never be longer than the message.
        ASSERT_LE(request.Envelope.UserTraceData.size(), message.size()) << round;
        (void)Replies.Error(request, request.ReturnCode);
    }
}

// ---------------------------------------------------------------------------
// Fields of accepted requests.

struct Accepted {
    std::string Name;
    std::string Body;
    std::string AcctNo;
    std::string ExpDate;
    std::string AccountData;
    std::string Amount;
    // Expected EntryMode, true when the account came from Track2.
    bool Swiped;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.Name; }

class AcceptedFields : public ::testing::TestWithParam<Accepted> {};

// Parses the body alone, with no envelope and no mode set, and checks the derived card fields.
// AuthorizeAmount must equal PurchaseAmount in every row, and CardType comes from
// TranType=PrePaid.
TEST_P(AcceptedFields, AccountExpiryAndAmount) {
    const Accepted& c = GetParam();
    CRequest request;
    request.ParseRequest(Body(c.Body));
    // Stops a refused body here and prints its ReturnCode rather than comparing the fields of a
    // refusal.
    ASSERT_NE(request.Fields.TranCodeId, TranNone) << request.ReturnCode;
    EXPECT_EQ(request.Fields.AcctNo, c.AcctNo);
    EXPECT_EQ(request.Fields.ExpDate, c.ExpDate);
    EXPECT_EQ(request.Fields.AccountData, c.AccountData);
    EXPECT_EQ(request.Fields.PurchaseAmount, c.Amount);
    EXPECT_EQ(request.Fields.AuthorizeAmount, c.Amount);
    EXPECT_EQ(request.Fields.EntryMode, c.Swiped);
    EXPECT_EQ(request.Fields.CardType, "PrePaid");
}

// Sale without AcctNo, so in the swiped rows Track2 is the only source of the account number.
const std::string Keyed = Without(Sale, "AcctNo");

// With no expiry given, ExpDate defaults to "1249". A Track2 with at least four characters after
// '=' supplies its first four as YYMM, turned into MMYY, so "2512" becomes "1225" and "2601"
// becomes "0126"; three characters fall back to "1249". Keyed AccountData is AcctNo, '=' and
// ExpDate, and swiped AccountData is the Track2 text unchanged. Amounts lose their dot: "12.34"
// becomes "1234", "0.50" becomes "050", and an absent amount becomes "000".
INSTANTIATE_TEST_SUITE_P(
    Requests, AcceptedFields,
    ::testing::Values(
        Accepted{"KeyedWithExpiry", With(Sale, "ExpDate=1225"), "6000111122223333", "1225", "6000111122223333=1225",
                 "1234", false},
        Accepted{"KeyedDefaultExpiry", Sale, "6000111122223333", "1249", "6000111122223333=1249", "1234", false},
        Accepted{"SwipedFullTrack", With(Keyed, "Track2=6000111122223333=25121015432112345678"), "6000111122223333",
                 "1225", "6000111122223333=25121015432112345678", "1234", true},
        Accepted{"SwipedExactlyFourAfterEquals", With(Keyed, "Track2=6000111122223333=2512"), "6000111122223333",
                 "1225", "6000111122223333=2512", "1234", true},
        Accepted{"SwipedThreeAfterEquals", With(Keyed, "Track2=6000111122223333=251"), "6000111122223333", "1249",
                 "6000111122223333=251", "1234", true},
        Accepted{"SwipedWithoutEquals", With(Keyed, "Track2=6000111122223333"), "6000111122223333", "1249",
                 "6000111122223333", "1234", true},
        Accepted{"Track2WinsOverAcctNo", With(Sale, "Track2=5000999988887777=2601"), "5000999988887777", "0126",
                 "5000999988887777=2601", "1234", true},
        Accepted{"CentsOnly", Replace(Sale, "Purchase", ".50"), "6000111122223333", "1249", "6000111122223333=1249",
                 "50", false},
        Accepted{"LeadingZeroKept", Replace(Sale, "Purchase", "0.50"), "6000111122223333", "1249",
                 "6000111122223333=1249", "050", false},
        Accepted{"BalanceWithoutAmount", Without(Tx("Balance"), "Purchase"), "6000111122223333", "1249",
                 "6000111122223333=1249", "000", false},
        // It moves no money, yet keeps the amount it was asked with: its reply says Authorize with it.
        Accepted{"BalanceWithAnAmountKeepsIt", Tx("Balance"), "6000111122223333", "1249", "6000111122223333=1249",
                 "1234", false}),
    [](const ::testing::TestParamInfo<Accepted>& info) { return info.param.Name; });

// ---------------------------------------------------------------------------
// Cuts and the body's item rules.

TEST(RequestFields, EchoedFieldsAreCutToTheirLimits) {
    // Sale already carries an InvoiceNo and a MerchantID, so the appended ones only take effect as
    // the later duplicates.
    CRequest request;
    request.ParseRequest(Body(Sale + "|TerminalID=ABCDEFGHIJKLMNOPQRSTUVWXYZ1234|InvoiceNo=12345678901234567890"
                                     "|OperatorID=OPERATOR-0123456789-XYZ|Memo=MEMO-0123456789-ABCDEF"
                                     "|MerchantID=MERCHANT-0123456789-0123456789"));
    ASSERT_EQ(request.Fields.TranCodeId, TranSale);
    // TerminalID keeps its first 24 of 30 characters.
    EXPECT_EQ(request.Fields.TerminalID, "ABCDEFGHIJKLMNOPQRSTUVWX");
    // InvoiceNo keeps its last 16 of 20 digits, unlike the other cuts, which keep the start.
    EXPECT_EQ(request.Fields.InvoiceNo, "5678901234567890");
    // OperatorID keeps the first 20 of its 23 characters, and Memo the first 20 of its 22.
    EXPECT_EQ(request.Fields.OperatorID, "OPERATOR-0123456789-");
    EXPECT_EQ(request.Fields.Memo, "MEMO-0123456789-ABCD");
    // A 30-character MerchantID is kept whole.
    EXPECT_EQ(request.Fields.MerchantID, "MERCHANT-0123456789-0123456789");
    EXPECT_EQ(request.Fields.TStream, "Transaction");
}

TEST(RequestFields, SplitBodyKeepsEqualsInValuesAndLastDuplicate) {
    // The item "noequals" and the empty item between "||" are dropped, leaving five keys: a, b,
    // the empty key, c and Memo.
    const FieldMap fields = SplitBody(Body("a=1|noequals|b=x=y==|a=2||=empty key|c=|Memo=with blank "));
    EXPECT_EQ(fields.size(), 5u);
    // The later a=2 replaces a=1.
    EXPECT_EQ(fields.at("a"), "2");
    // Only the first '=' splits the key from the value.
    EXPECT_EQ(fields.at("b"), "x=y==");
    EXPECT_EQ(fields.at(""), "empty key");
    EXPECT_EQ(fields.at("c"), "");
    // Trailing blanks in values are kept.
    EXPECT_EQ(fields.at("Memo"), "with blank ");
    EXPECT_EQ(fields.count("noequals"), 0u);
}

// A fresh CRequest starts refused and without a transaction, so any path that never accepts it
// stays refused.
TEST(RequestFields, ConstructionValues) {
    const CRequest request;
    EXPECT_EQ(request.ReturnCode, 1000);
    EXPECT_EQ(request.Fields.TranCodeId, TranNone);
    EXPECT_EQ(request.Fields.TranCode, "INVALID");
    EXPECT_EQ(request.State, StateNone);
    EXPECT_EQ(request.ResponseMode, ModeRefused);
}

// Both 88 and 89 read as NoNSFSale, while 0, negative and unknown ids read as INVALID.
TEST(RequestFields, TranCodeTextOfEveryId) {
    const std::pair<std::int32_t, const char*> words[] = {
        {51, "ServerVersion"}, {60, "Issue"},      {61, "VoidIssue"},  {62, "Sale"},    {63, "Return"},
        {64, "Reload"},        {65, "VoidSale"},   {66, "VoidReturn"}, {67, "VoidReload"}, {68, "Balance"},
        {88, "NoNSFSale"},     {89, "NoNSFSale"},  {0, "INVALID"},     {9999, "INVALID"}, {-1, "INVALID"},
    };
    for (const auto& [id, word] : words) EXPECT_EQ(TranCodeText(id), word) << id;
}

// ---------------------------------------------------------------------------
// Amount helpers.

TEST(Amounts, DigitsAndValue) {
    // AmountDigits drops the dot and a leading sign but keeps leading zeros, and an empty amount
    // gives "00".
    const std::pair<const char*, const char*> digits[] = {
        {"", "00"}, {".50", "50"}, {"0.50", "050"}, {"12.34", "1234"}, {"-5.00", "500"}, {"+1.00", "100"},
    };
    for (const auto& [text, expected] : digits) EXPECT_EQ(AmountDigits(text), expected) << text;

    // AmountValue reads an optional sign and then digits, skips a leading blank, stops at the
    // first other character, gives 0 when no digit comes first, and caps at INT64_MAX instead of
    // overflowing.
    const std::pair<const char*, std::int64_t> values[] = {
        {"", 0},       {"000", 0},      {"1234", 1234}, {"0050", 50},        {"12abc", 12},
        {"abc", 0},    {"-12", -12},    {" 7", 7},      {"99999999999999999999999", INT64_MAX},
    };
    for (const auto& [text, expected] : values) EXPECT_EQ(AmountValue(text), expected) << text;
}

}  // namespace
}  // namespace vornique
