#pragma once

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Timing.h"

namespace vornique {

// The folder of the daily log files, under the working directory; start-up
// creates it, and the writer creates it again when it has gone.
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
    // Stands in for write(2), so that tests can make writes fail (no space,
    // I/O error) without a full disk: bytes written, or -1 with errno set.
    std::function<long(int fd, const char* data, std::size_t size)> WriteCall;
};

// How long daily files are kept; applied by the writer thread when set and
// once a day after.
struct CLogRetention {
    int KeepDays = 0;      // files older than this many days are removed; 0 keeps all
    int CompressDays = 0;  // files older than this are compressed (.log.gz); 0 never
};

// The process-wide traffic log: callers on any thread hand in one formatted
// entry; a writer thread appends queued entries to the day's file in batches.
// Write never waits for the disk. A write that fails (no space, I/O error,
// folder gone or read-only) is reported once through the failure reporter
// ("Log write failed: <reason>"); the entries that could not be written are
// counted, and the first write that succeeds again starts on a new line with
// an entry that says how many were lost, between which times and why.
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

    // Called on the writer thread with "Log write failed: <reason>" when the
    // log starts failing (once per outage). Must not wait for the log.
    void SetFailureReporter(std::function<void(const std::string&)> reporter);

    // Starts applying the retention now (on the writer thread) and once a day.
    void SetRetention(CLogRetention retention);

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

}  // namespace vornique
