#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "stats/CStats.h"

namespace vornique::stats {

// What the counters do not hold themselves, read by the caller at render time.
struct CMetricsInputs {
    std::int64_t QueueLength = 0;
    std::function<std::string(std::int32_t tranCodeId)> TranCodeName;
    std::string Version;
    // Readiness as /health judges it: 1 ready, 0 not; -1 leaves it out.
    int Ready = -1;
    std::int64_t NowMs = 0;  // SteadyClockMs() at render time, for the ages
    // The process as the kernel sees it; -1 leaves one out.
    std::int64_t OpenFds = -1;
    std::int64_t MaxFds = -1;
    std::int64_t ResidentBytes = -1;
};

// Open descriptors, their soft limit and the resident memory of this
// process, from /proc; -1 for what cannot be read.
void ReadProcessFigures(CMetricsInputs& inputs);

// The counters in the text exposition format of Prometheus (version 0.0.4).
std::string RenderMetrics(const CCounters& counters, const CMetricsInputs& inputs);

}  // namespace vornique::stats
