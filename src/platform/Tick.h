#pragma once

#include <chrono>
#include <cstdint>

namespace vornique {

// Milliseconds of a steady clock, wrapping like a 32-bit tick counter:
// differences are taken modulo 2^32, so a wrap never looks like a jump back.
inline std::uint32_t TickCount() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

inline std::uint32_t TicksSince(std::uint32_t start) { return TickCount() - start; }

// Wall-clock milliseconds since the epoch.
inline std::int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vornique
