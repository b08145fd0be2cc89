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
};

// The counters in the text exposition format of Prometheus (version 0.0.4).
std::string RenderMetrics(const CCounters& counters, const CMetricsInputs& inputs);

}  // namespace vornique::stats
