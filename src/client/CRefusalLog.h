#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vornique {

class CTrafficLog;

// The log's account of connections refused for the allowed list. Each
// refusal is counted in the process's counters; the log gets the first one
// from each address in a line of its own and the rest as a summary, written
// at most once per `CTimings::RefusalSummaryPeriod`, so that a flood of
// connections cannot fill the disk. One thread (the accept thread) uses it.
class CRefusalLog {
public:
    explicit CRefusalLog(CTrafficLog& log) : m_log(log) {}
    CRefusalLog(const CRefusalLog&) = delete;
    CRefusalLog& operator=(const CRefusalLog&) = delete;

    // One connection from `address` refused, at `nowMs` on the steady clock.
    void Refused(const std::string& address, std::int64_t nowMs);
    // Writes the summary once it is due; called on the thread's idle passes,
    // so that the last refusals of a flood are not left unwritten.
    void Tick(std::int64_t nowMs);
    // Writes the summary of what is still unwritten at once (the listener stops).
    void Flush();

    // Addresses that get a line of their own; later ones only count in the summary.
    static constexpr std::size_t MaxAddressesNamed = 1024;
    // Addresses told apart in one summary.
    static constexpr std::size_t MaxAddressesCounted = 256;

private:
    void WriteSummary();

    CTrafficLog& m_log;
    std::unordered_set<std::string> m_named;
    // Refusals since the last summary that had no line of their own.
    std::uint64_t m_unwritten = 0;
    std::unordered_map<std::string, std::uint64_t> m_byAddress;
    bool m_addressesOverflowed = false;
    std::int64_t m_windowStartMs = 0;     // steady clock: the first unwritten refusal
    std::time_t m_windowStartTime = 0;    // the same moment on the wall clock, for the line
};

}  // namespace vornique
