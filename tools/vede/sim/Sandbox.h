#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vede/sim/HostAnswer.h"
#include "vede/sim/HostRequest.h"

namespace vornique::vede {

// The sandbox: with VEDE_SANDBOX set, a purchase amount or a card number from
// this table chooses what the in-process host does with that one request, so
// that a lane's developer can bring about every outcome on purpose. Every
// other request is served as usual. docs/sandbox.md shows the same table; a
// test holds the two together.

enum class ESandboxTrigger { Amount, Card };

enum class ESandboxAction {
    NoAnswer,   // applied to the ledger, never answered
    Late,       // applied, answered only after the late delay
    Short,      // applied, answered with a short, unreadable answer
    Duplicate,  // applied, answered twice
    NotSent,    // refused by the library; the ledger never sees it
    Decline,    // not applied; declined with the rule's code and text
};

struct CSandboxRule {
    ESandboxTrigger By;
    std::string_view Value;        // amount as a lane writes it ("9007.00"), or an account number
    ESandboxAction Action;
    std::string_view DeclineCode;  // Decline only
    std::string_view DeclineText;  // Decline only
    std::string_view LaneGets;     // what the gateway then sends the lane
};

inline constexpr CSandboxRule SandboxRules[] = {
    {ESandboxTrigger::Amount, "9007.00", ESandboxAction::NoAnswer, {}, {}, "001007 at the answer limit"},
    {ESandboxTrigger::Amount, "9008.00", ESandboxAction::Late, {}, {},
     "001007 at the answer limit; the late answer is logged and dropped"},
    {ESandboxTrigger::Amount, "9001.00", ESandboxAction::Short, {}, {}, "004001"},
    {ESandboxTrigger::Amount, "9002.00", ESandboxAction::Duplicate, {}, {}, "one final reply (approved)"},
    {ESandboxTrigger::Amount, "9003.00", ESandboxAction::NotSent, {}, {}, "004003"},
    {ESandboxTrigger::Amount, "9051.00", ESandboxAction::Decline, Answer::InsufficientFunds,
     Answer::InsufficientFundsText, "Declined"},
    {ESandboxTrigger::Amount, "9014.00", ESandboxAction::Decline, Answer::UnknownCard, Answer::UnknownCardText,
     "Declined"},
    {ESandboxTrigger::Amount, "9015.00", ESandboxAction::Decline, Answer::CardNotActive, Answer::CardNotActiveText,
     "Declined"},
    {ESandboxTrigger::Amount, "9016.00", ESandboxAction::Decline, Answer::CardAlreadyActive,
     Answer::CardAlreadyActiveText, "Declined"},
    {ESandboxTrigger::Amount, "9061.00", ESandboxAction::Decline, Answer::BalanceLimit, Answer::BalanceLimitText,
     "Declined"},
    {ESandboxTrigger::Amount, "9096.00", ESandboxAction::Decline, Answer::SystemError, Answer::SystemErrorText,
     "Declined"},
    {ESandboxTrigger::Card, "6006490000009007", ESandboxAction::NoAnswer, {}, {}, "001007 at the answer limit"},
    {ESandboxTrigger::Card, "6006490000009008", ESandboxAction::Late, {}, {},
     "001007 at the answer limit; the late answer is logged and dropped"},
    {ESandboxTrigger::Card, "6006490000009001", ESandboxAction::Short, {}, {}, "004001"},
    {ESandboxTrigger::Card, "6006490000009002", ESandboxAction::Duplicate, {}, {}, "one final reply (approved)"},
    {ESandboxTrigger::Card, "6006490000009003", ESandboxAction::NotSent, {}, {}, "004003"},
    {ESandboxTrigger::Card, "6006490000009015", ESandboxAction::Decline, Answer::CardNotActive,
     Answer::CardNotActiveText, "Declined"},
    {ESandboxTrigger::Card, "6006490000009096", ESandboxAction::Decline, Answer::SystemError,
     Answer::SystemErrorText, "Declined"},
};

// Cards that hold a known balance, active, each time the host opens its
// ledger (every connect), whatever a run before did to them.
struct CSandboxCard {
    std::string_view Account;
    std::int64_t BalanceCents;
};

inline constexpr CSandboxCard SandboxCards[] = {
    {"6006490000002500", 2500},
    {"6006490000000550", 550},
    {"6006490000010000", 10000},
};

// The cards of the rules by card are active with this balance at every
// connect too, so that what a Balance of one of them gets is the rule alone.
inline constexpr std::int64_t SandboxRuleCardCents = 10000;

// How long the Late rule holds its answer unless VEDE_SANDBOX says otherwise:
// longer than the gateway's answer limit of 45 s.
inline constexpr std::chrono::milliseconds SandboxLateDefault{50'000};

struct CSandboxSetting {
    bool Enabled = false;
    std::chrono::milliseconds Late = SandboxLateDefault;
};

// "" or "0": off; "1": on; "late=MS": on, the Late rule answering after MS.
[[nodiscard]] bool ParseSandboxSetting(std::string_view text, CSandboxSetting& setting, std::string& error);

// The rule a request meets: its amount first, then its card; none for most.
[[nodiscard]] const CSandboxRule* FindSandboxRule(const CHostRequest& request);

// What the host does, in the words of docs/sandbox.md.
[[nodiscard]] std::string SandboxHostText(const CSandboxRule& rule);

// The amount of a rule in cents, or -1 when the text is not an amount.
[[nodiscard]] std::int64_t SandboxAmountCents(std::string_view amount);

}  // namespace vornique::vede
