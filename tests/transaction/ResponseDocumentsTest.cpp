/*
 * Checks reply documents byte for byte against golden XML written out by hand. Error replies are
 * built through the fixtures' Replies builder and compared as clear frames made by Clear.
 * Encrypted replies are read back by Open, which strips the frame and has the test client decrypt
 * it with the fixture's Key. Other tests pin the return-code text table, status words, queued and
 * version documents, amount formatting, masking, which request states get a final reply, and that
 * builders used from several threads keep each request's reply apart.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionTestEnv.h"
#include "transaction/CCmdResponse.h"
#include "transaction/CRequest.h"
#include "transaction/ResponseDocuments.h"

namespace vornique {
namespace {

using test::Body;
using test::Received;

// Golden documents, written out by hand from the reply templates.

const std::string ErrorExpirationDate =
    "<?xml version=\"1.0\"?>\r\n"
    "<RStream>\r\n"
    "\t<CmdResponse>\r\n"
    "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
    "\t\t<QTMXReturnCode>100205</QTMXReturnCode>\r\n"
    "\t\t<CmdStatus>Error</CmdStatus>\r\n"
    "\t\t<TextResponse>Invalid Field - Expiration Date</TextResponse>\r\n"
    "\t\t<UserTraceData>POS-1</UserTraceData>\r\n"
    "\t</CmdResponse>\r\n"
    "</RStream>\r\n";

// Codes shorter than six digits are written zero padded, so 4018 appears as 004018.
const std::string ErrorMerchantMissing =
    "<?xml version=\"1.0\"?>\r\n"
    "<RStream>\r\n"
    "\t<CmdResponse>\r\n"
    "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
    "\t\t<QTMXReturnCode>004018</QTMXReturnCode>\r\n"
    "\t\t<CmdStatus>Error</CmdStatus>\r\n"
    "\t\t<TextResponse>Merchant ID Missing.</TextResponse>\r\n"
    "\t\t<UserTraceData>POS-1</UserTraceData>\r\n"
    "\t</CmdResponse>\r\n"
    "</RStream>\r\n";

// The document for a code without a table row, whose code is replaced by 8888.
const std::string ErrorUndefined =
    "<?xml version=\"1.0\"?>\r\n"
    "<RStream>\r\n"
    "\t<CmdResponse>\r\n"
    "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
    "\t\t<QTMXReturnCode>008888</QTMXReturnCode>\r\n"
    "\t\t<CmdStatus>Error</CmdStatus>\r\n"
    "\t\t<TextResponse>Error to be defined.</TextResponse>\r\n"
    "\t\t<UserTraceData>POS-1</UserTraceData>\r\n"
    "\t</CmdResponse>\r\n"
    "</RStream>\r\n";

// What goes out in clear when an answer cannot be encrypted.
const std::string ErrorCouldNotEncrypt =
    "<?xml version=\"1.0\"?>\r\n"
    "<RStream>\r\n"
    "\t<CmdResponse>\r\n"
    "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
    "\t\t<QTMXReturnCode>004020</QTMXReturnCode>\r\n"
    "\t\t<CmdStatus>Error</CmdStatus>\r\n"
    "\t\t<TextResponse>Internal Server Error! Could Not Encrypt Response CALL PROVIDER.</TextResponse>\r\n"
    "\t\t<UserTraceData>POS-1</UserTraceData>\r\n"
    "\t</CmdResponse>\r\n"
    "</RStream>\r\n";

// Queued acknowledgement for the number 0; the last three digits of the text carry the number
// passed in.
const std::string QueuedFirst =
    "<?xml version=\"1.0\"?>\r\n"
    "<RStream>\r\n"
    "\t<CmdResponse>\r\n"
    "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
    "\t\t<QTMXReturnCode>000000</QTMXReturnCode>\r\n"
    "\t\t<CmdStatus>Success</CmdStatus>\r\n"
    "\t\t<TextResponse>Queued:045:000</TextResponse>\r\n"
    "\t\t<UserTraceData>POS-1</UserTraceData>\r\n"
    "\t</CmdResponse>\r\n"
    "</RStream>\r\n";

// The version reply, with its own code 500000 and a ServerVersion section after CmdResponse.
const std::string ServerVersionDocument =
    "<?xml version=\"1.0\"?>\r\n"
    "<RStream>\r\n"
    "\t<CmdResponse>\r\n"
    "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
    "\t\t<QTMXReturnCode>500000</QTMXReturnCode>\r\n"
    "\t\t<CmdStatus>Success</CmdStatus>\r\n"
    "\t\t<TextResponse>RU 5.02</TextResponse>\r\n"
    "\t\t<UserTraceData>POS-1</UserTraceData>\r\n"
    "\t</CmdResponse>\r\n"
    "\t<ServerVersion>\r\n"
    "\t\t<ProductName>Vornique</ProductName>\r\n"
    "\t\t<ProductClass>Host Based</ProductClass>\r\n"
    "\t\t<Provider>Vede VEDE_API</Provider>\r\n"
    "\t\t<ProductVersion>RU 5.02</ProductVersion>\r\n"
    "\t</ServerVersion>\r\n"
    "</RStream>\r\n";

// After an approved, captured Sale the account is masked to its last four digits and the expiry is
// masked whole. RefNo comes from the host answer rather than the request's R1, Memo is written
// verbatim, and the answer's balance digits 5000 appear as 50.00.
const std::string ApprovedSale =
    "<?xml version=\"1.0\"?>\r\n"
    "<RStream>\r\n"
    "\t<CmdResponse>\r\n"
    "\t\t<ResponseOrigin>Processor</ResponseOrigin>\r\n"
    "\t\t<QTMXReturnCode>000000</QTMXReturnCode>\r\n"
    "\t\t<CmdStatus>Approved</CmdStatus>\r\n"
    "\t\t<TextResponse>APPROVED</TextResponse>\r\n"
    "\t\t<UserTraceData>POS-1</UserTraceData>\r\n"
    "\t</CmdResponse>\r\n"
    "\t<TranResponse>\r\n"
    "\t\t<MerchantID>M1</MerchantID>\r\n"
    "\t\t<TerminalID>T-7</TerminalID>\r\n"
    "\t\t<AcctNo>XXXXXXXXXXXX3333</AcctNo>\r\n"
    "\t\t<ExpDate>XXXX</ExpDate>\r\n"
    "\t\t<CardType>PrePaid</CardType>\r\n"
    "\t\t<TranCode>Sale</TranCode>\r\n"
    "\t\t<AuthCode>123456</AuthCode>\r\n"
    "\t\t<CaptureStatus>Captured</CaptureStatus>\r\n"
    "\t\t<RefNo>87654321</RefNo>\r\n"
    "\t\t<InvoiceNo>INV1</InvoiceNo>\r\n"
    "\t\t<OperatorID>OP1</OperatorID>\r\n"
    "\t\t<Memo>A&B<C</Memo>\r\n"
    "\t\t<Amount>\r\n"
    "\t\t\t<Purchase>12.34</Purchase>\r\n"
    "\t\t\t<Authorize>12.34</Authorize>\r\n"
    "\t\t\t<Balance>50.00</Balance>\r\n"
    "\t\t</Amount>\r\n"
    "\t</TranResponse>\r\n"
    "</RStream>\r\n";

// After a declined Balance, the lines with empty values are left out: TerminalID, AuthCode, RefNo,
// OperatorID, Memo and Balance. A four-digit account stays unmasked, and the missing Purchase
// shows as 0.00 in both amount lines.
const std::string DeclinedBalance =
    "<?xml version=\"1.0\"?>\r\n"
    "<RStream>\r\n"
    "\t<CmdResponse>\r\n"
    "\t\t<ResponseOrigin>Processor</ResponseOrigin>\r\n"
    "\t\t<QTMXReturnCode>000000</QTMXReturnCode>\r\n"
    "\t\t<CmdStatus>Declined</CmdStatus>\r\n"
    "\t\t<TextResponse>CARD NOT ACTIVE</TextResponse>\r\n"
    "\t\t<UserTraceData>POS-1</UserTraceData>\r\n"
    "\t</CmdResponse>\r\n"
    "\t<TranResponse>\r\n"
    "\t\t<MerchantID>M1</MerchantID>\r\n"
    "\t\t<AcctNo>1234</AcctNo>\r\n"
    "\t\t<ExpDate>XXXX</ExpDate>\r\n"
    "\t\t<CardType>PrePaid</CardType>\r\n"
    "\t\t<TranCode>Balance</TranCode>\r\n"
    "\t\t<CaptureStatus>NotCaptured</CaptureStatus>\r\n"
    "\t\t<InvoiceNo>INV2</InvoiceNo>\r\n"
    "\t\t<Amount>\r\n"
    "\t\t\t<Purchase>0.00</Purchase>\r\n"
    "\t\t\t<Authorize>0.00</Authorize>\r\n"
    "\t\t</Amount>\r\n"
    "\t</TranResponse>\r\n"
    "</RStream>\r\n";

// Wraps a document as a clear frame: FS, "000", STX, the document, ETX.
std::string Clear(const std::string& document) {
    return std::string(1, FS) + "000" + std::string(1, STX) + document + std::string(1, ETX);
}

// ---------------------------------------------------------------------------
// Error documents and the return-code table.

class ErrorReply : public test::WithReplies {};

// Each row sets a code on an accepted request and expects its clear error document. 100227 has no
// table row, so the document and the reply's ReturnCode both become 8888.
TEST_F(ErrorReply, DocumentsWithAndWithoutPrefixAndUnknownCode) {
    struct Row {
        std::int32_t Code;
        std::int32_t CodeAfter;
        const std::string& Document;
    };
    const Row rows[] = {{100205, 100205, ErrorExpirationDate}, {4018, 4018, ErrorMerchantMissing},
                        {100227, 8888, ErrorUndefined}};
    for (const Row& row : rows) {
        CRequest request;
        request.ResponseMode = ModeAccepted;  // an accepted request finished as a failure
        request.Envelope.UserTraceData = "POS-1";
        request.ReturnCode = row.Code;
        const CReply reply = Replies.Error(request, request.ReturnCode);
        // In clear although the request was accepted.
        EXPECT_EQ(reply.Frame, Clear(row.Document)) << row.Code;
        EXPECT_EQ(reply.ReturnCode, row.CodeAfter);
    }
}

// For 4003 the text comes from HostErrorText and is written into TextResponse as is.
TEST_F(ErrorReply, SendFailureCarriesTheHostLibraryText) {
    CRequest request;
    request.ReturnCode = 4003;
    request.HostErrorText = "Host link down & <retry>";
    const std::string reply = Replies.Error(request, request.ReturnCode).Frame;
    EXPECT_NE(reply.find("<QTMXReturnCode>004003</QTMXReturnCode>"), std::string::npos);
    EXPECT_NE(reply.find("<TextResponse>Host link down & <retry></TextResponse>"), std::string::npos);
}

// ErrorText takes the code by reference. A code with a row keeps its value, and any other code
// here is rewritten to 8888 and gets the undefined text. The second argument shows up only in the
// 4003 row.
TEST_F(ErrorReply, ReturnCodeTableEveryRowAndEdges) {
    struct Row {
        std::int32_t Code;
        std::int32_t CodeAfter;
        const char* Text;
    };
    // Texts are compared character for character, so a trailing blank such as the one in 1004's
    // text matters.
    const Row rows[] = {
        {1001, 1001, "General Failure."},
        {1003, 1003, "Invalid Command Format."},
        {1004, 1004, "Insufficient Fields "},
        {1006, 1006, "VEDE API Not Initialized."},
        {1007, 1007, "Timeout on Response"},
        {1010, 1010, "User Abort."},
        {1011, 1011, "Empty command string."},
        {1500, 1500, "Database Error."},
        {4001, 4001, "Vede Response Length Error(too short)."},
        {4002, 4002, "Unable to parse response from VEDE(Tran Type not distinguishable)."},
        {4003, 4003, "the host library's text"},
        {4004, 4004, "Weak Encryption Request NOT supported."},
        {4005, 4005, "Clear Text Request NOT supported."},
        {4006, 4006, "Old Client NOT Supported"},
        {4010, 4010, "Unrecognized Request Format."},
        {4011, 4011, "Error occured while decrypting request."},
        {4012, 4012, "Debit Transactions CANNOT be voided."},
        {4013, 4013, "Record Already Voided."},
        {4014, 4014, "Record NOT FOUND."},
        {4017, 4017, "Invalid Check Digit. Check Acct Number."},
        {4018, 4018, "Merchant ID Missing."},
        {4019, 4019, "TStream Type Missing."},
        {4020, 4020, "Internal Server Error! Could Not Encrypt Response CALL PROVIDER."},
        {4022, 4022, "Invoice Number Missing."},
        {4025, 4025, "Reference Number Missing."},
        {100201, 100201, "Invalid Field - Transaction Type"},
        {100202, 100202, "Invalid Field - Operator Id"},
        {100203, 100203, "Invalid Field - Memo"},
        {100204, 100204, "Invalid Field - Account Number"},
        {100205, 100205, "Invalid Field - Expiration Date"},
        {100206, 100206, "Invalid Field - Auth Code"},
        {100207, 100207, "Invalid Field - Reference Number"},
        {100208, 100208, "Invalid Field - Auth Amount"},
        {100209, 100209, "Invalid Field - Cash Back Amount"},
        {100210, 100210, "Invalid Field - Gratuity Amount"},
        {100211, 100211, "Invalid Field - Purchase Amount"},
        {100212, 100212, "Invalid Field - Mag Stripe"},
        {100213, 100213, "Invalid Field - Pin Block"},
        {100214, 100214, "Invalid Field - DervdKey"},
        {100215, 100215, "Invalid Field - State Code"},
        {100216, 100216, "Invalid Field - Date of Birth"},
        {100217, 100217, "Invalid Field - CheckType"},
        {100218, 100218, "Invalid Field - Routing #"},
        {100219, 100219, "Invalid Field - Invalid TranCode."},
        {100220, 100220, "Invalid Field - Merchant ID."},
        {100221, 100221, "Invalid Field - TStream Type."},
        {100222, 100222, "Invalid Field - Batch Number"},
        {100223, 100223, "Invalid Field - Batch Item Count."},
        {100224, 100224, "Invalid Field - MICR Input Type"},
        {100225, 100225, "Invalid Field - Driver's License"},
        {100226, 100226, "Invalid Field - Sequence Number"},
        {100228, 100228, "Invalid Field - Card Type"},
        {100230, 100230, "Invalid Field - Tax Amount"},
        // Edges: no row means 8888, and the prefix only ever goes on rows.
        {100200, 8888, "Error to be defined."},
        {100227, 8888, "Error to be defined."},
        {100229, 8888, "Error to be defined."},
        {100231, 8888, "Error to be defined."},
        {0, 8888, "Error to be defined."},
        {500000, 8888, "Error to be defined."},
        {8888, 8888, "Error to be defined."},
        {-1, 8888, "Error to be defined."},
    };
    for (const Row& row : rows) {
        std::int32_t code = row.Code;
        EXPECT_EQ(ErrorText(code, "the host library's text"), row.Text) << row.Code;
        EXPECT_EQ(code, row.CodeAfter) << row.Code;
    }
}

// ---------------------------------------------------------------------------
// Builders without encryption.

TEST(CmdResponseBuilder, ConstructionValuesAndStatusLetters) {
    // A default CCmdResponse reads as a server error with code 999999 and no trace.
    const CCmdResponse fresh;
    EXPECT_EQ(fresh.ResponseOrigin, "Server");
    EXPECT_EQ(fresh.QTMXReturnCode, "999999");
    EXPECT_EQ(fresh.CmdStatus, "Error");
    EXPECT_EQ(fresh.TextResponse, "Unknown Error");
    EXPECT_EQ(fresh.UserTraceData, "");

    // Only a single upper-case A, D, S or E maps to its word; lower case, empty and longer strings
    // all give Error.
    const std::pair<const char*, const char*> letters[] = {
        {"A", "Approved"}, {"D", "Declined"}, {"S", "Success"}, {"E", "Error"},
        {"a", "Error"},    {"", "Error"},     {"AA", "Error"},
    };
    for (const auto& [letter, word] : letters) EXPECT_STREQ(CCmdResponse::StatusWord(letter), word) << letter;
}

TEST(Acknowledgement, QueuedDocumentIsClear) {
    CRequest request;
    request.Envelope.UserTraceData = "POS-1";
    // The acknowledgement is a clear frame, and the number is padded to three digits, so 7 gives
    // Queued:045:007.
    EXPECT_EQ(BuildQueuedReply(request.Envelope, 0), Clear(QueuedFirst));
    EXPECT_NE(BuildQueuedDocument(request.Envelope, 7).find("<TextResponse>Queued:045:007</TextResponse>"),
              std::string::npos);
}

TEST(ServerVersion, Document) {
    CRequest request;
    request.Envelope.UserTraceData = "POS-1";
    EXPECT_EQ(BuildServerVersionDocument(request.Envelope), ServerVersionDocument);
}

// Without a dot, the last two digits become the cents, padded with zeros so "5" gives "0.05";
// leading zeros of the whole part stay, and blanks are dropped. With a dot, the cents are padded
// or cut, not rounded: "12.3" gives "12.30", "12.345" gives "12.34", and "7." gives "7.00".
TEST(Amounts, FormatAmount) {
    const std::pair<const char*, const char*> cases[] = {
        {"1234", "12.34"},  {"5", "0.05"},      {"000", "0.00"},        {"000001234", "0000012.34"},
        {"", "0.00"},       {"50", "0.50"},     {" 12 34 ", "12.34"},   {"12.3", "12.30"},
        {"12.345", "12.34"}, {"7.", "7.00"},    {"99999999", "999999.99"},
    };
    for (const auto& [digits, text] : cases) EXPECT_EQ(FormatAmount(digits), text) << digits;
}

// Every character but the last four becomes X, and four characters or fewer are left as they are;
// an expiry is masked in every character.
TEST(Masking, AccountAndExpiry) {
    EXPECT_EQ(MaskAccount("6000111122223333"), "XXXXXXXXXXXX3333");
    EXPECT_EQ(MaskAccount("12345"), "X2345");
    EXPECT_EQ(MaskAccount("1234"), "1234");
    EXPECT_EQ(MaskAccount("12"), "12");
    EXPECT_EQ(MaskExpiry("1225"), "XXXX");
    EXPECT_EQ(MaskExpiry("12"), "XX");
}

class FinalReplyStates : public test::WithReplies {};

// A cancel marker is never answered: it never reaches a state with a final
// reply, whatever its code.
TEST_F(FinalReplyStates, CancelMarkerGetsNoReply) {
    CRequest request;
    request.ResponseMode = ModeCancelMarker;
    request.ReturnCode = ReturnCodes::MerchantMissing;
    EXPECT_FALSE(Replies.Final(request).has_value());
}

// Which states an entry is finished with, and the code of each one's reply.
TEST_F(FinalReplyStates, OnlyEndedExchangesHaveAFinalReply) {
    // Code is the expected ReturnCode of the reply, or nullopt when the state must produce no
    // reply.
    struct Row {
        std::int32_t State;
        bool TooShort;
        std::optional<std::int32_t> Code;
    };
    // No key block: an answer cannot be encrypted and goes out as 4020.
    const Row rows[] = {
        {StateNone, false, std::nullopt},  {Queued, false, std::nullopt},     {SentToHost, false, std::nullopt},
        {Finished, false, std::nullopt},   {AnsweredApproved, false, 4020},   {AnsweredDeclined, false, 4020},
        {AnsweredApproved, true, 4001},    {AnsweredDeclined, true, 4001},    {Cancelled, false, 1010},
        {TimedOut, false, 1007},           {SendFailed, false, 4003},
    };
    // These requests are built by hand with no key block, so any reply that would be encrypted
    // comes out as 4020. A too-short answer gives 4001 instead, so that check is made before
    // encryption.
    for (const Row& row : rows) {
        CRequest request;
        request.ResponseMode = ModeAccepted;
        request.Envelope.UserTraceData = "POS-1";
        request.State = row.State;
        request.Answer.TooShort = row.TooShort;
        const std::optional<CReply> reply = Replies.Final(request);
        ASSERT_EQ(reply.has_value(), row.Code.has_value()) << row.State;
        if (!reply) continue;
        EXPECT_EQ(reply->ReturnCode, *row.Code) << row.State;
        // Every final reply, whatever its code, carries the request's trace.
        EXPECT_NE(reply->Frame.find("<UserTraceData>POS-1</UserTraceData>"), std::string::npos) << row.State;
    }
}

// ---------------------------------------------------------------------------
// Encrypted documents, read back as a client reads them.

class EncryptedReply : public test::WithServerCrypto {
protected:
    // An accepted request as the host link holds it.
    CRequest Accept(const std::string& body) {
        // The request is sealed with the fixture's Key, and Open decrypts replies with that same
        // member, so Open reads replies to requests accepted on this fixture.
        CRequest request = Received(Seal("POS-1", Body(body), Key));
        EXPECT_EQ(request.ResponseMode, ModeAccepted) << request.ReturnCode;
        return request;
    }

    std::string Open(const std::string& reply) {
        const std::string head = std::string(1, FS) + "200" + std::string(1, STX);
        // A frame must start with FS, "200" and STX, hold at least one more byte, and end in ETX;
        // anything else, such as a clear error frame, fails the test.
        if (reply.size() < head.size() + 1 || reply.compare(0, head.size(), head) != 0 || reply.back() != ETX) {
            ADD_FAILURE() << "not an encrypted frame";
            return {};
        }
        std::string document;
        // The ciphertext is what lies between the five-byte head and the final ETX.
        EXPECT_TRUE(Client.DecryptReply(Key, reply.substr(head.size(), reply.size() - head.size() - 1), document));
        return document;
    }

    client::CRequestKey Key;
};

TEST_F(EncryptedReply, ApprovedSaleWritesEveryLine) {
    CRequest request = Accept(
        "TStream=Transaction|MerchantID=M1|TerminalID=T-7|OperatorID=OP1|Memo=A&B<C|TranType=PrePaid|"
        "InvoiceNo=INV1|RefNo=R1|TranCode=Sale|AcctNo=6000111122223333|Purchase=12.34");
    // The answer is filled in directly, and the state is then set to AnsweredApproved so Final
    // builds the approved document.
    request.Answer.Approved = true;
    request.Answer.Captured = true;
    request.Answer.Text = "APPROVED";
    request.Answer.AuthCode = "123456";
    request.Answer.RefNo = "87654321";
    request.Answer.Balance = "5000";
    request.State = AnsweredApproved;
    const std::optional<CReply> reply = Replies.Final(request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ReturnCode, 0);
    EXPECT_EQ(Open(reply->Frame), ApprovedSale);
    // Building the reply leaves the request's mode unchanged.
    EXPECT_EQ(request.ResponseMode, ModeAccepted);
}

TEST_F(EncryptedReply, DeclinedBalanceLeavesOutEmptyLines) {
    CRequest request = Accept(
        "TStream=Transaction|MerchantID=M1|TranType=PrePaid|InvoiceNo=INV2|RefNo=R2|TranCode=Balance|AcctNo=1234");
    // Only the text and the state are set, so every other answer field stays empty and its line is
    // left out.
    request.Answer.Text = "CARD NOT ACTIVE";
    request.State = AnsweredDeclined;
    const std::optional<CReply> reply = Replies.Final(request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Open(reply->Frame), DeclinedBalance);
}

TEST_F(EncryptedReply, ServerVersionDocument) {
    CRequest request = Accept("TStream=Admin|MerchantID=M1|TranCode=ServerVersion");
    ASSERT_EQ(request.Fields.TranCodeId, TranServerVersion);
    const CReply reply = Replies.ServerVersion(request);
    // The reply's ReturnCode matches the code written inside the version document.
    EXPECT_EQ(reply.ReturnCode, 500000);
    EXPECT_EQ(Open(reply.Frame), ServerVersionDocument);
    EXPECT_EQ(request.ResponseMode, ModeAccepted);
}

TEST_F(EncryptedReply, FailedEncryptionGivesTheClear4020Document) {
    // An empty key block, an odd-length one and a short even-length one all make encryption fail.
    const char* badKeyBlocks[] = {"", "ABC", "0102030405"};
    for (const char* keyBlock : badKeyBlocks) {
        CRequest answer = Accept("TStream=Transaction|MerchantID=M1|TranType=PrePaid|InvoiceNo=I|RefNo=R|"
                                 "TranCode=Sale|AcctNo=6000111122223333|Purchase=1.00");
        // Replacing the key block after acceptance makes only the reply's encryption fail, not the
        // intake.
        answer.Envelope.KeyBlock = keyBlock;
        answer.Answer.Approved = true;
        answer.State = AnsweredApproved;
        const std::optional<CReply> answerReply = Replies.Final(answer);
        ASSERT_TRUE(answerReply.has_value()) << keyBlock;
        EXPECT_EQ(answerReply->Frame, Clear(ErrorCouldNotEncrypt)) << keyBlock;
        EXPECT_EQ(answerReply->ReturnCode, 4020) << keyBlock;

        // The version reply takes the same clear 4020 path as a final answer.
        CRequest version = Accept("TStream=Admin|MerchantID=M1|TranCode=ServerVersion");
        version.Envelope.KeyBlock = keyBlock;
        const CReply versionReply = Replies.ServerVersion(version);
        EXPECT_EQ(versionReply.Frame, Clear(ErrorCouldNotEncrypt)) << keyBlock;
        EXPECT_EQ(versionReply.ReturnCode, 4020) << keyBlock;
    }
}

// Client threads and the host callback thread build documents at the same
// time; each must get its own request's reply.
TEST_F(EncryptedReply, ConcurrentRepliesStayApart) {
    constexpr int Threads = 4;
    constexpr int Rounds = 25;
    // Every client thread encrypts to the same server public key, so all replies come from the one
    // crypto service.
    const std::string publicKey = CCryptoService::Instance().PublicKeyField();
    // Each thread writes only its own slot good[t], so the counters need no lock.
    std::vector<int> good(Threads, 0);
    // One builder for all threads, over the one crypto service.
    CReplyBuilder& replies = Replies;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t, &publicKey, &good, &replies] {
            client::CClientCrypto client;
            // A thread that cannot set up returns early, leaving its count below Rounds so the
            // test fails.
            if (!client.SetServerPublicKey(publicKey)) return;
            for (int round = 0; round < Rounds; ++round) {
                // The trace, and the merchant built from it, differ for every thread and round, so
                // a reply carrying another request's trace is caught.
                const std::string trace = "T" + std::to_string(t) + "-" + std::to_string(round);
                client::CRequestKey key;
                std::string envelope;
                if (!client.BuildRequest(trace, Body("TStream=Admin|MerchantID=M" + trace + "|TranCode=ServerVersion"),
                                         key, envelope)) {
                    return;
                }
                const CRequest request = Received(envelope);
                // A request not read as TranServerVersion gets its error reply, which the round
                // then tries to read back like any other.
                const std::string reply = request.Fields.TranCodeId == TranServerVersion
                                              ? replies.ServerVersion(request).Frame
                                              : replies.Error(request, request.ReturnCode).Frame;
                std::string document;
                // substr(5, size - 6) drops the five-byte head FS, "200", STX and the trailing
                // ETX, as Open does. A round counts only if decryption succeeds and the document
                // carries this round's trace.
                if (reply.size() > 6 &&
                    client.DecryptReply(key, reply.substr(5, reply.size() - 6), document) &&
                    document.find("<UserTraceData>" + trace + "</UserTraceData>") != std::string::npos) {
                    ++good[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Every round of every thread must have read back its own reply.
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(good[t], Rounds) << t;
}

}  // namespace
}  // namespace vornique
