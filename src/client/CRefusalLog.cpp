/*
 * Each refused address gets one line of its own, up to MaxAddressesNamed addresses. Every other
 * refusal is counted into a window, per address and in total. Tick writes that window as a single
 * summary line once it is due, and Flush writes it at once. WriteSummary then clears the window
 * for the next refusal to reopen.
 */
#include "client/CRefusalLog.h"

#include <algorithm>
#include <vector>

#include "log/CTrafficLog.h"
#include "platform/Timing.h"

namespace vornique {

namespace {

constexpr const char* RefusedLine = "Connection from %s refused: not on the allowed list.";
constexpr const char* SummaryLine = "Connections refused since %s: %llu more not on the allowed list, from %s%zu %s (%s).";
// The summary names the addresses that tried most.
constexpr std::size_t AddressesShown = 3;

std::string ClockText(std::time_t at) {
    std::tm local{};
    localtime_r(&at, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

void CRefusalLog::Refused(const std::string& address, std::int64_t nowMs) {
    // A repeat from an address that was already named falls through to the summary counts, and so
    // does any new address once 1024 have been named.
    if (!m_named.contains(address) && m_named.size() < MaxAddressesNamed) {
        m_named.insert(address);
        (void)m_log.Write(RefusedLine, address.c_str());
        return;
    }
    // The first counted refusal opens the window. Its steady time decides when Tick finds the
    // summary due, and its wall time is the "since" clock in the line.
    if (m_unwritten == 0) {
        m_windowStartMs = nowMs;
        m_windowStartTime = std::time(nullptr);
    }
    ++m_unwritten;
    if (const auto it = m_byAddress.find(address); it != m_byAddress.end()) {
        ++it->second;
    } else if (m_byAddress.size() < MaxAddressesCounted) {
        m_byAddress.emplace(address, 1);
    } else {
        // Once 256 distinct addresses are counted, a new address still raises m_unwritten, but it
        // only sets this flag. The summary then says "more than 256 addresses".
        m_addressesOverflowed = true;
    }
    Tick(nowMs);
}

void CRefusalLog::Tick(std::int64_t nowMs) {
    // With nothing unwritten this does nothing. Otherwise the summary is due once the time since
    // the window opened reaches the period.
    if (m_unwritten == 0 || nowMs - m_windowStartMs < Timings().RefusalSummaryPeriod.count()) return;
    WriteSummary();
}

void CRefusalLog::Flush() {
    if (m_unwritten > 0) WriteSummary();
}

void CRefusalLog::WriteSummary() {
    std::vector<std::pair<std::string, std::uint64_t>> most(m_byAddress.begin(), m_byAddress.end());
    const std::size_t shown = std::min(most.size(), AddressesShown);
    // Puts the three highest counts first, with ties broken by address in ascending order. For
    // example, d:9, a:5, b:5, c:2 gives "d: 9, a: 5, b: 5, ...".
    std::partial_sort(most.begin(), most.begin() + static_cast<std::ptrdiff_t>(shown), most.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second || (a.second == b.second && a.first < b.first); });
    std::string names;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) names += ", ";
        names += most[i].first + ": " + std::to_string(most[i].second);
    }
    if (most.size() > shown || m_addressesOverflowed) names += ", ...";
    const std::size_t addresses = m_byAddress.size();
    (void)m_log.Write(SummaryLine, ClockText(m_windowStartTime).c_str(), static_cast<unsigned long long>(m_unwritten),
                      m_addressesOverflowed ? "more than " : "", addresses, addresses == 1 ? "address" : "addresses",
                      names.c_str());
    // Cleared, so the next counted refusal opens a new window with fresh counts.
    m_unwritten = 0;
    m_byAddress.clear();
    m_addressesOverflowed = false;
}

}  // namespace vornique
