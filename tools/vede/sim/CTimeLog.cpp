/*
 * Collects timing records in memory under a mutex and appends them to a text file on Flush. Each
 * record becomes one line: a mark's tag and its time, or "H" followed by a start and an end time.
 */
#include "vede/sim/CTimeLog.h"

#include <cstdio>
#include <memory>

namespace vornique::vede {

CTimeLog::CTimeLog(std::string path) : m_path(std::move(path)) {
    // Reserved up front so that a run does not pay for growing the list.
    m_entries.reserve(1 << 18);
}

void CTimeLog::Mark(EMark mark, std::int64_t at) {
    std::lock_guard lock(m_mutex);
    // Records past MaxEntries are dropped without notice until the next Flush empties the list.
    if (m_entries.size() < MaxEntries) m_entries.push_back({static_cast<char>(mark), at, 0});
}

void CTimeLog::Held(std::int64_t began, std::int64_t finished) {
    std::lock_guard lock(m_mutex);
    if (m_entries.size() < MaxEntries) m_entries.push_back({'H', began, finished});
}

bool CTimeLog::Flush() {
    std::vector<CEntry> entries;
    {
        std::lock_guard lock(m_mutex);
        // The list is taken under the lock and written outside it, so marking can continue during
        // file writes. Entries taken this way are not restored if writing fails.
        entries.swap(m_entries);
        m_entries.reserve(1 << 18);
    }
    if (entries.empty()) return true;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(m_path.c_str(), "a"), std::fclose);
    if (!file) return false;
    bool ok = true;
    for (const CEntry& e : entries) {
        const int n = e.Tag == 'H' ? std::fprintf(file.get(), "H %lld %lld\n", static_cast<long long>(e.First),
                                                  static_cast<long long>(e.Second))
                                   : std::fprintf(file.get(), "%c %lld\n", e.Tag, static_cast<long long>(e.First));
        ok = ok && n > 0;
    }
    return ok && std::fflush(file.get()) == 0;
}

}  // namespace vornique::vede
