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

#include "log/LogMasking.h"
#include "platform/CEvent.h"
#include "platform/ThreadTuning.h"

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

class CFileHandle {
public:
    explicit CFileHandle(int fd) : m_fd(fd) {}
    ~CFileHandle() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    CFileHandle(CFileHandle&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CFileHandle& operator=(CFileHandle&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
    [[nodiscard]] int Get() const { return m_fd; }

private:
    int m_fd;
};

CFileHandle OpenForAppend(const std::filesystem::path& path) {
    return CFileHandle(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

[[nodiscard]] bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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
          m_writerClock(options.WriterClock ? std::move(options.WriterClock) : SystemNow) {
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
        std::vector<std::string> batch;
        for (;;) {
            if (CEvent::WaitAny({&m_entryEvent, &m_stopEvent}) < 0) continue;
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
        }
        m_writerEnded.Set();
    }

    void WriteBatch(const std::vector<std::string>& batch) const {
        const std::tm date = LocalTime(m_writerClock());
        CFileHandle file = OpenForAppend(m_baseDirectory / FileName(DayFileFormat, date));
        if (!file.IsOpen()) file = OpenForAppend(m_baseDirectory / FileName(AltFileFormat, date));
        if (!file.IsOpen()) return;

        std::string out;
        out.reserve(WriteChunk + 4096);
        for (const auto& entry : batch) {
            AppendWithFileLineEnds(out, MaskLogEntry(entry));
            AppendWithFileLineEnds(out, EntrySeparator);
            if (out.size() >= WriteChunk) {
                if (!WriteAll(file.Get(), out)) return;
                out.clear();
            }
        }
        (void)WriteAll(file.Get(), out);
    }

    const std::filesystem::path m_baseDirectory;
    const CTrafficLogOptions::Clock m_entryClock;
    const CTrafficLogOptions::Clock m_writerClock;

    std::mutex m_mutex;  // the log lock: pending queue and the counters below
    std::vector<std::string> m_pending;
    std::uint64_t m_accepted = 0;  // entries ever queued
    std::uint64_t m_done = 0;      // entries the writer has written or dropped
    std::condition_variable m_settled;
    std::atomic<bool> m_stopping{false};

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

}  // namespace vornique
