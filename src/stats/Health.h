#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Timing.h"
#include "stats/CStats.h"

namespace vornique::stats {

// How long a running thread may go without a beat before it counts as stuck:
// the watchdog's look period (a third of its interval, at least two beats),
// or without a watchdog twenty beats. The watchdog and /livez use the same
// bound, so they never disagree about a thread.
Ms StallBound(Ms watchdogPeriod);

// The threads that should run (active) and have not beaten within `bound`
// of nowMs (SteadyClockMs), by name: "ui", "host", "accept", "log".
std::vector<std::string> StuckThreads(const CCounters& counters, std::int64_t nowMs, Ms bound);

// Readiness takes at most this many time-outs in a row.
inline constexpr std::uint64_t TimeOutsInARowLimit = 2;

struct CHealthLimits {
    Ms StallBound{20000};
    Ms AnswerLimit{45000};  // the host's answer limit
};

// One thing /health looked at. Ok false makes the gateway not ready.
struct CHealthReason {
    std::string Name;
    bool Ok = true;
    std::string Detail;
    // The figure the reason rests on (milliseconds or a count); -1: none.
    std::int64_t Value = -1;
};

struct CHealthReport {
    bool Ready = true;
    std::vector<CHealthReason> Reasons;
};

// Can the gateway serve transactions now: the listener accepting, every
// running thread progressing, the host link running and not failing, the
// request at the host outstanding no longer than the answer limit, fewer
// than three time-outs in a row, the journal (where one is kept) available.
// A simulated host and the last answer's age are reported, never failing.
CHealthReport Readiness(const CCounters& counters, std::int64_t nowMs, const CHealthLimits& limits);

// {"status":"ready"|"unready","reasons":[{"name":...,"ok":...,"detail":...,"value":...},...]}
std::string HealthJson(const CHealthReport& report);

// {"status":"live"|"stuck","stuck":[names]}
std::string LivenessJson(const std::vector<std::string>& stuck);

}  // namespace vornique::stats
