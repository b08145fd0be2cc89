#include "stats/CStats.h"

namespace vornique::stats {

namespace {
constexpr std::uint64_t Used = 1ULL << 63;

std::uint64_t KeyOf(std::int32_t tranCodeId, std::int32_t returnCode) {
    return Used | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(tranCodeId) & 0x7fffffffU) << 32) |
           static_cast<std::uint32_t>(returnCode);
}
}  // namespace

void CRequestCounts::Add(std::int32_t tranCodeId, std::int32_t returnCode) {
    const std::uint64_t key = KeyOf(tranCodeId, returnCode);
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 55) % Slots;
    for (std::size_t probe = 0; probe < Slots; ++probe, at = (at + 1) % Slots) {
        CSlot& slot = m_slots[at];
        std::uint64_t seen = slot.Key.load(std::memory_order_acquire);
        if (seen == 0) {
            std::uint64_t expected = 0;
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
        if (count == 0) continue;
        visit(static_cast<std::int32_t>((key & ~Used) >> 32), static_cast<std::int32_t>(key & 0xffffffffU), count);
    }
}

void CLatencyHistogram::Observe(std::uint32_t ms) {
    for (std::size_t i = 0; i < UpperBoundsMs.size(); ++i) {
        if (ms <= UpperBoundsMs[i]) {
            m_buckets[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    m_sumMs.fetch_add(ms, std::memory_order_relaxed);
    m_count.fetch_add(1, std::memory_order_relaxed);
}

void CLastHourCount::Add(std::int64_t nowMs) {
    const std::int64_t minute = nowMs / SlotMs;
    CSlot& slot = m_slots[static_cast<std::size_t>(minute) % Slots];
    std::int64_t seen = slot.Minute.load(std::memory_order_acquire);
    // The slot's minute is an hour old: whoever swaps it in starts it at zero.
    // A count that lands between the swap and the reset is lost; they are rare.
    if (seen != minute && slot.Minute.compare_exchange_strong(seen, minute, std::memory_order_acq_rel)) {
        slot.Count.store(0, std::memory_order_relaxed);
    }
    slot.Count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t CLastHourCount::Count(std::int64_t nowMs) const {
    const std::int64_t minute = nowMs / SlotMs;
    std::uint64_t total = 0;
    for (const CSlot& slot : m_slots) {
        const std::int64_t at = slot.Minute.load(std::memory_order_acquire);
        if (at >= 0 && at > minute - static_cast<std::int64_t>(Slots) && at <= minute) {
            total += slot.Count.load(std::memory_order_relaxed);
        }
    }
    return total;
}

std::int32_t ResponseCodeKey(const std::string& code) {
    const auto at = [&](std::size_t i) { return i < code.size() ? static_cast<unsigned char>(code[i]) : 0U; };
    return static_cast<std::int32_t>((at(0) << 8) | at(1));
}

std::string ResponseCodeText(std::int32_t key) {
    std::string text;
    for (const int shift : {8, 0}) {
        const char c = static_cast<char>((key >> shift) & 0xff);
        if (c != 0) text += c;
    }
    return text;
}

CCounters& Counters() {
    // Only atomics: nothing to tear down, so late counts at exit are harmless.
    static CCounters counters;
    return counters;
}

}  // namespace vornique::stats
