#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/Timing.h"
#include "stats/CStats.h"

namespace vornique {

// Tells the service manager (systemd) what the server is doing, through
// NOTIFY_SOCKET. Without that variable, or without libsystemd at build time,
// every call does nothing.
class CServiceNotifier {
public:
    CServiceNotifier();

    [[nodiscard]] bool Enabled() const { return m_enabled; }
    void Ready() { Send("READY=1"); }
    void Reloading() { Send("RELOADING=1"); }
    void Stopping() { Send("STOPPING=1"); }
    void Status(const std::string& text) { Send("STATUS=" + text); }
    // Keeps a start, reload or stop that is still going from timing out.
    void ExtendTimeout(Ms by) { Send("EXTEND_TIMEOUT_USEC=" + std::to_string(by.count() * 1000)); }
    void WatchdogPing() { Send("WATCHDOG=1"); }
    // The watchdog period the manager asked for; zero when it asked for none.
    [[nodiscard]] Ms WatchdogPeriod() const { return m_watchdog; }

private:
    void Send(const std::string& state);

    bool m_enabled = false;
    Ms m_watchdog{0};
};

// The thread that keeps the manager informed while the server runs: a
// STATUS= line when it changes (at most once per ProgressBeat), and the
// watchdog ping at a third of the watchdog interval, sent only while every
// thread that should be running has beaten within that third (the rule of
// stats::StuckThreads, which /livez shares), so that a hung thread gets the
// service restarted while a host that is down or a long drain does not.
class CServiceMonitor {
public:
    using QueueLength = std::function<std::int64_t()>;

    CServiceMonitor(CServiceNotifier& notifier, const stats::CCounters& counters, QueueLength queueLength);
    ~CServiceMonitor();
    CServiceMonitor(const CServiceMonitor&) = delete;
    CServiceMonitor& operator=(const CServiceMonitor&) = delete;

    // While set, the status line says this instead of the counts (starting,
    // waiting for the host, reloading); empty for the counts.
    void SetPhase(const std::string& phase);

    // The counts line: clients, queued, host link state (and whether the host
    // is simulated), time-outs in the last minute.
    static std::string CountsLine(const stats::CCounters& counters, std::int64_t queued, std::uint64_t timeoutsLastMinute);

private:
    void Loop();

    CServiceNotifier& m_notifier;
    const stats::CCounters& m_counters;
    QueueLength m_queueLength;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::string m_phase;

    // The monitor thread's own.
    std::string m_lastStatus;
    std::deque<std::pair<std::uint32_t, std::uint64_t>> m_timeoutSamples;  // tick, total
    std::thread m_thread;
};

}  // namespace vornique
