#pragma once

#include <cstdint>
#include <string>

namespace vornique {

// What `vornique-server --status` shows: one screen read from a running
// server's metrics page.
struct CStatusScreen {
    std::string Text;
    bool Ready = false;  // the server serves and /health finds it ready
};

// The screen for the exposition text of /metrics, read at wall time nowMs
// (milliseconds since the epoch, for the last answer's age).
CStatusScreen RenderStatusScreen(const std::string& metricsText, std::int64_t nowMs);

}  // namespace vornique
