#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vornique::vede {

// Moments of each request on the host's side, kept in memory and written out
// when the host side closes, so that a benchmark can tell the host's time per
// request from the gateway's. Off unless a file is named (VEDE_TIMES for the
// library, --times for vede-host-sim); recording is one clock read and an
// append under an uncontended lock.
//
// File lines, nanoseconds of the monotonic clock (the same in every process
// of the machine, so they line up with a load run's window):
//   S t       the library took a request (SendRequest)
//   H t0 t1   the simulated host began and finished a request (delay included)
//   A t       the library calls the answer callback
//   R t       the answer callback returned
class CTimeLog {
public:
    enum class EMark : char { Sent = 'S', Answering = 'A', Returned = 'R' };

    explicit CTimeLog(std::string path);

    [[nodiscard]] static std::int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Mark(EMark mark, std::int64_t at = Now());
    void Held(std::int64_t began, std::int64_t finished);
    // Appends what was recorded to the file and forgets it; false when the file cannot be written.
    bool Flush();

private:
    struct CEntry {
        char Tag;
        std::int64_t First;
        std::int64_t Second;
    };

    // About a minute of the fastest runs; beyond it entries are no longer kept.
    static constexpr std::size_t MaxEntries = 4'000'000;

    std::string m_path;
    std::mutex m_mutex;
    std::vector<CEntry> m_entries;
};

}  // namespace vornique::vede
