#pragma once

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/Timing.h"

namespace vornique {

// The folder of the daily log files, under the working directory; start-up
// creates it, the logger never does.
inline constexpr const char* LogDirectoryName = "VELTRAX_LOGS";
// The product name at the start of every log file name.
inline constexpr const char* LogFileStem = "Vornique";

// Settings of a logger other than the process-wide one (tests).
struct CTrafficLogOptions {
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Folder that holds LogDirectoryName; empty means the working directory
    // at the time of each batch.
    std::filesystem::path BaseDirectory;
    // Local time of the caller for the entry's time prefix.
    Clock EntryClock;
    // Local date of the writer, which picks the day's file for a batch.
    Clock WriterClock;
};

// The process-wide traffic log: callers on any thread hand in one formatted
// entry; a writer thread appends queued entries to the day's file in batches.
// Write never waits for the disk and never reports a file error.
class CTrafficLog {
public:
    static CTrafficLog& Instance();

    // A logger of its own, for tests; the process uses Instance().
    explicit CTrafficLog(CTrafficLogOptions options = {});
    // Shuts down and waits for the writer without bound, since it uses this object.
    ~CTrafficLog();
    CTrafficLog(const CTrafficLog&) = delete;
    CTrafficLog& operator=(const CTrafficLog&) = delete;

    // printf-style. False (entry dropped) once the log is shutting down.
    bool Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool WriteV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // Stops accepting entries, lets the writer finish its last pass (bounded).
    void Shutdown();

    // True once every entry accepted before the call has been written or
    // dropped by the writer; false when that took longer than the time-out.
    [[nodiscard]] bool Flush(Ms timeout);

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

}  // namespace vornique
