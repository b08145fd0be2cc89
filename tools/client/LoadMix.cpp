/*
 * Maps each load kind to the transaction kind it sends and to the name it has in mixes and
 * reports, names the outcomes, and turns a mix text into weighted kinds. KindNames is the one
 * table behind LoadKindName, LoadKindTran and ParseLoadMix, so a kind is written in a mix under
 * the same name it is reported under. Refused, Cancel and Leave all send a Sale and differ only by
 * their scenario name.
 */
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/LoadShared.h"
#include "transaction/TransactionKinds.h"

namespace vornique::client {

namespace {

// Each load kind asks for one transaction kind of the gateway's kinds table;
// its name is that kind's word unless it is a scenario of its own.
struct CKindName {
    ELoadKind Kind;
    ETranCodeId Tran;
    std::string_view Scenario;  // empty: named by the transaction kind's word

    std::string_view Name() const { return Scenario.empty() ? TranCodeWord(Tran) : Scenario; }
};

constexpr CKindName KindNames[] = {
    {ELoadKind::Sale, TranSale, {}},
    {ELoadKind::Balance, TranBalance, {}},
    {ELoadKind::Issue, TranIssue, {}},
    {ELoadKind::Reload, TranReload, {}},
    {ELoadKind::Return, TranReturn, {}},
    {ELoadKind::NoNSFSale, TranNoNSFSale, {}},
    {ELoadKind::VoidSale, TranVoidSale, {}},
    {ELoadKind::Refused, TranSale, "Refused"},
    {ELoadKind::Cancel, TranSale, "Cancel"},
    {ELoadKind::Leave, TranSale, "Leave"},
    {ELoadKind::ServerVersion, TranServerVersion, {}},
    {ELoadKind::Setup, TranIssue, "Setup"},
};

// A kind without a row is named for what it is, never taken for a Sale.
constexpr CKindName UnknownKind{ELoadKind::Sale, TranNone, "unknown"};

// Linear search of the table. A kind with no row gets UnknownKind, whose transaction is TranNone.
const CKindName& KindRow(ELoadKind kind) {
    for (const auto& k : KindNames)
        if (k.Kind == kind) return k;
    return UnknownKind;
}

// Indexed by the EOutcome value, so these names must stay in the order of the enumeration.
constexpr const char* OutcomeNames[OutcomeCount] = {
    "approved",  "declined",    "success",      "refused",          "timeout-1007",     "cancelled-1010",
    "sendfail-4003", "short-4001", "error",     "connection-error", "no-final-reply",   "bad-reply",
    "left-after-ack",
};

}  // namespace

std::string_view LoadKindName(ELoadKind kind) { return KindRow(kind).Name(); }

ETranCodeId LoadKindTran(ELoadKind kind) { return KindRow(kind).Tran; }

const char* OutcomeName(EOutcome outcome) { return OutcomeNames[static_cast<int>(outcome)]; }

// The same three outcomes CLoadResult::Failed counts. Any other outcome, such as declined or
// timeout-1007, is not a failure here.
bool IsFailure(EOutcome outcome) {
    return outcome == EOutcome::ConnectionError || outcome == EOutcome::NoFinalReply || outcome == EOutcome::BadReply;
}

// Splits text at commas into name=weight items. An item without '=' has weight 1, and empty items,
// as from a trailing comma, are skipped. For "Sale=3,Balance" the result is {Sale,3},{Balance,1}.
// A name given twice yields two entries. Kinds of weight zero are checked but left out. On any
// error, mix is left as it was and error says why.
bool ParseLoadMix(const std::string& text, std::vector<std::pair<ELoadKind, int>>& mix, std::string& error) {
    std::vector<std::pair<ELoadKind, int>> parsed;
    std::stringstream in(text);
    std::string item;
    long long total = 0;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string weight = eq == std::string::npos ? "1" : item.substr(eq + 1);
        const CKindName* found = nullptr;
        for (const auto& k : KindNames)
            if (k.Kind != ELoadKind::Setup && name == k.Name()) found = &k;
        if (found == nullptr) {
            error = "unknown request kind \"" + name + "\"";
            return false;
        }
        // At most six digits, so stoi gets at most 999999 and cannot overflow. Signs, spaces and
        // decimal points are refused.
        if (weight.empty() || weight.size() > 6 || weight.find_first_not_of("0123456789") != std::string::npos) {
            error = "the weight of " + name + " is not a whole number: \"" + weight + "\"";
            return false;
        }
        const int w = std::stoi(weight);
        total += w;
        if (w > 0) parsed.emplace_back(found->Kind, w);
    }
    // "Sale=0" on its own parses but ends here, with a total of 0.
    if (total <= 0) {
        error = "the mix holds no kind with a weight above zero";
        return false;
    }
    mix = std::move(parsed);
    return true;
}

}  // namespace vornique::client
