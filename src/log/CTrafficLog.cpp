#include "log/CTrafficLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <cstring>

#include "log/LogMasking.h"
#include "log/LogRetention.h"
#include "platform/CEvent.h"
#include "platform/FileIo.h"
#include "platform/ThreadTuning.h"
#include "stats/CStats.h"

namespace vornique {
namespace {

constexpr const char* EntryTimeFormat = "[%H:%M:%S]";
constexpr const char* DayFileFormat = "%s%s%s%02d%02d%04d.log";
constexpr const char* AltFileFormat = "%s%s%s%02d%02d%04d_ALT.log";
constexpr const char* DirectorySeparator = "/";
constexpr std::string_view EntrySeparator = "\n----------\n";
// Bytes collected before one write to the file.
constexpr std::size_t WriteChunk = 64 * 1024;

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

std::tm LocalTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

CUniqueFd OpenForAppend(const std::filesystem::path& path, int& error) {
    CUniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    error = file.Valid() ? 0 : errno;
    return file;
}

long SystemWrite(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may not be in buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? text : "unknown error";
}

std::string DateTimeText(std::chrono::system_clock::time_point when) {
    const std::tm local = LocalTime(when);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local);
    return text;
}

// The files keep the line ends of the system's text-mode files: every line
// feed, also one that already follows a carriage return, is stored as CR LF.
void AppendWithFileLineEnds(std::string& out, std::string_view text) {
    for (;;) {
        const auto lf = text.find('\n');
        if (lf == std::string_view::npos) {
            out.append(text);
            return;
        }
        out.append(text.substr(0, lf));
        out.append("\r\n");
        text.remove_prefix(lf + 1);
    }
}

std::string FileName(const char* format, const std::tm& date) {
    char name[256];
    std::snprintf(name, sizeof name, format, LogDirectoryName, DirectorySeparator, LogFileStem, date.tm_mon + 1,
                  date.tm_mday, date.tm_year + 1900);
    return name;
}

}  // namespace

class CTrafficLog::CImpl {
public:
    explicit CImpl(CTrafficLogOptions options)
        : m_baseDirectory(std::move(options.BaseDirectory)),
          m_entryClock(options.EntryClock ? std::move(options.EntryClock) : SystemNow),
          m_writerClock(options.WriterClock ? std::move(options.WriterClock) : SystemNow),
          m_writeCall(options.WriteCall ? std::move(options.WriteCall) : SystemWrite) {
        try {
            m_writer = std::thread([this] { WriterLoop(); });
        } catch (const std::system_error&) {
            // Without a writer nothing would ever leave the queue: refuse entries.
            m_stopping = true;
            m_stopEvent.Set();
            m_writerEnded.Set();
        }
    }

    ~CImpl() {
        Stop();
        std::lock_guard join(m_joinMutex);
        if (m_writer.joinable()) m_writer.join();
    }

    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;

    bool WriteV(const char* format, va_list args) {
        if (m_stopping.load(std::memory_order_relaxed)) return false;

        std::string entry = FormatEntry(format, args);
        bool first = false;
        {
            std::lock_guard lock(m_mutex);
            // Checked again under the lock: the writer's last pass takes all that
            // was queued before the flag was set, so no accepted entry is lost.
            if (m_stopping.load(std::memory_order_relaxed)) return false;
            first = m_pending.empty();
            m_pending.push_back(std::move(entry));
            ++m_accepted;
        }
        // Only the first entry of a batch wakes the writer: it takes the whole
        // queue once it runs, and whoever queued the first entry sets the event
        // after the later ones are in.
        if (first) m_entryEvent.Set();
        return true;
    }

    void Shutdown() {
        Stop();
        if (!m_writerEnded.Wait(Timings().LogShutdownWait)) return;
        std::lock_guard join(m_joinMutex);
        if (m_writer.joinable()) m_writer.join();
    }

    bool Flush(Ms timeout) {
        std::unique_lock lock(m_mutex);
        const std::uint64_t target = m_accepted;
        return m_settled.wait_for(lock, timeout, [&] { return m_done >= target; });
    }

    void SetFailureReporter(std::function<void(const std::string&)> reporter) {
        std::lock_guard lock(m_reporterMutex);
        m_reporter = std::move(reporter);
    }

    void SetRetention(CLogRetention retention) {
        {
            std::lock_guard lock(m_mutex);
            m_retention = retention;
            m_retentionDue = true;
        }
        m_entryEvent.Set();
    }

private:
    void Stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_stopEvent.Set();
    }

    std::string FormatEntry(const char* format, va_list args) const {
        const std::tm now = LocalTime(m_entryClock());
        char prefix[32];
        const std::size_t prefixLength = std::strftime(prefix, sizeof prefix, EntryTimeFormat, &now);

        // Room for a whole reply document, the longest entry written often.
        char buffer[2048];
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
        va_end(copy);

        std::string entry(prefix, prefixLength);
        if (length <= 0) return entry;
        if (static_cast<std::size_t>(length) < sizeof buffer) {
            entry.append(buffer, static_cast<std::size_t>(length));
            return entry;
        }
        entry.resize(prefixLength + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(entry.data() + prefixLength, static_cast<std::size_t>(length) + 1, format, args);
        entry.resize(prefixLength + static_cast<std::size_t>(length));
        return entry;
    }

    void WriterLoop() {
        NameThisThread("vq-log");
        auto& heartbeat = stats::Counters().LogWriter;
        heartbeat.Start();
        std::vector<std::string> batch;
        for (;;) {
            // Bounded, so that an idle writer still shows it is alive and
            // notices a new day for the retention.
            if (CEvent::WaitAny({&m_entryEvent, &m_stopEvent}, Timings().ProgressBeat) < 0 && !m_stopEvent.IsSet()) {
                heartbeat.Beat();
                ApplyRetentionWhenDue();
                continue;
            }
            heartbeat.Beat();
            const bool stopSeen = m_stopEvent.IsSet();
            // Lets a burst of callers finish queuing, so it goes out as one batch.
            std::this_thread::yield();

            std::uint64_t taken;
            {
                std::lock_guard lock(m_mutex);
                batch.swap(m_pending);
                taken = m_accepted;
            }
            if (!batch.empty()) WriteBatch(batch);
            batch.clear();
            {
                std::lock_guard lock(m_mutex);
                m_done = taken;
            }
            m_settled.notify_all();
            if (stopSeen) break;
            ApplyRetentionWhenDue();
        }
        heartbeat.Stop();
        m_writerEnded.Set();
    }

    // Once when set and then on the first pass of every new day. Its lines
    // are ordinary entries, written with the next batch.
    void ApplyRetentionWhenDue() {
        CLogRetention retention;
        const auto wall = m_writerClock();
        WatchForClockJump(wall);
        const std::tm today = LocalTime(wall);
        const int day = (today.tm_year + 1900) * 1000 + today.tm_yday;
        {
            std::lock_guard lock(m_mutex);
            if (!m_retentionDue && (m_retentionDay == day || m_retentionDay < 0)) return;
            m_retentionDue = false;
            m_retentionDay = day;
            retention = m_retention;
        }
        if (retention.KeepDays <= 0 && retention.CompressDays <= 0) return;
        if (m_clockJumped) return;
        for (const std::string& line :
             ApplyLogRetention(m_baseDirectory / LogDirectoryName, today, retention.KeepDays, retention.CompressDays,
                               LogHeldAtStart, [] { stats::Counters().LogWriter.Beat(); })) {
            (void)Write("%s", line.c_str());
        }
    }

    // The writer's wall clock against the steady clock between two looks: a
    // step ahead while the server runs makes every earlier day's file look
    // older than it is, on this and on later days, so the retention stays
    // off until the next start (which looks at the files again).
    void WatchForClockJump(std::chrono::system_clock::time_point wall) {
        using namespace std::chrono;
        const auto steady = steady_clock::now();
        if (m_lastLookSteady != steady_clock::time_point{}) {
            const auto stepped = duration_cast<milliseconds>((wall - m_lastLookWall) - (steady - m_lastLookSteady));
            if (stepped > ClockJumpTolerance && !m_clockJumped) {
                m_clockJumped = true;
                (void)Write("Log retention held: the wall clock jumped ahead by about %lld day(s) while the server ran; "
                            "nothing removed or compressed until the next start",
                            static_cast<long long>(duration_cast<hours>(stepped).count() + 12) / 24);
            }
        }
        m_lastLookWall = wall;
        m_lastLookSteady = steady;
    }

    bool Write(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        const bool accepted = WriteV(format, args);
        va_end(args);
        return accepted;
    }

    // The day's file, its folder made again when it has gone, else the _ALT file.
    CUniqueFd OpenDayFile(const std::tm& date, int& error) const {
        const auto dayFile = m_baseDirectory / FileName(DayFileFormat, date);
        CUniqueFd file = OpenForAppend(dayFile, error);
        if (!file.Valid() && error == ENOENT) {
            const auto folder = m_baseDirectory / LogDirectoryName;
            if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) file = OpenForAppend(dayFile, error);
        }
        if (file.Valid()) return file;
        const int dayError = error;
        file = OpenForAppend(m_baseDirectory / FileName(AltFileFormat, date), error);
        if (!file.Valid()) error = dayError;
        return file;
    }

    // The entry that opens the first successful write after a failure: on a
    // line of its own, whatever the failed write left at the end of the file.
    std::string LostEntriesText() const {
        const std::tm now = LocalTime(m_writerClock());
        char prefix[32];
        const std::size_t prefixLength = std::strftime(prefix, sizeof prefix, EntryTimeFormat, &now);
        std::string text = "\n" + std::string(prefix, prefixLength) + "Log entries lost: " +
                           std::to_string(m_lostCount) + " between " + DateTimeText(m_lostFirst) + " and " +
                           DateTimeText(m_lostLast) + " - Log write failed: " + m_lostReason;
        std::string out;
        AppendWithFileLineEnds(out, text);
        AppendWithFileLineEnds(out, EntrySeparator);
        return out;
    }

    void EntriesLost(std::size_t count, int error) {
        if (count == 0) return;
        const auto now = m_writerClock();
        if (m_lostCount == 0) m_lostFirst = now;
        m_lostLast = now;
        m_lostCount += count;
        auto& counters = stats::Counters();
        counters.LogEntriesLost.fetch_add(count, std::memory_order_relaxed);
        const std::string reason = ErrorText(error);
        if (m_failing && reason == m_lostReason) return;
        const bool firstReport = !m_failing;
        m_failing = true;
        counters.LogFailing.store(true, std::memory_order_relaxed);
        m_lostReason = reason;
        if (!firstReport) return;
        counters.LogWriteFailures.fetch_add(1, std::memory_order_relaxed);
        // Called under the lock, so that clearing the reporter waits for a
        // call in progress and what it refers to may go right after.
        std::lock_guard lock(m_reporterMutex);
        if (m_reporter) m_reporter("Log write failed: " + reason);
    }

    void WriteBatch(const std::vector<std::string>& batch) {
        const std::tm date = LocalTime(m_writerClock());
        int error = 0;
        CUniqueFd file = OpenDayFile(date, error);
        if (!file.Valid()) {
            EntriesLost(batch.size(), error);
            return;
        }

        std::string out;
        out.reserve(WriteChunk + 4096);
        const bool recovering = m_lostCount > 0;
        if (recovering) out = LostEntriesText();
        std::size_t written = 0;  // entries of the batch known to be in the file
        std::size_t inChunk = 0;
        for (const auto& entry : batch) {
            AppendWithFileLineEnds(out, MaskLogEntry(entry));
            AppendWithFileLineEnds(out, EntrySeparator);
            ++inChunk;
            if (out.size() >= WriteChunk) {
                if (!WriteChunkOut(file.Get(), out, recovering && written == 0)) {
                    EntriesLost(batch.size() - written, errno);
                    return;
                }
                written += inChunk;
                inChunk = 0;
                out.clear();
            }
        }
        if (!out.empty() && !WriteChunkOut(file.Get(), out, recovering && written == 0)) {
            EntriesLost(batch.size() - written, errno);
        }
    }

    // errno holds the reason when false. The chunk that carries the lost
    // entries' record ends the outage once it is in the file.
    bool WriteChunkOut(int fd, std::string_view chunk, bool endsOutage) {
        if (!WriteAll(fd, chunk, m_writeCall)) return false;
        if (endsOutage) {
            m_lostCount = 0;
            m_failing = false;
            stats::Counters().LogFailing.store(false, std::memory_order_relaxed);
            m_lostReason.clear();
        }
        return true;
    }

    const std::filesystem::path m_baseDirectory;
    const CTrafficLogOptions::Clock m_entryClock;
    const CTrafficLogOptions::Clock m_writerClock;
    const decltype(CTrafficLogOptions::WriteCall) m_writeCall;

    // The writer thread's own: the outage being counted.
    std::uint64_t m_lostCount = 0;
    std::chrono::system_clock::time_point m_lostFirst;
    std::chrono::system_clock::time_point m_lostLast;
    std::string m_lostReason;
    bool m_failing = false;

    std::mutex m_reporterMutex;
    std::function<void(const std::string&)> m_reporter;

    std::mutex m_mutex;  // the log lock: pending queue and the counters below
    std::vector<std::string> m_pending;
    std::uint64_t m_accepted = 0;  // entries ever queued
    std::uint64_t m_done = 0;      // entries the writer has written or dropped
    std::condition_variable m_settled;
    std::atomic<bool> m_stopping{false};
    CLogRetention m_retention;
    bool m_retentionDue = false;
    int m_retentionDay = -1;  // -1: never set
    // The writer thread's: its clocks at the last look, and whether the wall
    // clock jumped ahead since it started.
    static constexpr std::chrono::hours ClockJumpTolerance{1};
    std::chrono::system_clock::time_point m_lastLookWall{};
    std::chrono::steady_clock::time_point m_lastLookSteady{};
    bool m_clockJumped = false;

    CEvent m_entryEvent{CEvent::Mode::AutoReset};
    CEvent m_stopEvent{CEvent::Mode::ManualReset};
    CEvent m_writerEnded{CEvent::Mode::ManualReset};
    std::mutex m_joinMutex;
    std::thread m_writer;
};

CTrafficLog::CTrafficLog(CTrafficLogOptions options) : m_impl(std::make_unique<CImpl>(std::move(options))) {}

CTrafficLog::~CTrafficLog() = default;

CTrafficLog& CTrafficLog::Instance() {
    // Never destroyed: objects with static lifetime may still log from their
    // destructors after exit has begun, and Write then only returns false.
    union CForever {
        CForever() : log() {}
        ~CForever() {}
        CTrafficLog log;
    };
    static CForever holder;
    // Exit still gives the writer its last (bounded) pass, so entries written
    // before exit reach the file even when nobody called Shutdown.
    static const bool shutdownAtExit = std::atexit([] { holder.log.Shutdown(); }) == 0;
    (void)shutdownAtExit;
    return holder.log;
}

bool CTrafficLog::Write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool accepted = m_impl->WriteV(format, args);
    va_end(args);
    return accepted;
}

bool CTrafficLog::WriteV(const char* format, va_list args) { return m_impl->WriteV(format, args); }

void CTrafficLog::Shutdown() { m_impl->Shutdown(); }

bool CTrafficLog::Flush(Ms timeout) { return m_impl->Flush(timeout); }

void CTrafficLog::SetFailureReporter(std::function<void(const std::string&)> reporter) {
    m_impl->SetFailureReporter(std::move(reporter));
}

void CTrafficLog::SetRetention(CLogRetention retention) { m_impl->SetRetention(retention); }

}  // namespace vornique
