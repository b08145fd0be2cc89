#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vornique {

using Ms = std::chrono::milliseconds;

// Every protocol duration and poll period of the gateway, in one place.
// The defaults are the system's defined values; tests shorten them before
// they start any thread, and nothing changes them while threads run.
struct CTimings {
    // Client connections
    Ms LoginWindow{30000};        // a login answer must arrive within this
    Ms SocketTimeout{30000};      // receive and send time-out of client sockets
    Ms ReadinessWait{1000};       // longest wait for readability in a client read
    Ms IdleLimit{3600 * 1000};    // a silent logged-in client is disconnected after this
    Ms OutstandingWait{300 * 1000};  // a leaving client waits this long for its replies
    Ms OutstandingPoll{100};      // pause between looks while it waits
    Ms AcceptStopWait{5000};      // bound on the accept thread's end
    Ms DeliveryResetWait{200};    // a lane that closed just as its reply was written: how long a reset may take to come

    // Host link
    Ms HostAnswerLimit{45000};    // a sent request times out after this
    Ms HostClockResolution{1000}; // SentTime is kept on a steady clock of this resolution (whole seconds)
    Ms HostPass{50};              // longest sleep between two passes of the host thread

    // Interface controller
    Ms StatusPeriod{500};         // status title refresh
    Ms DrainPoll{500};            // client count poll while stopping
    Ms DrainMinimum{5000};        // the drain after the last client left
    Ms DrainBound{60000};         // bound on waiting for clients to close at all
    Ms RetryPause{5000};          // headless answer to "Retry?" comes after this

    // Log
    Ms LogShutdownWait{10000};    // bound on the log writer's end at exit
    Ms RefusalSummaryPeriod{60000};  // connections refused for the allowed list: at most one summary line per period

    // Transaction journal
    Ms JournalWriteBound{50};     // longest wait of the host link for a row written ahead of a send
    Ms JournalRetryFirst{1000};   // after a failed write the journal tries again after this,
    Ms JournalRetryLongest{60000};  // doubling the pause up to this

    // Service manager
    Ms ProgressBeat{1000};        // idle threads wake this often to show they are alive

    // Metrics endpoint
    Ms MetricsIdle{5000};         // a connection that sends no request within this is closed (whole seconds)

    // Wake threads as soon as there is work (a queued request, a settled
    // entry). Off, the threads keep only the timed rhythm above.
    bool WakeUps{true};
};

// The process-wide timings.
CTimings& Timings();

// Applies "Name=milliseconds,..." (field names of CTimings; WakeUps=0 or 1)
// to the process-wide timings, for test runs and demonstrations of the real
// programs. False, naming the first bad item in `error`, when an item is
// unknown or not a number; nothing is changed then.
[[nodiscard]] bool ApplyTimingOverrides(const std::string& text, std::string& error);

// Whole units of the host clock (seconds by default) on a steady clock: a
// step of the system clock must neither expire a held request nor hold the
// link for the size of the step.
std::int64_t HostClockNow();

}  // namespace vornique
