#pragma once

#include <atomic>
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

// Added to the wall clock, so tests can step it as NTP, `date -s` or a
// resumed virtual machine would.
inline std::atomic<std::int64_t> WallClockStepMs{0};

// Wall-clock milliseconds since the epoch: for what is shown and logged only,
// never for measuring a wait (the clock may step either way).
inline std::int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + WallClockStepMs.load();
}

// Steps the wall clock by `ms` (tests only).
inline void StepWallClockForTest(std::int64_t ms) { WallClockStepMs += ms; }

// Milliseconds of a steady clock since an arbitrary start.
inline std::int64_t SteadyClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace vornique
