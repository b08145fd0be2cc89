#pragma once

namespace vornique {

// The exit statuses of the gateway's programs. A service manager restarts on
// `Failed` (a restart may cure it) and must not on `Config`: nothing changes
// until the operator does. 78 is the traditional "configuration error" status.
enum class EExitStatus : int {
    Stopped = 0,  // a stop asked for, after a clean shutdown
    Failed = 1,   // could not start or the interfaces went down: try again
    Usage = 2,    // the command line was wrong
    Config = 78,  // parameters not set or unreadable, host library missing or unloadable
};

[[nodiscard]] constexpr int ToInt(EExitStatus s) noexcept { return static_cast<int>(s); }

}  // namespace vornique
