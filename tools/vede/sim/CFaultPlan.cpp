/*
 * Parses the comma-separated fault text into a CFaultPlan, checks its ranges, and draws one fault
 * per request from the plan's shares. ParseFaultPlan fills a local copy and hands it to the caller
 * only after Validate passes, so the caller's plan is left unchanged on any error. CFaultDice
 * copies the plan when it is built and owns the random generator. StallLeft is plain arithmetic on
 * the plan and needs no lock.
 */
#include "vede/sim/CFaultPlan.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>

namespace vornique::vede {

namespace {

// Accepts only text that strtod consumes to the last character, with no range error and a finite
// value: "0.05" passes, while "0.05x", "", "1e999" and "nan" fail.
bool ParseShare(std::string_view text, double& share) {
    // from_chars for double is not in every standard library we build with.
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    share = std::strtod(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size() && errno == 0 && std::isfinite(share);
}

// The whole text must be the number. from_chars takes no leading '+' or whitespace, and an
// unsigned T refuses a minus sign, so "-1" fails for the seed but parses for a delay, which
// Validate then refuses.
template <typename T>
bool ParseInteger(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool CFaultPlan::Validate(std::string& error) const {
    const std::pair<const char*, double> shares[] = {
        {"refuse", Refuse},         {"drop", Drop}, {"short", Short}, {"unmatched", Unmatched},
        {"disconnect", Disconnect}, {"dup", Duplicate}, {"wrongtag", WrongTag}};
    double sum = 0;
    for (const auto& [name, share] : shares) {
        // The test is written as a negated range check so that a NaN share, which fails every
        // comparison, is refused too.
        if (!(share >= 0 && share <= 1)) {
            error = std::string(name) + " must be a share from 0 to 1";
            return false;
        }
        sum += share;
    }
    // The small slack lets shares whose decimal sum is exactly 1 still pass despite double
    // rounding; for example, 0.1 + 0.2 is 0.30000000000000004 in double.
    if (sum > 1 + 1e-9) {
        error = "fault shares add up to more than 1";
        return false;
    }
    if (Delay.count() < 0 || Delay > MaxFaultDelay) {
        error = "delay must be 0 to 600000 ms";
        return false;
    }
    if (AckDelay.count() < 0 || AckDelay > MaxFaultDelay) {
        error = "ackdelay must be 0 to 600000 ms";
        return false;
    }
    // A stall needs both parts or neither, and its length must be below its period. The comparison
    // converts both durations to a common unit, so 1500/60 passes (1.5 s < 60 s) while 60000/60
    // fails.
    if (StallFor.count() < 0 || StallEvery.count() < 0 || (StallFor.count() > 0) != (StallEvery.count() > 0) ||
        (StallEvery.count() > 0 && StallFor >= StallEvery)) {
        error = "stall must be MS/SECONDS with MS shorter than SECONDS";
        return false;
    }
    return true;
}

std::chrono::milliseconds CFaultPlan::StallLeft(std::chrono::milliseconds sinceStart) const {
    using std::chrono::milliseconds;
    // With no stall configured, every answer goes out without waiting.
    if (StallFor.count() <= 0 || StallEvery.count() <= 0) return milliseconds{0};
    // The first stall comes after one whole period, not at once.
    const milliseconds period = StallEvery;
    // Example for stall=1500/60: at 120700 ms, into is 700, so 800 ms remain. At 125000 ms, into
    // is 5000, which is past the stall, so the result is zero. At 700 ms the first period has not
    // ended, so the result is zero.
    const milliseconds into = sinceStart % period;
    if (sinceStart < period || into >= StallFor) return milliseconds{0};
    return StallFor - into;
}

bool ParseFaultPlan(std::string_view text, CFaultPlan& plan, std::string& error) {
    CFaultPlan parsed;
    // Items are split at commas. An empty item, such as the one after a trailing comma, is
    // skipped, and a name given twice keeps its last value.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            error = "fault item without '=': " + std::string(item);
            return false;
        }
        const std::string_view name = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        bool ok = true;
        if (name == "delay") {
            long long ms = 0;
            ok = ParseInteger(value, ms);
            parsed.Delay = std::chrono::milliseconds(ms);
        } else if (name == "seed") {
            std::uint64_t seed = 0;
            ok = ParseInteger(value, seed);
            parsed.Seed = seed;
        } else if (name == "refuse") {
            ok = ParseShare(value, parsed.Refuse);
        } else if (name == "drop") {
            ok = ParseShare(value, parsed.Drop);
        } else if (name == "short") {
            ok = ParseShare(value, parsed.Short);
        } else if (name == "unmatched") {
            ok = ParseShare(value, parsed.Unmatched);
        } else if (name == "disconnect") {
            ok = ParseShare(value, parsed.Disconnect);
        } else if (name == "dup") {
            ok = ParseShare(value, parsed.Duplicate);
        } else if (name == "wrongtag") {
            ok = ParseShare(value, parsed.WrongTag);
        } else if (name == "ackdelay") {
            long long ms = 0;
            ok = ParseInteger(value, ms);
            parsed.AckDelay = std::chrono::milliseconds(ms);
        } else if (name == "stall") {
            // The stall value has the form "MS/SECONDS". The fields are assigned even when parsing
            // fails, but the error return that follows skips the copy into plan, so the caller
            // never sees them.
            const std::size_t slash = value.find('/');
            long long ms = 0, seconds = 0;
            ok = slash != std::string_view::npos && ParseInteger(value.substr(0, slash), ms) &&
                 ParseInteger(value.substr(slash + 1), seconds);
            parsed.StallFor = std::chrono::milliseconds(ms);
            parsed.StallEvery = std::chrono::seconds(seconds);
        } else {
            error = "unknown fault: " + std::string(name);
            return false;
        }
        if (!ok) {
            error = "bad value for " + std::string(name);
            return false;
        }
    }
    if (!parsed.Validate(error)) return false;
    plan = parsed;
    return true;
}

// A fixed seed makes the sequence of draws repeatable across runs; without one, the generator is
// seeded from std::random_device.
CFaultDice::CFaultDice(const CFaultPlan& plan)
    : m_plan(plan), m_random(plan.Seed ? *plan.Seed : std::random_device{}()) {}

EFault CFaultDice::Draw() {
    const std::pair<EFault, double> shares[] = {{EFault::Refuse, m_plan.Refuse},
                                                {EFault::Drop, m_plan.Drop},
                                                {EFault::Short, m_plan.Short},
                                                {EFault::Unmatched, m_plan.Unmatched},
                                                {EFault::Disconnect, m_plan.Disconnect},
                                                {EFault::Duplicate, m_plan.Duplicate},
                                                {EFault::WrongTag, m_plan.WrongTag}};
    double total = 0;
    for (const auto& share : shares) total += share.second;
    // When all shares are zero, the generator is not advanced and no lock is taken.
    if (total <= 0) return EFault::None;

    // Only the generator needs the lock, because m_plan is never changed after construction.
    std::lock_guard lock(m_mutex);
    const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(m_random);
    double bound = 0;
    // Shares are laid end to end on [0,1). With refuse=0.1 and drop=0.2, a roll of 0.25 passes the
    // Refuse bound of 0.1 and falls under 0.3, giving Drop. A roll at or above the sum of all
    // shares gives None.
    for (const auto& [fault, share] : shares) {
        bound += share;
        if (share > 0 && roll < bound) return fault;
    }
    return EFault::None;
}

}  // namespace vornique::vede
