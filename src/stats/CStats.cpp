/*
 * Lock-free counters shared across threads: per-pair request counts in an open-addressed table, a
 * latency histogram, health checks over the counters, and the process-wide instance. Writers only
 * add through atomics and readers only load, so no call order is needed between them.
 */
#include "stats/CStats.h"

namespace vornique::stats {

namespace {
constexpr std::uint64_t Used = 1ULL << 63;

// The low 31 bits of the id go above the 32-bit return code. For example, id 5 with code -1 gives
// 0x80000005FFFFFFFF, which ForEach splits back into 5 and -1.
std::uint64_t KeyOf(std::int32_t tranCodeId, std::int32_t returnCode) {
    return Used | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(tranCodeId) & 0x7fffffffU) << 32) |
           static_cast<std::uint32_t>(returnCode);
}
}  // namespace

void CRequestCounts::Add(std::int32_t tranCodeId, std::int32_t returnCode) {
    const std::uint64_t key = KeyOf(tranCodeId, returnCode);
    // The shift keeps the hash's top 9 bits, which gives a start slot from 0 to 511.
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 55) % Slots;
    for (std::size_t probe = 0; probe < Slots; ++probe, at = (at + 1) % Slots) {
        CSlot& slot = m_slots[at];
        std::uint64_t seen = slot.Key.load(std::memory_order_acquire);
        if (seen == 0) {
            std::uint64_t expected = 0;
            // If another thread won the claim, expected holds that thread's key. When that key
            // equals ours, the count still lands in this slot.
            if (slot.Key.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) seen = key;
            else seen = expected;
        }
        if (seen == key) {
            slot.Count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    m_overflow.fetch_add(1, std::memory_order_relaxed);
}

void CRequestCounts::ForEach(
    const std::function<void(std::int32_t, std::int32_t, std::uint64_t)>& visit) const {
    for (const CSlot& slot : m_slots) {
        const std::uint64_t key = slot.Key.load(std::memory_order_acquire);
        if (key == 0) continue;
        const std::uint64_t count = slot.Count.load(std::memory_order_relaxed);
        // A slot that has been claimed but whose first increment is not yet visible is skipped.
        if (count == 0) continue;
        visit(static_cast<std::int32_t>((key & ~Used) >> 32), static_cast<std::int32_t>(key & 0xffffffffU), count);
    }
}

void CLatencyHistogram::Observe(std::uint32_t ms) {
    for (std::size_t i = 0; i < UpperBoundsMs.size(); ++i) {
        // The first bound at or above ms wins, so 42 ms lands in the 50 bucket. Above 30000 no
        // bucket is bumped, yet the sum and count still are.
        if (ms <= UpperBoundsMs[i]) {
            m_buckets[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    m_sumMs.fetch_add(ms, std::memory_order_relaxed);
    m_count.fetch_add(1, std::memory_order_relaxed);
}

// Returns the first problem found in this order, or an empty string when there is none.
std::string HealthProblem(const CCounters& counters) {
    if (!counters.Accepting.load(std::memory_order_relaxed)) return "client listener not accepting";
    if (!counters.HostThread.Active()) return "host link not running";
    if (counters.HostState.load(std::memory_order_relaxed) == static_cast<int>(HostLinkState::Failing)) {
        return "host link failing: its last send or connect failed";
    }
    return {};
}

std::vector<std::string> HealthNotes(const CCounters& counters) {
    std::vector<std::string> notes;
    if (counters.HostSimulated.load(std::memory_order_relaxed)) {
        notes.emplace_back("host simulated: the stand-in host library answers, no real card is charged");
    }
    return notes;
}

CCounters& Counters() {
    // Only atomics: nothing to tear down, so late counts at exit are harmless.
    static CCounters counters;
    return counters;
}

}  // namespace vornique::stats
