/*
 * Reads the sandbox setting and matches requests against the SandboxRules table. Rule amounts are
 * written as a lane writes them, with a decimal point, while a request carries cents as plain
 * digits. SandboxAmountCents converts a rule's text so that the two can be compared.
 */
#include "vede/sim/Sandbox.h"

#include <charconv>

namespace vornique::vede {

std::int64_t SandboxAmountCents(std::string_view amount) {
    // "9007.00" becomes "9007" + "00" = 900700 cents. Texts such as "1.5", ".50" or "9007,00" give
    // -1, as does a value too large for int64.
    if (amount.size() < 4 || amount[amount.size() - 3] != '.') return -1;
    std::string digits(amount.substr(0, amount.size() - 3));
    digits += amount.substr(amount.size() - 2);
    if (!IsDigits(digits)) return -1;
    std::int64_t cents = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cents);
    return ec == std::errc() && end == digits.data() + digits.size() ? cents : -1;
}

bool ParseSandboxSetting(std::string_view text, CSandboxSetting& setting, std::string& error) {
    setting = CSandboxSetting{};
    // The setting is reset first; every path ends with it off, plainly on, or on with a Late
    // delay. A rejected text resets it to off again.
    if (text.empty() || text == "0") return true;
    setting.Enabled = true;
    if (text == "1") return true;
    constexpr std::string_view LatePrefix = "late=";
    if (text.substr(0, LatePrefix.size()) == LatePrefix) {
        const std::string_view number = text.substr(LatePrefix.size());
        long long ms = -1;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
        // Accepts 0 to 600000 ms. Texts such as "late=", "late=-5" or "late=5s" fall through to
        // the error.
        if (ec == std::errc() && end == number.data() + number.size() && !number.empty() && ms >= 0 &&
            ms <= 600'000) {
            setting.Late = std::chrono::milliseconds(ms);
            return true;
        }
    }
    setting = CSandboxSetting{};
    error = "want 0, 1 or late=MS";
    return false;
}

const CSandboxRule* FindSandboxRule(const CHostRequest& request) {
    // At most 12 digits, so the conversion cannot overflow. Amount rules are tried before any card
    // rule, so a rule card sent with amount 900700 gets the amount's rule.
    if (!request.AmountText.empty() && IsDigits(request.AmountText) && request.AmountText.size() <= 12) {
        std::int64_t cents = 0;
        (void)std::from_chars(request.AmountText.data(), request.AmountText.data() + request.AmountText.size(),
                              cents);
        for (const auto& rule : SandboxRules) {
            if (rule.By == ESandboxTrigger::Amount && SandboxAmountCents(rule.Value) == cents) return &rule;
        }
    }
    for (const auto& rule : SandboxRules) {
        if (rule.By == ESandboxTrigger::Card && rule.Value == request.Account) return &rule;
    }
    return nullptr;
}

std::string SandboxHostText(const CSandboxRule& rule) {
    switch (rule.Action) {
        case ESandboxAction::NoAnswer:
            return "applies it, never answers";
        case ESandboxAction::Late:
            return "applies it, answers after the late delay";
        case ESandboxAction::Short:
            return "applies it, answers short (unreadable)";
        case ESandboxAction::Duplicate:
            return "applies it, answers twice";
        case ESandboxAction::NotSent:
            return "refuses it: not sent";
        case ESandboxAction::Decline:
            return "declines " + std::string(rule.DeclineCode) + " " + std::string(rule.DeclineText);
    }
    // Reached only by an action value outside the six enumerators.
    return {};
}

}  // namespace vornique::vede
