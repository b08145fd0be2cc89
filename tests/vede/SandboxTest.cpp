// The sandbox of the stand-in library: every rule of its table run through
// the library as the gateway loads it, the switch itself, the cards with
// known balances, and docs/sandbox.md held to the table.

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "VedeTestSupport.h"
#include "vede/sim/Sandbox.h"

using namespace vornique::vede;
using namespace vornique::vede::test;

namespace {

// The test card. Each rule run issues it with Funds before the steered request, so its balance is
// known when the follow-up reads it.
constexpr const char* Card = "6012345678901234";
constexpr std::int64_t Funds = 1'000'000;  // 10000.00: every sandbox amount is covered
// Passed to the sandbox as late=300. A Late rule's answer must arrive no sooner than this after
// its request was sent.
constexpr std::chrono::milliseconds Late{300};

// Each test starts with every switch unset and an empty answer log, and ends with the library
// disconnected and destroyed.
class Sandbox : public vornique::test::InTempDir {
protected:
    void SetUp() override {
        unsetenv("VEDE_HOST");
        unsetenv("VEDE_LEDGER");
        unsetenv("VEDE_SIM_FAULTS");
        unsetenv("VEDE_SANDBOX");
        // The log is one instance shared by all tests, so leftover answers would otherwise satisfy
        // WaitFor counts here.
        CAnswerLog::Instance().Clear();
    }
    void TearDown() override {
        if (lib) {
            lib->Disconnect();
            lib.reset();
        }
        unsetenv("VEDE_SANDBOX");
        unsetenv("VEDE_HOST");
    }
    // The setting must be in the environment before the loader is built. A null sandbox leaves the
    // switch unset, as SetUp left it.
    CVedeLoader& Load(const char* sandbox) {
        if (sandbox != nullptr) setenv("VEDE_SANDBOX", sandbox, 1);
        lib.emplace();
        EXPECT_TRUE(lib->Loaded());
        EXPECT_TRUE(lib->Setup());
        return *lib;
    }
    static std::vector<CReadAnswer> Answers() {
        std::vector<CReadAnswer> read;
        for (const auto& answer : CAnswerLog::Instance().Answers()) read.push_back(ReadAnswer(answer));
        return read;
    }

    std::optional<CVedeLoader> lib;
};

// The request wants whole cents as a decimal string, which SandboxAmountCents yields from the
// rule's value.
std::string Cents(const CSandboxRule& rule) { return std::to_string(SandboxAmountCents(rule.Value)); }

class SandboxRule : public Sandbox, public ::testing::WithParamInterface<std::size_t> {};

// A rule by amount steers a Sale of a card that could pay it; a rule by card
// steers a Balance of that card. A Balance of the funded card follows and
// shows whether the steered request reached the ledger.
TEST_P(SandboxRule, HostDoesWhatTheRuleSays) {
    const CSandboxRule& rule = SandboxRules[GetParam()];
    CVedeLoader& vede = Load(("late=" + std::to_string(Late.count())).c_str());
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    // Issue with sequence 1. Its approval is awaited so the card is funded before the steered
    // request goes.
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, std::to_string(Funds), 1)));
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(1));
    ASSERT_EQ(Answers()[0].Code, "AA");

    const bool byAmount = rule.By == ESandboxTrigger::Amount;
    // Amount rules send a 02 Sale, and card rules send a 05 Balance with no amount. Both use
    // sequence 2, so every answer to the steered request is tagged 000002.
    const std::string steered = byAmount ? HostRequest("02", Card, Cents(rule), 2)
                                         : HostRequest("05", rule.Value, "", 2);
    const auto sent = std::chrono::steady_clock::now();
    const bool accepted = vede.Send(steered);
    // Only NotSent makes Send fail. Rules that never answer are still accepted.
    EXPECT_EQ(accepted, rule.Action != ESandboxAction::NotSent);
    if (!accepted) {
        EXPECT_EQ(vede.LastError(), "Host refused the request");
    }
    // The late answer is awaited before the follow-up is sent, so the measured time belongs to the
    // steered request alone.
    if (rule.Action == ESandboxAction::Late) {
        ASSERT_TRUE(CAnswerLog::Instance().WaitFor(2));
        EXPECT_GE(std::chrono::steady_clock::now() - sent, Late) << "the late answer came early";
    }
    ASSERT_TRUE(vede.Send(HostRequest("05", Card, "", 3)));

    std::size_t steeredAnswers = 0;
    // For Duplicate, the log holds four answers: the issue, two copies tagged 000002 and the
    // follow-up.
    switch (rule.Action) {
        case ESandboxAction::NoAnswer:
        case ESandboxAction::NotSent: steeredAnswers = 0; break;
        case ESandboxAction::Duplicate: steeredAnswers = 2; break;
        default: steeredAnswers = 1; break;
    }
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(2 + steeredAnswers));
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 2 + steeredAnswers);
    for (std::size_t i = 1; i <= steeredAnswers; ++i) {
        const CReadAnswer& answer = answers[i];
        EXPECT_EQ(answer.Tag, "000002");
        if (rule.Action == ESandboxAction::Short) {
            // A short answer falls below the 26 characters a full answer has at least, yet its tag
            // is still checked above.
            EXPECT_LT(answer.Whole.size(), 26u);
        } else if (rule.Action == ESandboxAction::Decline) {
            EXPECT_EQ(answer.Code, rule.DeclineCode);
            EXPECT_EQ(answer.Text, rule.DeclineText);
            // The card's balance, untouched.
            EXPECT_EQ(answer.Balance, std::to_string(byAmount ? Funds : SandboxRuleCardCents));
        } else {
            EXPECT_EQ(answer.Code, "AA");
        }
    }
    const CReadAnswer& follow = answers.back();
    EXPECT_EQ(follow.Tag, "000003");
    // Only an amount rule whose Sale was sent and not declined debits the card. For a rule of 1234
    // cents, the follow-up must show 1000000 - 1234 = 998766, and otherwise 1000000.
    const bool applied = byAmount && rule.Action != ESandboxAction::NotSent && rule.Action != ESandboxAction::Decline;
    EXPECT_EQ(follow.Balance, std::to_string(applied ? Funds - SandboxAmountCents(rule.Value) : Funds));
}

// Names join the trigger kind with the value's digits, so an amount value of 12.34 gives
// Amount1234.
INSTANTIATE_TEST_SUITE_P(EveryRule, SandboxRule, ::testing::Range<std::size_t>(0, std::size(SandboxRules)),
                         [](const auto& info) {
                             const CSandboxRule& rule = SandboxRules[info.param];
                             std::string name = rule.By == ESandboxTrigger::Amount ? "Amount" : "Card";
                             for (char c : rule.Value) {
                                 if (c >= '0' && c <= '9') name += c;
                             }
                             return name;
                         });

// Without the switch the same amounts and cards are served as always.
TEST_F(Sandbox, OffServesSandboxAmountsAndCardsAsAlways) {
    CVedeLoader& vede = Load(nullptr);
    // 3 * Funds = 3000000 cents, which covers both Sales: 900700 + 900300 = 1801000.
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, std::to_string(3 * Funds), 1)));
    ASSERT_TRUE(vede.Send(HostRequest("02", Card, "900700", 2))) << vede.LastError();
    ASSERT_TRUE(vede.Send(HostRequest("02", Card, "900300", 3))) << vede.LastError();
    // Neither card has been issued here, so both must be answered 14 like any unknown card.
    ASSERT_TRUE(vede.Send(HostRequest("05", "6006490000009001", "", 4)));
    ASSERT_TRUE(vede.Send(HostRequest("05", SandboxCards[0].Account, "", 5)));
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(5));
    const auto answers = Answers();
    EXPECT_EQ(answers[1].Code, "AA");
    EXPECT_EQ(answers[2].Code, "AA");
    EXPECT_EQ(answers[3].Code, "14");
    EXPECT_EQ(answers[4].Code, "14") << "a sandbox card exists outside the sandbox";
}

// The cards hold their balances at every connect, whatever was done to them.
TEST_F(Sandbox, KnownBalancesAtEveryConnect) {
    CVedeLoader& vede = Load("1");
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    int sequence = 0;
    // Each sandbox card is debited 100 cents before the disconnect. sequence keeps rising across
    // both rounds.
    for (const auto& card : SandboxCards) ASSERT_TRUE(vede.Send(HostRequest("02", card.Account, "100", ++sequence)));
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(std::size(SandboxCards)));
    ASSERT_NE(vede.Disconnect(), 0);
    // Cleared so the second round's answers start at index 0 and line up with SandboxCards.
    CAnswerLog::Instance().Clear();
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    for (const auto& card : SandboxCards) ASSERT_TRUE(vede.Send(HostRequest("05", card.Account, "", ++sequence)));
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(std::size(SandboxCards)));
    const auto answers = Answers();
    for (std::size_t i = 0; i < std::size(SandboxCards); ++i) {
        EXPECT_EQ(answers[i].Code, "AA");
        EXPECT_EQ(answers[i].Balance, std::to_string(SandboxCards[i].BalanceCents)) << SandboxCards[i].Account;
    }
}

// Sandbox is the VEDE_SANDBOX value, Host is the VEDE_HOST value or null to leave it unset, and
// Error is the exact LastError that Connect must leave.
struct CSettingCase {
    const char* Name;
    const char* Sandbox;
    const char* Host;
    const char* Error;
};

void PrintTo(const CSettingCase& c, std::ostream* os) { *os << c.Name; }

class SandboxSetting : public Sandbox, public ::testing::WithParamInterface<CSettingCase> {};

// A sandbox that cannot be what it says refuses the connection, with its reason.
TEST_P(SandboxSetting, RefusesTheConnection) {
    const CSettingCase& c = GetParam();
    if (c.Host != nullptr) setenv("VEDE_HOST", c.Host, 1);
    // Load still expects Loaded and Setup to succeed. A bad setting shows only at Connect.
    CVedeLoader& vede = Load(c.Sandbox);
    EXPECT_EQ(vede.Connect(), 0);
    EXPECT_EQ(vede.LastError(), c.Error);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SandboxSetting,
    ::testing::Values(CSettingCase{"Word", "yes", nullptr, "Bad VEDE_SANDBOX setting: want 0, 1 or late=MS"},
                      CSettingCase{"LateWithoutNumber", "late=", nullptr,
                                   "Bad VEDE_SANDBOX setting: want 0, 1 or late=MS"},
                      CSettingCase{"LateTooLong", "late=600001", nullptr,
                                   "Bad VEDE_SANDBOX setting: want 0, 1 or late=MS"},
                      CSettingCase{"OverTcp", "1", "127.0.0.1:9",
                                   "VEDE_SANDBOX needs the in-process host (VEDE_HOST unset)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- docs/sandbox.md against the table ---

std::vector<std::vector<std::string>> DocTable(const std::string& marker) {
    // A missing file reads as no lines, so no rows come back and the row-count assertions fail.
    std::ifstream in(std::string(VORNIQUE_SOURCE_DIR) + "/docs/sandbox.md");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::vector<std::string>> rows;
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != "<!-- " + marker + " -->") ++i;
    // The first row is three lines past the marker, after its header and separator rows. Rows end
    // at the first empty line or at a line not starting with '|'. If no marker is found, no rows
    // are returned.
    for (i += 3; i < lines.size() && !lines[i].empty() && lines[i][0] == '|'; ++i) {
        std::vector<std::string> cells;
        // Splitting "| a | `b` |" after its first bar gives " a " and " `b` ". Nothing follows the
        // closing bar, so it adds no cell.
        std::stringstream cellsIn(lines[i].substr(1));
        for (std::string cell; std::getline(cellsIn, cell, '|');) {
            const std::size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
            cell = first == std::string::npos ? "" : cell.substr(first, last - first + 1);
            // One pair of surrounding backticks is removed, so a code-formatted cell compares
            // equal to the plain value.
            if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
            cells.push_back(cell);
        }
        rows.push_back(cells);
    }
    return rows;
}

// Rows must match SandboxRules in order, cell for cell: trigger word, value, SandboxHostText of
// the rule, and LaneGets.
TEST(SandboxDoc, RuleTableIsTheLibrarys) {
    const auto rows = DocTable("sandbox-rules");
    ASSERT_EQ(rows.size(), std::size(SandboxRules));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CSandboxRule& rule = SandboxRules[i];
        const std::vector<std::string> expected = {rule.By == ESandboxTrigger::Amount ? "amount" : "card",
                                                   std::string(rule.Value), SandboxHostText(rule),
                                                   std::string(rule.LaneGets)};
        EXPECT_EQ(rows[i], expected) << "row " << i + 1;
    }
}

TEST(SandboxDoc, CardTableIsTheLibrarys) {
    const auto rows = DocTable("sandbox-cards");
    ASSERT_EQ(rows.size(), std::size(SandboxCards));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CSandboxCard& card = SandboxCards[i];
        char amount[32];
        // Cents are shown as units and two-digit cents: 123456 becomes 1234.56 and 5 becomes 0.05.
        std::snprintf(amount, sizeof amount, "%lld.%02lld", static_cast<long long>(card.BalanceCents / 100),
                      static_cast<long long>(card.BalanceCents % 100));
        EXPECT_EQ(rows[i], (std::vector<std::string>{std::string(card.Account), amount})) << "row " << i + 1;
    }
}

// Every value is one rule: two rules for one amount or card would leave one
// of them never met.
TEST(SandboxDoc, NoValueTwiceAndNoneOutsideTheAmountFormat) {
    // Every pair of values is compared whatever their triggers, so an amount and a card sharing a
    // value also fail.
    for (std::size_t i = 0; i < std::size(SandboxRules); ++i) {
        const CSandboxRule& rule = SandboxRules[i];
        if (rule.By == ESandboxTrigger::Amount) {
            EXPECT_GT(SandboxAmountCents(rule.Value), 0) << rule.Value;
            EXPECT_LE(rule.Value.size(), 9u) << rule.Value;
        } else {
            EXPECT_TRUE(IsDigits(rule.Value)) << rule.Value;
        }
        for (std::size_t j = i + 1; j < std::size(SandboxRules); ++j) EXPECT_NE(rule.Value, SandboxRules[j].Value);
    }
}

}  // namespace
