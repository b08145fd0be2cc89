/*
 * Holds the process-wide timing settings and lets a text of name=value items replace some of them.
 * ApplyTimingOverrides parses every item into a copy of the current settings. It assigns the copy
 * only when all items were valid, so a bad item leaves the settings unchanged. HostClockNow reads
 * the steady clock in units of the configured host clock resolution.
 */
#include "platform/Timing.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/Tick.h"

namespace vornique {

CTimings& Timings() {
    // A function-local static, built on first use and shared by every caller.
    static CTimings timings;
    return timings;
}

std::int64_t HostClockNow() {
    const auto resolution = Timings().HostClockResolution.count();
    // A resolution of zero or less counts as one millisecond; a resolution of 1000 turns 12345 ms
    // into 12.
    return SteadyClockMs() / (resolution > 0 ? resolution : 1);
}

// A field and its name in the overrides, written once.
#define VQ_TIMING(field) \
    std::pair<const char*, Ms CTimings::*> { #field, &CTimings::field }

bool ApplyTimingOverrides(const std::string& text, std::string& error) {
    CTimings changed = Timings();
    const std::vector<std::pair<const char*, Ms CTimings::*>> fields = {
        VQ_TIMING(LoginWindow),
        VQ_TIMING(SocketTimeout),
        VQ_TIMING(DeliveryResetWait),
        VQ_TIMING(ReadinessWait),
        VQ_TIMING(IdleLimit),
        VQ_TIMING(OutstandingWait),
        VQ_TIMING(OutstandingPoll),
        VQ_TIMING(AcceptStopWait),
        VQ_TIMING(HostAnswerLimit),
        VQ_TIMING(HostClockResolution),
        VQ_TIMING(HostPass),
        VQ_TIMING(StatusPeriod),
        VQ_TIMING(DrainPoll),
        VQ_TIMING(DrainMinimum),
        VQ_TIMING(DrainBound),
        VQ_TIMING(RetryPause),
        VQ_TIMING(LogShutdownWait),
        VQ_TIMING(RefusalSummaryPeriod),
        VQ_TIMING(JournalWriteBound),
        VQ_TIMING(JournalRetryFirst),
        VQ_TIMING(JournalRetryLongest),
        VQ_TIMING(ProgressBeat),
        VQ_TIMING(MetricsIdle),
    };
#undef VQ_TIMING
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        // Empty items, as from a trailing or doubled comma, are skipped.
        if (item.empty()) continue;
        const auto eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        char* stop = nullptr;
        errno = 0;
        const long long number = value.empty() ? -1 : std::strtoll(value.c_str(), &stop, 10);
        // The number is checked before the name, so an unknown name with a bad value is reported
        // as not a number; an item without '=' fails here too.
        if (value.empty() || errno != 0 || *stop != '\0' || number < 0) {
            error = "not a number of milliseconds: " + item;
            return false;
        }
        bool known = false;
        if (name == "WakeUps") {
            // Any nonzero number turns WakeUps on.
            changed.WakeUps = number != 0;
            known = true;
        }
        for (const auto& [fieldName, member] : fields) {
            if (name == fieldName) {
                changed.*member = Ms{number};
                known = true;
            }
        }
        if (!known) {
            error = "unknown timing: " + name;
            return false;
        }
    }
    Timings() = changed;
    return true;
}

}  // namespace vornique
