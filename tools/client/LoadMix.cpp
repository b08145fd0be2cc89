#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/CLoadRunner.h"

namespace vornique::client {

namespace {

struct CKindName {
    ELoadKind Kind;
    const char* Name;
};

constexpr CKindName KindNames[] = {
    {ELoadKind::Sale, "Sale"},       {ELoadKind::Balance, "Balance"},     {ELoadKind::Issue, "Issue"},
    {ELoadKind::Reload, "Reload"},   {ELoadKind::Return, "Return"},       {ELoadKind::NoNSFSale, "NoNSFSale"},
    {ELoadKind::VoidSale, "VoidSale"}, {ELoadKind::Refused, "Refused"},   {ELoadKind::Cancel, "Cancel"},
    {ELoadKind::ServerVersion, "ServerVersion"}, {ELoadKind::Setup, "Setup"},
};

constexpr const char* OutcomeNames[OutcomeCount] = {
    "approved",  "declined",    "success",      "refused",          "timeout-1007",     "cancelled-1010",
    "sendfail-4003", "short-4001", "error",     "connection-error", "no-final-reply",   "bad-reply",
};

}  // namespace

const char* LoadKindName(ELoadKind kind) {
    for (const auto& k : KindNames)
        if (k.Kind == kind) return k.Name;
    return "?";
}

const char* OutcomeName(EOutcome outcome) { return OutcomeNames[static_cast<int>(outcome)]; }

bool IsFailure(EOutcome outcome) {
    return outcome == EOutcome::ConnectionError || outcome == EOutcome::NoFinalReply || outcome == EOutcome::BadReply;
}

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
            if (k.Kind != ELoadKind::Setup && name == k.Name) found = &k;
        if (found == nullptr) {
            error = "unknown request kind \"" + name + "\"";
            return false;
        }
        if (weight.empty() || weight.size() > 6 || weight.find_first_not_of("0123456789") != std::string::npos) {
            error = "the weight of " + name + " is not a whole number: \"" + weight + "\"";
            return false;
        }
        const int w = std::stoi(weight);
        total += w;
        if (w > 0) parsed.emplace_back(found->Kind, w);
    }
    if (total <= 0) {
        error = "the mix holds no kind with a weight above zero";
        return false;
    }
    mix = std::move(parsed);
    return true;
}

}  // namespace vornique::client
