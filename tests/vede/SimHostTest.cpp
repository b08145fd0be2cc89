/*
 * Tests the simulated host CSimHost on its own, with no library in between: each test opens a new
 * CLedger file, ledger.db, in a temporary directory and gives the host a fixed clock, so the time
 * in each answer is known. Requests come from HostRequest and answers are parsed by ReadAnswer.
 * The ledger's journal and card rows are then read back to see what a request wrote. Scenario
 * tables drive one card through sequences of requests, while single tests cover answer layout,
 * voids, swiped cards, malformed requests, the answer-building helpers and database failure.
 */
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "VedeTestSupport.h"
#include "vede/sim/CLedger.h"
#include "vede/sim/CSimHost.h"

using namespace vornique::vede;
using vornique::vede::test::FS;
using vornique::vede::test::HostRequest;
using vornique::vede::test::ReadAnswer;

namespace {

constexpr const char* Card = "6012345678901234";

// tm_year counts from 1900 and tm_mon from 0, so this is 14 March 2025 09:30:05, which the layout
// test expects as 250314093005.
std::tm FixedTime() {
    std::tm t{};
    t.tm_year = 125;  // 2025
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 30;
    t.tm_sec = 5;
    return t;
}

class SimHost : public vornique::test::InTempDir {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(ledger.Open("ledger.db", error)) << error;
        host = std::make_unique<CSimHost>(ledger, FixedTime);
    }

    // Each call takes the next sequence number, 1 for the first. A missing answer fails the check
    // and is read as an empty string, so every field comes back empty.
    test::CReadAnswer Ask(std::string_view code, std::string_view amount, std::string_view account = Card) {
        const std::optional<std::string> answer = host->Answer(HostRequest(code, account, amount, ++sequence));
        EXPECT_TRUE(answer.has_value());
        return ReadAnswer(answer.value_or(""));
    }

    CLedger ledger;
    std::unique_ptr<CSimHost> host;
    int sequence = 0;
};

// One request of a scenario and what the host must answer.
struct CStep {
    // Code is the processing code, Amount the cents as text, Expected the answer code, and Balance
    // the balance the answer must carry, empty where it carries none.
    const char* Code;
    const char* Amount;
    const char* Expected;
    const char* Balance;
};

struct CScenario {
    const char* Name;
    std::vector<CStep> Steps;
};

void PrintTo(const CScenario& c, std::ostream* os) { *os << c.Name; }

class SimHostScenario : public SimHost, public ::testing::WithParamInterface<CScenario> {};

TEST_P(SimHostScenario, AnswersEachStep) {
    int step = 0;
    for (const CStep& s : GetParam().Steps) {
        const test::CReadAnswer answer = Ask(s.Code, s.Amount);
        EXPECT_EQ(answer.Code, s.Expected) << "step " << step << ": " << answer.Text;
        EXPECT_EQ(answer.Balance, s.Balance) << "step " << step;
        ++step;
    }
}

// Worked cases: 1500 on a balance of 1000 declines 06 and changes nothing, yet exactly 1000
// empties the card. After 03 voids the issue, the card answers 15 until a new 01 issues it.
// Amounts of 0, empty, ten digits or with a letter answer 13 with no balance. In BalanceLimit the
// reloads reach 999999990, and 11 more cents would make 1000000001, which is declined 61.
INSTANTIATE_TEST_SUITE_P(
    Ledger, SimHostScenario,
    ::testing::Values(
        CScenario{"IssueThenSale", {{"01", "5000", "AA", "5000"}, {"02", "1234", "AA", "3766"}}},
        CScenario{"SaleBeyondBalanceDeclines06",
                  {{"01", "1000", "AA", "1000"}, {"02", "1500", "06", "1000"}, {"05", "", "AA", "1000"},
                   {"02", "1000", "AA", "0"}}},
        CScenario{"ReloadAndReturnAdd",
                  {{"01", "1000", "AA", "1000"}, {"04", "500", "AA", "1500"}, {"06", "250", "AA", "1750"}}},
        CScenario{"BalanceReports", {{"01", "777", "AA", "777"}, {"05", "", "AA", "777"}}},
        CScenario{"SecondIssueDeclines", {{"01", "1000", "AA", "1000"}, {"01", "2000", "16", "1000"}}},
        CScenario{"VoidSaleRestores",
                  {{"01", "1000", "AA", "1000"}, {"02", "300", "AA", "700"}, {"06", "300", "AA", "1000"}}},
        CScenario{"VoidReloadTakesBack",
                  {{"01", "1000", "AA", "1000"}, {"04", "500", "AA", "1500"}, {"02", "500", "AA", "1000"}}},
        CScenario{"VoidIssueDeactivates",
                  {{"01", "1000", "AA", "1000"}, {"03", "1000", "AA", "0"}, {"02", "100", "15", "0"},
                   {"05", "", "15", "0"}, {"01", "400", "AA", "400"}}},
        CScenario{"UnknownCardDeclines", {{"02", "100", "14", ""}, {"05", "", "14", ""}, {"04", "100", "14", ""}}},
        CScenario{"BadAmountsDecline",
                  {{"01", "1000", "AA", "1000"}, {"02", "0", "13", ""}, {"02", "", "13", ""},
                   {"04", "1000000000", "13", ""}, {"02", "12a", "13", ""}, {"05", "", "AA", "1000"}}},
        CScenario{"BalanceLimit", {{"01", "99999999", "AA", "99999999"}, {"04", "99999999", "AA", "199999998"},
                                   {"04", "99999999", "AA", "299999997"}, {"04", "99999999", "AA", "399999996"},
                                   {"04", "99999999", "AA", "499999995"}, {"04", "99999999", "AA", "599999994"},
                                   {"04", "99999999", "AA", "699999993"}, {"04", "99999999", "AA", "799999992"},
                                   {"04", "99999999", "AA", "899999991"}, {"04", "99999999", "AA", "999999990"},
                                   {"04", "11", "61", "999999990"}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Request sequence 4711 with carry 041. The answer holds the host time at characters 3 to 14 and
// carry 042, one on. Field 1 is 26 characters, and its tail from position 18 is the all-digit
// reference number. The single journal entry records the same reference, auth code and sequence.
TEST_F(SimHost, ApprovalLayoutHasCodeCarryRefSequenceAndAuth) {
    const std::optional<std::string> text = host->Answer(HostRequest("01", Card, "2500", 4711, "041"));
    ASSERT_TRUE(text);
    const test::CReadAnswer answer = ReadAnswer(*text);
    ASSERT_GE(text->size(), 26u);
    EXPECT_EQ(answer.Code, "AA");
    EXPECT_EQ(text->substr(3, 12), "250314093005");  // date and time of the host
    EXPECT_EQ(answer.Carry, "042");
    EXPECT_EQ(answer.Fields.at(1).size(), 26u);
    EXPECT_EQ(answer.RefNo, answer.Fields.at(1).substr(18));
    EXPECT_EQ(answer.RefNo.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(answer.Text, "APPROVED");
    EXPECT_EQ(answer.Tag, "004711");
    EXPECT_EQ(answer.Balance, "2500");
    ASSERT_EQ(answer.AuthCode.size(), 6u);
    EXPECT_EQ(answer.AuthCode.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);

    std::vector<CJournalEntry> journal;
    ASSERT_TRUE(ledger.Journal(Card, journal));
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].RefNo, answer.RefNo);
    EXPECT_EQ(journal[0].AuthCode, answer.AuthCode);
    EXPECT_EQ(journal[0].Sequence, "004711");
    EXPECT_EQ(journal[0].MerchantId, "42");
}

// With carry 999 the answer carries 000, the wrap NextCarry makes, so a decline still advances the
// carry. Field 1 stops at 18 characters with no reference after them, and no field 5 is sent.
TEST_F(SimHost, DeclineLayoutKeepsTagAndCarryWithoutRefOrAuth) {
    const std::optional<std::string> text = host->Answer(HostRequest("02", Card, "100", 12, "999"));
    ASSERT_TRUE(text);
    const test::CReadAnswer answer = ReadAnswer(*text);
    EXPECT_GE(text->size(), 26u);
    EXPECT_EQ(answer.Code, "14");
    EXPECT_EQ(answer.Fields.at(1).size(), 18u);
    EXPECT_EQ(answer.Carry, "000");
    EXPECT_EQ(answer.Text, "UNKNOWN CARD");
    EXPECT_EQ(answer.Tag, "000012");
    EXPECT_EQ(answer.Fields.count(5), 0u);
}

// Issue, Sale and Balance are all approvals. After sorting, std::unique returns end only when no
// two reference numbers are equal.
TEST_F(SimHost, EveryApprovalGetsItsOwnReferenceNumber) {
    std::vector<std::string> refs;
    refs.push_back(Ask("01", "1000").RefNo);
    refs.push_back(Ask("02", "100").RefNo);
    refs.push_back(Ask("05", "").RefNo);
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(std::unique(refs.begin(), refs.end()), refs.end());
}

// The card's journal is 0 issue, 1 sale of 300, 2 sale of 200 and 3 the void. The void points at
// entry 1 by Id, is booked as a credit, and leaves 1000 - 300 - 200 + 300 = 800.
TEST_F(SimHost, VoidMarksTheMatchingEntryVoided) {
    (void)Ask("01", "1000");
    (void)Ask("02", "300");
    (void)Ask("02", "200");
    (void)Ask("06", "300");  // VoidSale of the first sale
    std::vector<CJournalEntry> journal;
    ASSERT_TRUE(ledger.Journal(Card, journal));
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_TRUE(journal[1].Voided);
    EXPECT_FALSE(journal[2].Voided);
    EXPECT_EQ(journal[3].Voids, journal[1].Id);
    EXPECT_EQ(journal[3].Kind, "credit");
    EXPECT_EQ(journal[3].BalanceAfter, 800);
}

// A debit reverses the newest approved, un-voided credit or reload of its
// card and amount, whichever of the two codes it has, and each only once.
TEST_F(SimHost, VoidTakesTheNewestOfEitherCodeOnce) {
    (void)Ask("01", "1000");
    (void)Ask("04", "300");           // 1: reload
    (void)Ask("06", "300");           // 2: credit
    (void)Ask("04", "300");           // 3: reload
    // Other gets a reload of the same 300, which the debits below must leave un-voided.
    constexpr const char* Other = "6012345678900000";  // same amount, another card: never touched
    EXPECT_EQ(Ask("01", "1000", Other).Code, "AA");
    EXPECT_EQ(Ask("04", "300", Other).Code, "AA");
    // Four debits of 300: the first three void entries 3, 2 and 1, newest first. The fourth finds
    // nothing left, so it is a plain sale. Balance: 1000 + 3 × 300 - 4 × 300 = 700.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Ask("02", "300").Code, "AA");
    std::vector<CJournalEntry> journal;
    ASSERT_TRUE(ledger.Journal(Card, journal));
    ASSERT_EQ(journal.size(), 8u);
    EXPECT_EQ(journal[4].Voids, journal[3].Id);
    EXPECT_EQ(journal[5].Voids, journal[2].Id);
    EXPECT_EQ(journal[6].Voids, journal[1].Id);
    EXPECT_FALSE(journal[7].Voids.has_value());
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(journal[static_cast<std::size_t>(i)].Voided) << i;
    EXPECT_EQ(journal[7].BalanceAfter, 700);
    std::vector<CJournalEntry> other;
    ASSERT_TRUE(ledger.Journal(Other, other));
    ASSERT_EQ(other.size(), 2u);
    EXPECT_FALSE(other[1].Voided);
}

TEST_F(SimHost, SwipedTrack2UsesTheAccountBeforeTheSeparator) {
    std::string request = HostRequest("01", Card, "900", 5);
    // Keyed "acct=MMYY" becomes a swiped Track2 with sentinels and service code.
    request.replace(request.find("26"), 2, "25");
    // The replaced span is the account plus "=1225", five more characters. The host must still
    // read the account before the "=" and issue it, so the later Balance shows 900.
    request.replace(request.find(std::string(Card) + "=1225"), std::string(Card).size() + 5,
                    std::string(";") + Card + "=2512101123456789?");
    const std::optional<std::string> answer = host->Answer(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ReadAnswer(*answer).Code, "AA");
    EXPECT_EQ(Ask("05", "").Balance, "900");
}

struct CBadRequest {
    const char* Name;
    std::string Text;
    bool Answered;  // a sequence number could be found
};

void PrintTo(const CBadRequest& c, std::ostream* os) { *os << c.Name; }

class SimHostBadRequest : public SimHost, public ::testing::WithParamInterface<CBadRequest> {};

// With a readable sequence the host declines 12 under that tag (77 becomes 000077) and journals
// nothing. With none, it gives no answer at all.
TEST_P(SimHostBadRequest, DeclinesWhenTaggedElseDrops) {
    const std::optional<std::string> answer = host->Answer(GetParam().Text);
    ASSERT_EQ(answer.has_value(), GetParam().Answered);
    if (!answer) return;
    const test::CReadAnswer read = ReadAnswer(*answer);
    EXPECT_EQ(read.Code, "12");
    EXPECT_EQ(read.Tag, "000077");
    EXPECT_GE(answer->size(), 26u);
    std::vector<CJournalEntry> journal;
    ASSERT_TRUE(ledger.Journal(Card, journal));
    EXPECT_TRUE(journal.empty());
}

// Changes the last occurrence. from must occur in text, since replace throws std::out_of_range
// when rfind gives npos.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.rfind(from), from.size(), to);
}

const std::string Good = HostRequest("02", Card, "100", 77);

// The first three leave no six-digit sequence to read, so no answer is expected. The rest keep
// 000077 and must be declined.
INSTANTIATE_TEST_SUITE_P(
    Parse, SimHostBadRequest,
    ::testing::Values(CBadRequest{"Empty", "", false}, CBadRequest{"NoSeparators", "*FNV0000260KQ73HTWD", false},
                      CBadRequest{"ShortSequence", Replaced(Good, "000077", "77"), false},
                      CBadRequest{"WrongApplication", Replaced(Good, "KQ73HTWD", "KQ73HTWX"), true},
                      CBadRequest{"WrongEntryMode", Replaced(Good, "*FNV000026", "*FNV000027"), true},
                      CBadRequest{"UnknownProcessingCode", Replaced(Good, "00002", "00099"), true},
                      CBadRequest{"NoClosingSeparator", Good.substr(0, Good.size() - 1), true},
                      CBadRequest{"LettersInAccount", Replaced(Good, Card, "60123456789O1234"), true},
                      CBadRequest{"MerchantIdTooLong", Replaced(Good, "12345642", "12345612345678901234567"), true},
                      CBadRequest{"NoMerchantId", Replaced(Good, "12345642", "123456"), true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A short answer is below 26 characters but keeps its tag. The unmatched fault sets the tag to
// 000000, and the wrong-tag fault sets it to the sequence plus one. Both keep the other fields, as
// the auth code shows, and 999999 plus one wraps to 000001.
TEST(HostAnswerBuilding, ShortAndUnmatchedAnswersKeepTheirPromises) {
    const std::string shortAnswer = BuildShortAnswer("000042");
    EXPECT_LT(shortAnswer.size(), 26u);
    EXPECT_EQ(AnswerTag(shortAnswer), "000042");

    CAnswerFields fields;
    fields.Code = "AA";
    fields.Text = "APPROVED";
    fields.Sequence = "000042";
    fields.Balance = "5";
    fields.Carry = "001";
    fields.RefNo = "00000001";
    fields.AuthCode = "ABC123";
    const std::string unmatched = WithUnmatchedTag(BuildAnswer(fields, FixedTime()));
    EXPECT_EQ(AnswerTag(unmatched), "000000");
    EXPECT_EQ(ReadAnswer(unmatched).AuthCode, "ABC123");

    // The wrong-tag fault names the next request, wrapping after 999999.
    const std::string wrong = WithNextTag(BuildAnswer(fields, FixedTime()));
    EXPECT_EQ(AnswerTag(wrong), "000043");
    EXPECT_EQ(ReadAnswer(wrong).AuthCode, "ABC123");
    fields.Sequence = "999999";
    EXPECT_EQ(AnswerTag(WithNextTag(BuildAnswer(fields, FixedTime()))), "000001");
}

// The carry counts in three digits, and 999 wraps to 000. The input 0A1 gives 001.
TEST(HostAnswerBuilding, CarryCodeAdvancesAndWraps) {
    EXPECT_EQ(NextCarry("000"), "001");
    EXPECT_EQ(NextCarry("998"), "999");
    EXPECT_EQ(NextCarry("999"), "000");
    EXPECT_EQ(NextCarry("0A1"), "001");
}

// A second CLedger on the same file, opened after the host is gone, must find the card with its
// issued balance and still active.
TEST_F(SimHost, BooksSurviveReopening) {
    (void)Ask("01", "4200");
    host.reset();
    CLedger reopened;
    std::string error;
    ASSERT_TRUE(reopened.Open("ledger.db", error)) << error;
    std::optional<CCard> card;
    ASSERT_TRUE(reopened.FindCard(Card, card));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->Balance, 4200);
    EXPECT_TRUE(card->Active);
}

// A write failing half-way must leave neither a balance change nor a journal entry.
TEST_F(SimHost, DatabaseFailureAnswers96AndChangesNothing) {
    (void)Ask("01", "1000");
    // A second SQLite connection on the same file adds a trigger that aborts every UPDATE of
    // cards. Being part of the file's schema, the trigger also applies to the host's own
    // connection.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open("ledger.db", &other), SQLITE_OK);
    // The card is written after the journal entry, so this fails the second write.
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER no_card BEFORE UPDATE ON cards BEGIN SELECT RAISE(ABORT, 'full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const test::CReadAnswer answer = Ask("02", "400");
    EXPECT_EQ(answer.Code, "96");
    EXPECT_EQ(answer.Text, "SYSTEM ERROR");
    EXPECT_EQ(answer.Tag, "000002");
    EXPECT_TRUE(answer.AuthCode.empty());
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER no_card", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // With the trigger dropped, the journal still holds only the issue entry and the balance is
    // 1000. So the journal write made before the failing update was undone as well.
    std::vector<CJournalEntry> journal;
    ASSERT_TRUE(ledger.Journal(Card, journal));
    EXPECT_EQ(journal.size(), 1u);
    EXPECT_EQ(Ask("05", "").Balance, "1000");
}

// Opening under a directory that does not exist fails, fills the error text and leaves the ledger
// closed.
TEST(CLedgerOpen, UnwritablePlaceFailsWithAReason) {
    CLedger ledger;
    std::string error;
    EXPECT_FALSE(ledger.Open("/nonexistent-dir/ledger.db", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ledger.IsOpen());
}

}  // namespace
