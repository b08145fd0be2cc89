#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Tick.h"
#include "platform/Timing.h"

namespace vornique::stats {

// What the host link knows of its host: the library may connect only at the
// first send, so "running" and "connected" are different things.
enum class HostLinkState : int { NotConnected = 0, Connected = 1, Failing = 2 };

// Progress of a thread that should be alive: it beats from its loop while it
// is active, and from inside every long wait or long piece of work (between
// chunks), so that only a thread that is truly stuck falls silent. The
// watchdog and /livez look at the time of the last beat.
class CHeartbeat {
public:
    void Start() {
        Beat();
        m_active.store(true, std::memory_order_relaxed);
    }
    void Stop() { m_active.store(false, std::memory_order_relaxed); }
    void Beat() {
        m_lastBeatMs.store(SteadyClockMs(), std::memory_order_relaxed);
        m_beats.fetch_add(1, std::memory_order_relaxed);
    }
    [[nodiscard]] bool Active() const { return m_active.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t Beats() const { return m_beats.load(std::memory_order_relaxed); }
    // SteadyClockMs() of the last beat; 0 before the first.
    [[nodiscard]] std::int64_t LastBeatMs() const { return m_lastBeatMs.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_active{false};
    std::atomic<std::uint64_t> m_beats{0};
    std::atomic<std::int64_t> m_lastBeatMs{0};
};

// Events of the last hour in one-minute slots, without a lock: a slot is
// taken over by compare-and-swap when its minute comes round again.
class CLastHourCount {
public:
    void Add(std::int64_t nowMs);
    [[nodiscard]] std::uint64_t Count(std::int64_t nowMs) const;

private:
    static constexpr std::int64_t SlotMs = 60 * 1000;
    static constexpr std::size_t Slots = 60;
    struct CSlot {
        std::atomic<std::int64_t> Minute{-1};
        std::atomic<std::uint64_t> Count{0};
    };
    std::array<CSlot, Slots> m_slots;
};

// Final replies by TranCodeId and return code, without a lock: a fixed table
// of slots claimed by compare-and-swap. Pairs beyond its size are counted in
// Overflow.
class CRequestCounts {
public:
    static constexpr std::size_t Slots = 512;

    void Add(std::int32_t tranCodeId, std::int32_t returnCode);
    // Calls visit for every pair counted so far.
    void ForEach(const std::function<void(std::int32_t tranCodeId, std::int32_t returnCode, std::uint64_t count)>&
                     visit) const;
    [[nodiscard]] std::uint64_t Overflow() const { return m_overflow.load(std::memory_order_relaxed); }

private:
    struct CSlot {
        std::atomic<std::uint64_t> Key{0};  // 0: free; else the pair with the top bit set
        std::atomic<std::uint64_t> Count{0};
    };
    std::array<CSlot, Slots> m_slots;
    std::atomic<std::uint64_t> m_overflow{0};
};

// Host round-trip times in milliseconds, cumulative buckets as the
// exposition format wants them.
class CLatencyHistogram {
public:
    static constexpr std::array<std::uint32_t, 11> UpperBoundsMs = {10,   25,   50,    100,   250,  500,
                                                                     1000, 2500, 5000, 10000, 30000};
    void Observe(std::uint32_t ms);
    // Count of observations at or below UpperBoundsMs[i] (not cumulative).
    [[nodiscard]] std::uint64_t Bucket(std::size_t i) const { return m_buckets[i].load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t Count() const { return m_count.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t SumMs() const { return m_sumMs.load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<std::uint64_t>, UpperBoundsMs.size()> m_buckets{};
    std::atomic<std::uint64_t> m_count{0};
    std::atomic<std::uint64_t> m_sumMs{0};
};

// The process's counters and gauges. Everything is an atomic: the request
// path only increments; readers (metrics, status line, watchdog) load.
struct CCounters {
    CRequestCounts Requests;
    // Host answers that settled a request, by approved (1) or declined (0)
    // and the response code's two characters (see ResponseCodeKey).
    CRequestCounts HostAnswers;
    CLatencyHistogram HostRoundTrip;
    CLastHourCount TimeOutsLastHour;

    std::atomic<std::uint64_t> Acknowledgements{0};
    std::atomic<std::uint64_t> CancelMarkers{0};
    std::atomic<std::uint64_t> TimeOuts{0};
    std::atomic<std::uint64_t> LateAnswers{0};
    std::atomic<std::uint64_t> UnmatchedAnswers{0};
    std::atomic<std::uint64_t> Withdrawn{0};
    std::atomic<std::uint64_t> RefusedConnections{0};  // not on the allowed list
    std::atomic<std::uint64_t> LogWriteFailures{0};     // outages of the log file
    std::atomic<std::uint64_t> LogEntriesLost{0};
    std::atomic<std::uint64_t> Reloads{0};
    // The accept thread ended on an error of the listening socket.
    std::atomic<std::uint64_t> AcceptFailures{0};
    // Outages in which the client listener could not accept for want of
    // descriptors or memory.
    std::atomic<std::uint64_t> AcceptResourceOutages{0};

    std::atomic<std::int64_t> ConnectedClients{0};
    std::atomic<int> HostState{static_cast<int>(HostLinkState::NotConnected)};
    std::atomic<bool> Accepting{false};
    // The loaded host library is the stand-in: no real card is charged.
    std::atomic<bool> HostSimulated{false};
    // Rows of the journal whose outcome is not known (the last count while
    // it cannot be written); -1 when the server keeps no journal.
    std::atomic<std::int64_t> JournalRowsInDoubt{-1};
    // Whether the journal records requests now (false too while none is kept:
    // JournalRowsInDoubt tells that case apart).
    std::atomic<bool> JournalAvailable{false};
    // While the audit log cannot be written.
    std::atomic<bool> LogFailing{false};

    // The host link, for readiness (SteadyClockMs values; 0: none).
    std::atomic<std::int64_t> HostOutstandingSinceMs{0};
    std::atomic<std::int64_t> LastHostAnswerMs{0};
    std::atomic<std::int64_t> LastHostAnswerWallMs{0};  // WallClockMs(), for the metrics page
    // Time-outs since the last answer that settled a request.
    std::atomic<std::uint64_t> TimeOutsInARow{0};

    CHeartbeat HostThread;
    CHeartbeat AcceptThread;
    CHeartbeat LogWriter;
    CHeartbeat UiThread;
};

// The process-wide counters.
CCounters& Counters();

// The key of a host response code in CCounters::HostAnswers, and back.
std::int32_t ResponseCodeKey(const std::string& code);
std::string ResponseCodeText(std::int32_t key);

inline void SetHostState(HostLinkState state) {
    Counters().HostState.store(static_cast<int>(state), std::memory_order_relaxed);
}

}  // namespace vornique::stats
