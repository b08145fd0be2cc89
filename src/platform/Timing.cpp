#include "platform/Timing.h"

#include "platform/Tick.h"

namespace vornique {

CTimings& Timings() {
    static CTimings timings;
    return timings;
}

std::int64_t HostClockNow() {
    const auto resolution = Timings().HostClockResolution.count();
    return WallClockMs() / (resolution > 0 ? resolution : 1);
}

}  // namespace vornique
