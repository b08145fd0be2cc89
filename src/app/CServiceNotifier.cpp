/*
 * Reports to systemd through sd_notify, but only when libsystemd was built in and NOTIFY_SOCKET is
 * non-empty. CServiceMonitor's thread is started only in that case. It wakes every ProgressBeat,
 * or earlier when SetPhase is called, builds a status line and sends it only when it differs from
 * the last one sent. It also pings the watchdog when no thread is stuck. m_stop and m_phase are
 * shared under m_mutex, while the samples and the last status belong to the monitor thread alone.
 */
#include "app/CServiceNotifier.h"

#include <cstdlib>

#if VORNIQUE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "platform/ThreadTuning.h"
#include "platform/Tick.h"
#include "stats/Health.h"

namespace vornique {

namespace {
constexpr std::uint32_t MinuteMs = 60 * 1000;

// Counters hold the link state as an int, and any value other than Connected or Failing reads as
// "not yet connected".
const char* HostStateText(int state) {
    switch (static_cast<stats::HostLinkState>(state)) {
        case stats::HostLinkState::Connected:
            return "connected";
        case stats::HostLinkState::Failing:
            return "failing";
        default:
            return "not yet connected";
    }
}
}  // namespace

CServiceNotifier::CServiceNotifier() {
#if VORNIQUE_HAVE_SYSTEMD
    const char* socket = std::getenv("NOTIFY_SOCKET");
    m_enabled = socket != nullptr && *socket != '\0';
    std::uint64_t usec = 0;
    // The period arrives in microseconds and is truncated to whole milliseconds, so 30,000,000
    // usec becomes 30000 ms.
    if (m_enabled && sd_watchdog_enabled(0, &usec) > 0) m_watchdog = Ms{usec / 1000};
#endif
}

void CServiceNotifier::Send(const std::string& state) {
#if VORNIQUE_HAVE_SYSTEMD
    if (m_enabled) (void)sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

CServiceMonitor::CServiceMonitor(CServiceNotifier& notifier, const stats::CCounters& counters, QueueLength queueLength)
    : m_notifier(notifier), m_counters(counters), m_queueLength(std::move(queueLength)) {
    // No thread is started here, and the destructor's joinable check covers that case.
    if (!m_notifier.Enabled()) return;
    m_thread = std::thread([this] { Loop(); });
}

CServiceMonitor::~CServiceMonitor() {
    {
        std::lock_guard lock(m_mutex);
        // m_stop is set under the lock, so the loop cannot check it and then start waiting without
        // seeing the change.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void CServiceMonitor::SetPhase(const std::string& phase) {
    {
        std::lock_guard lock(m_mutex);
        m_phase = phase;
    }
    m_wake.notify_all();
}

std::string CServiceMonitor::CountsLine(const stats::CCounters& counters, std::int64_t queued,
                                        std::uint64_t timeoutsLastMinute) {
    return "Serving: " + std::to_string(counters.ConnectedClients.load(std::memory_order_relaxed)) + " clients, " +
           std::to_string(queued) + " queued, host link " +
           HostStateText(counters.HostState.load(std::memory_order_relaxed)) +
           (counters.HostSimulated.load(std::memory_order_relaxed) ? " (simulated card host)" : "") + ", " +
           std::to_string(timeoutsLastMinute) + " time-outs in the last minute";
}

void CServiceMonitor::Loop() {
    NameThisThread("vq-service");
    const Ms beat = Timings().ProgressBeat;
    // Threads beat at least once per ProgressBeat: two of them between looks
    // leave room for a busy machine, and the manager hears from us three
    // times per period while all is well.
    const Ms watchdog = m_notifier.WatchdogPeriod();
    const Ms look = watchdog.count() > 0 ? stats::StallBound(watchdog) : Ms{0};
    std::uint32_t lastLook = TickCount();
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, beat);
        if (m_stop) break;
        const std::string phase = m_phase;
        // The lock is released while the queue callback and sd_notify run, so SetPhase never waits
        // on them.
        lock.unlock();

        const std::uint32_t now = TickCount();
        const std::uint64_t timeouts = m_counters.TimeOuts.load(std::memory_order_relaxed);
        m_timeoutSamples.emplace_back(now, timeouts);
        // Unsigned tick subtraction handles wraparound, and one sample always remains. With a
        // total of 50 now and 42 in the oldest sample from the last minute, the line says 8.
        while (m_timeoutSamples.size() > 1 && now - m_timeoutSamples.front().first > MinuteMs) {
            m_timeoutSamples.pop_front();
        }
        const std::string status =
            phase.empty() ? CountsLine(m_counters, m_queueLength ? m_queueLength() : 0,
                                       timeouts - m_timeoutSamples.front().second)
                          : phase;
        if (status != m_lastStatus) {
            m_notifier.Status(status);
            m_lastStatus = status;
        }
        // When any thread counts as stuck, the ping is held back, which lets the manager's
        // watchdog expire.
        if (look.count() > 0 && TicksSince(lastLook) >= static_cast<std::uint32_t>(look.count())) {
            lastLook = now;
            if (stats::StuckThreads(m_counters, SteadyClockMs(), look).empty()) m_notifier.WatchdogPing();
        }
        lock.lock();
    }
}

}  // namespace vornique
