/*
 * Tests CTrafficLog, which takes printf-style entries through Write, queues them and has a writer
 * put them in a per-day file under the log folder, with Flush waiting for the queue to drain and
 * Shutdown draining it and then refusing more. The options inject separate clocks for the entry
 * prefix and for the writer's choice of day file, plus the write call itself, so tests can pin
 * dates and fake disk faults. The tests check the on-disk format, the masking of sensitive text,
 * the alternate file, loss records after failed writes, retention, ordering under concurrent
 * writers, and what shutdown and destruction leave behind.
 */
#include "log/CTrafficLog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "stats/CStats.h"

namespace vornique {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Only a bound against a hung writer; the tests never depend on it being reached.
constexpr Ms FlushBound{60000};
// Written after every entry; EntriesOf splits a file on it.
const std::string Separator = "\r\n----------\r\n";

// Builds a local time, so the [hh:mm:ss] prefix shows these fields whatever the time zone. tm_year
// counts from 1900 and tm_mon from 0, and tm_isdst = -1 lets mktime decide whether daylight saving
// applies.
TimePoint LocalAt(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

std::string ReadAll(const fs::path& path) {
    // Binary mode keeps CR LF exactly as written; a missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Entry texts of a log file, each checked to be followed by its separator.
std::vector<std::string> EntriesOf(const std::string& file) {
    // For example, "a" + Separator + "b" gives {"a"} and a test failure for the unterminated "b".
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < file.size()) {
        const auto end = file.find(Separator, start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text without separator at the end of the file: " << file.substr(start);
            break;
        }
        entries.push_back(file.substr(start, end - start));
        start = end + Separator.size();
    }
    return entries;
}

// 7 December 2026: the day's file is VELTRAX_LOGS/Vornique12072026.log.
const fs::path DayFile = "VELTRAX_LOGS/Vornique12072026.log";
// Used only when the day file cannot be opened.
const fs::path AltFile = "VELTRAX_LOGS/Vornique12072026_ALT.log";

class TrafficLogTest : public test::InTempDir {
protected:
    // Each test starts with an empty log folder; tests that need it missing or blocked change it
    // themselves.
    void SetUp() override { fs::create_directory(LogDirectoryName); }

    // The two clocks are pinned apart: EntryClock sets the entry's time prefix and WriterClock
    // decides which day's file the writer opens.
    static CTrafficLogOptions At(TimePoint entryTime, TimePoint writerTime) {
        CTrafficLogOptions options;
        options.EntryClock = [entryTime] { return entryTime; };
        options.WriterClock = [writerTime] { return writerTime; };
        return options;
    }

    static CTrafficLogOptions Noon() {
        // Every prefix reads [14:05:09], and both clocks fall on 7 December 2026, so entries go to
        // DayFile.
        const auto noon = LocalAt(2026, 12, 7, 14, 5, 9);
        return At(noon, noon);
    }
};

TEST_F(TrafficLogTest, EntriesGetTimePrefixSeparatorAndCrLfLineEnds) {
    CTrafficLog log(Noon());
    // Checks that an entry of 3000 characters comes through whole.
    const std::string longText(3000, 'x');
    ASSERT_TRUE(log.Write("Request %d\nTStream=%s", 45, "Transaction"));
    ASSERT_TRUE(log.Write("<CmdResponse>\r\n%s", "</CmdResponse>\r\n"));
    ASSERT_TRUE(log.Write("%s", longText.c_str()));
    ASSERT_TRUE(log.Flush(FlushBound));

    // Every line feed is stored as CR LF, one after a CR too, as the system's text-mode files do.
    EXPECT_EQ(ReadAll(DayFile), "[14:05:09]Request 45\r\nTStream=Transaction" + Separator +
                                    "[14:05:09]<CmdResponse>\r\r\n</CmdResponse>\r\r\n" + Separator +
                                    "[14:05:09]" + longText + Separator);
    EXPECT_FALSE(fs::exists(AltFile));
}

TEST_F(TrafficLogTest, FileShowsMaskedEntry) {
    CTrafficLog log(Noon());
    // Only the logged output is checked: the bracketed frame argument appears as "[ Encrypted Msg
    // ]", and the account between the two control bytes disappears, leaving "AcctNo=".
    const std::string frame = "\x1C" "100\x02" "A1B2C3\x03"s;
    ASSERT_TRUE(log.Write("[%s] sent to %s", frame.c_str(), "127.0.0.1:51000"));
    ASSERT_TRUE(log.Write("AcctNo=%s;Purchase=5.00", "\x11" "6011000012345678\x12"));
    ASSERT_TRUE(log.Flush(FlushBound));

    EXPECT_EQ(ReadAll(DayFile), "[14:05:09][ Encrypted Msg ] sent to 127.0.0.1:51000" + Separator +
                                    "[14:05:09]AcctNo=;Purchase=5.00" + Separator);
}

TEST_F(TrafficLogTest, EachThreadsEntriesArriveInItsOrderEachWithItsSeparator) {
    constexpr int Threads = 4;
    constexpr int PerThread = 400;
    CTrafficLog log(Noon());
    // Each thread waits until all have started, so the writes of the four threads overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
        writers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < Threads) std::this_thread::yield();
            for (int i = 0; i < PerThread; ++i) EXPECT_TRUE(log.Write("T%d #%d", t, i));
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(log.Flush(FlushBound));

    // The next index expected from each thread. Entries of different threads may interleave, but
    // each thread's own entries must appear in order, whole, and once.
    std::vector<int> next(Threads, 0);
    const auto entries = EntriesOf(ReadAll(DayFile));
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(Threads * PerThread));
    for (const auto& entry : entries) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(entry.c_str(), "[14:05:09]T%d #%d", &t, &i), 2) << entry;
        ASSERT_TRUE(t >= 0 && t < Threads) << entry;
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
    }
}

TEST_F(TrafficLogTest, DayFileFollowsWritersClockPrefixFollowsCallers) {
    // The entry is stamped 23:59:59 on 6 December, but the writer's clock already reads 7
    // December, so the entry lands in the 7 December file with the earlier prefix.
    CTrafficLog log(At(LocalAt(2026, 12, 6, 23, 59, 59), LocalAt(2026, 12, 7, 0, 0, 1)));
    ASSERT_TRUE(log.Write("last of the day"));
    ASSERT_TRUE(log.Flush(FlushBound));

    EXPECT_EQ(ReadAll(DayFile), "[23:59:59]last of the day" + Separator);
    EXPECT_FALSE(fs::exists("VELTRAX_LOGS/Vornique12062026.log"));
}

TEST_F(TrafficLogTest, AltFileTakesEntriesWhenDayFileCannotBeOpened) {
    fs::create_directory(DayFile);  // root ignores permission bits; a directory cannot be opened for writing
    CTrafficLog log(Noon());
    ASSERT_TRUE(log.Write("to the alternate"));
    ASSERT_TRUE(log.Flush(FlushBound));

    EXPECT_EQ(ReadAll(AltFile), "[14:05:09]to the alternate" + Separator);
}

TEST_F(TrafficLogTest, AppendsToExistingFileWithoutTruncating) {
    {
        // The earlier content must stay in front of everything written later.
        std::ofstream(DayFile, std::ios::binary) << "earlier\r\n";
    }
    CTrafficLog log(Noon());
    ASSERT_TRUE(log.Write("one"));
    ASSERT_TRUE(log.Flush(FlushBound));
    ASSERT_TRUE(log.Write("two"));
    ASSERT_TRUE(log.Flush(FlushBound));

    EXPECT_EQ(ReadAll(DayFile), "earlier\r\n[14:05:09]one" + Separator + "[14:05:09]two" + Separator);
}

TEST_F(TrafficLogTest, BatchLostWhenNeitherFileOpensLaterBatchesWrittenAfterTheLossRecord) {
    // A plain file where the folder should be: neither file opens, and the
    // folder cannot be made again either.
    fs::remove(LogDirectoryName);
    std::ofstream(LogDirectoryName) << "in the way";
    CTrafficLog log(Noon());
    EXPECT_TRUE(log.Write("lost"));  // the caller never sees a file error
    ASSERT_TRUE(log.Flush(FlushBound));
    // The writer did not replace the blocking file with a folder.
    EXPECT_FALSE(fs::is_directory(LogDirectoryName));

    fs::remove(LogDirectoryName);
    fs::create_directory(LogDirectoryName);
    ASSERT_TRUE(log.Write("kept"));
    ASSERT_TRUE(log.Flush(FlushBound));
    // The loss record starts with CR LF, gives the count of lost entries and the range of their
    // times, and ends with the system's text for the error. It comes before the first entry that
    // was written once the folder was back.
    EXPECT_EQ(ReadAll(DayFile), "\r\n[14:05:09]Log entries lost: 1 between 12/07/2026 14:05:09 and 12/07/2026 "
                                "14:05:09 - Log write failed: Not a directory" +
                                    Separator + "[14:05:09]kept" + Separator);
}

TEST_F(TrafficLogTest, RetentionRunsWhenSetAndLogsEachRemoval) {
    // Counted back from the writer's day of 7 December 2026: 1 November 2025 is 401 days earlier
    // and 29 November 2026 is 8 days earlier. With CLogRetention{400, 7}, the first file is
    // removed and the second is compressed.
    std::ofstream("VELTRAX_LOGS/Vornique11012025.log") << "401 days before the writer's day";
    std::ofstream("VELTRAX_LOGS/Vornique11292026.log") << "8 days before";
    CTrafficLog log(Noon());
    log.SetRetention(CLogRetention{400, 7});

    std::string file;
    // Retention runs on the writer with no Flush to wait on, so the test polls up to 2000 times at
    // 5 ms each, about 10 s, for the compression line.
    for (int i = 0; i < 2000 && file.find("compressed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        file = ReadAll(DayFile);
    }
    EXPECT_NE(file.find("[14:05:09]Log retention: removed Vornique11012025.log (older than 400 days)" + Separator),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("Log retention: compressed Vornique11292026.log to Vornique11292026.log.gz"),
              std::string::npos)
        << file;
    EXPECT_FALSE(fs::exists("VELTRAX_LOGS/Vornique11012025.log"));
    EXPECT_TRUE(fs::exists("VELTRAX_LOGS/Vornique11292026.log.gz"));
}

TEST_F(TrafficLogTest, AClockThatJumpsAheadWhileRunningRemovesNothingOnLaterDays) {
    std::ofstream("VELTRAX_LOGS/Vornique12062026.log") << "the real yesterday";
    std::ofstream("VELTRAX_LOGS/Vornique12072026.log") << "the real today";
    // The writer's clock, moved by the test as a step of the system clock would.
    auto seconds = std::make_shared<std::atomic<std::int64_t>>(
        std::chrono::system_clock::to_time_t(LocalAt(2026, 12, 7, 14, 5, 9)));
    CTrafficLogOptions options;
    options.EntryClock = options.WriterClock = [seconds] {
        return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds->load()));
    };
    CTrafficLog log(options);
    log.SetRetention(CLogRetention{400, 0});
    // Two flushed writes: the writer's retention pass after the first batch
    // has run once the second batch is written.
    const auto pass = [&log] {
        ASSERT_TRUE(log.Write("entry"));
        ASSERT_TRUE(log.Flush(FlushBound));
        ASSERT_TRUE(log.Write("entry"));
        ASSERT_TRUE(log.Flush(FlushBound));
    };
    pass();
    // After the 500-day step, both files are over 400 days old on the writer's clock, yet they
    // must survive that step and the two single-day steps after it.
    for (const int days : {500, 1, 1}) {
        *seconds += std::int64_t{86400} * days;
        pass();
    }
    EXPECT_TRUE(fs::exists("VELTRAX_LOGS/Vornique12062026.log"));
    EXPECT_TRUE(fs::exists("VELTRAX_LOGS/Vornique12072026.log"));
    EXPECT_NE(test::ReadDailyLogs(".").find("Log retention held: the wall clock jumped ahead by about 500 day(s) while "
                                            "the server ran; nothing removed or compressed until the next start"),
              std::string::npos)
        << test::ReadDailyLogs(".");
}

TEST_F(TrafficLogTest, RemovedFolderIsCreatedAgainAtTheNextWrite) {
    CTrafficLog log(Noon());
    ASSERT_TRUE(log.Write("before"));
    ASSERT_TRUE(log.Flush(FlushBound));
    // The earlier entry goes with the folder, so the recreated file holds only "after".
    fs::remove_all(LogDirectoryName);

    ASSERT_TRUE(log.Write("after"));
    ASSERT_TRUE(log.Flush(FlushBound));
    EXPECT_EQ(ReadAll(DayFile), "[14:05:09]after" + Separator);
}

// A write(2) stand-in: passes writes through until told to fail; a failing
// write first lets `cutAfter` bytes through, as a disk that fills mid-write.
class CFailingDisk {
public:
    // error is the errno that failing calls return; cutAfter bytes are let through by the next
    // call first. Heal restores plain pass-through.
    void Fail(int error, std::size_t cutAfter) {
        std::lock_guard lock(m_mutex);
        m_error = error;
        m_cutAfter = cutAfter;
    }
    void Heal() { Fail(0, 0); }

    // Locked because the log's writer and the test thread both call it. Example: with cutAfter 14,
    // a 44-byte write writes 14 bytes and returns 14, and every later call returns -1 with errno
    // set until Heal.
    long Write(int fd, const char* data, std::size_t size) {
        std::lock_guard lock(m_mutex);
        if (m_error == 0) return ::write(fd, data, size);
        if (m_cutAfter > 0) {
            const std::size_t part = std::min(size, m_cutAfter);
            m_cutAfter = 0;
            return ::write(fd, data, part);
        }
        errno = m_error;
        return -1;
    }

private:
    std::mutex m_mutex;
    int m_error = 0;
    std::size_t m_cutAfter = 0;
};

// Name gives the test-name suffix, Error is the injected errno and Reason is the text expected in
// the loss record and the report.
struct CWriteFaultCase {
    const char* Name;
    int Error;
    const char* Reason;
};

// Lets gtest show a case by its Name instead of its bytes.
void PrintTo(const CWriteFaultCase& fault, std::ostream* out) { *out << fault.Name; }

class LogWriteFaultTest : public TrafficLogTest, public ::testing::WithParamInterface<CWriteFaultCase> {};

TEST_P(LogWriteFaultTest, FailureReportedOnceLostEntriesCountedNextEntryNotGluedToTheCutOne) {
    const auto noon = LocalAt(2026, 12, 7, 14, 5, 9);
    CFailingDisk disk;
    CTrafficLogOptions options = At(noon, noon);
    options.WriteCall = [&disk](int fd, const char* data, std::size_t size) { return disk.Write(fd, data, size); };
    CTrafficLog log(std::move(options));
    std::mutex reportsMutex;
    std::vector<std::string> reports;
    log.SetFailureReporter([&](const std::string& text) {
        std::lock_guard lock(reportsMutex);
        reports.push_back(text);
    });
    // The counters are process-wide and other tests add to them, so only the increase is checked.
    const auto lostBefore = stats::Counters().LogEntriesLost.load();

    ASSERT_TRUE(log.Write("first"));
    ASSERT_TRUE(log.Flush(FlushBound));
    disk.Fail(GetParam().Error, 14);  // "[14:05:09]<QTM" reaches the file, the rest does not
    ASSERT_TRUE(log.Write("<QTMXReturnCode>0</QTMXReturnCode>"));
    ASSERT_TRUE(log.Flush(FlushBound));
    // The cut entry and these two are the three counted as lost.
    ASSERT_TRUE(log.Write("second lost"));
    ASSERT_TRUE(log.Write("third lost"));
    ASSERT_TRUE(log.Flush(FlushBound));
    disk.Heal();
    ASSERT_TRUE(log.Write("back"));
    ASSERT_TRUE(log.Flush(FlushBound));

    const std::string reason = GetParam().Reason;
    // The loss record's leading CR LF puts it on a new line after the "<QTM" fragment instead of
    // joining it.
    EXPECT_EQ(ReadAll(DayFile), "[14:05:09]first" + Separator + "[14:05:09]<QTM" +
                                    "\r\n[14:05:09]Log entries lost: 3 between 12/07/2026 14:05:09 and 12/07/2026 "
                                    "14:05:09 - Log write failed: " +
                                    reason + Separator + "[14:05:09]back" + Separator);
    std::lock_guard lock(reportsMutex);
    // The reporter is called once for the whole outage, not once for each failed write.
    EXPECT_EQ(reports, std::vector<std::string>{"Log write failed: " + reason});
    EXPECT_EQ(stats::Counters().LogEntriesLost.load() - lostBefore, 3u);
}

// The three errno cases; the name lambda turns each Name into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Faults, LogWriteFaultTest,
                         ::testing::Values(CWriteFaultCase{"NoSpace", ENOSPC, "No space left on device"},
                                           CWriteFaultCase{"IoError", EIO, "Input/output error"},
                                           CWriteFaultCase{"ReadOnly", EROFS, "Read-only file system"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TrafficLogTest, EachOutageIsReportedAgain) {
    const auto noon = LocalAt(2026, 12, 7, 14, 5, 9);
    CFailingDisk disk;
    CTrafficLogOptions options = At(noon, noon);
    options.WriteCall = [&disk](int fd, const char* data, std::size_t size) { return disk.Write(fd, data, size); };
    CTrafficLog log(std::move(options));
    std::atomic<int> reports{0};
    log.SetFailureReporter([&](const std::string&) { ++reports; });
    for (int outage = 0; outage < 2; ++outage) {
        disk.Fail(ENOSPC, 0);
        ASSERT_TRUE(log.Write("lost"));
        ASSERT_TRUE(log.Flush(FlushBound));
        ASSERT_TRUE(log.Write("lost too"));
        ASSERT_TRUE(log.Flush(FlushBound));
        disk.Heal();
        ASSERT_TRUE(log.Write("written"));
        ASSERT_TRUE(log.Flush(FlushBound));
    }
    // One report per outage: healing lets the next failure be reported again.
    EXPECT_EQ(reports.load(), 2);
    const auto entries = EntriesOf(ReadAll(DayFile));
    // The file holds the first outage's loss record, "written", the second loss record and
    // "written" again. The loss count starts over for each outage at 2.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1], "[14:05:09]written");
    EXPECT_EQ(entries[2].rfind("\r\n[14:05:09]Log entries lost: 2 between ", 0), 0u) << entries[2];
}

TEST_F(TrafficLogTest, ShutdownWritesWhatWasQueuedThenRefusesAndLeavesFilesAlone) {
    CTrafficLog log(Noon());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(log.Write("queued %d", i));
    // Shutdown returns only after the queue is written: the file is read with no Flush.
    log.Shutdown();

    const std::string written = ReadAll(DayFile);
    EXPECT_EQ(EntriesOf(written).size(), 100u);
    // After shutdown, Write refuses and Flush still succeeds with nothing pending.
    EXPECT_FALSE(log.Write("after shutdown"));
    EXPECT_TRUE(log.Flush(FlushBound));
    log.Shutdown();  // a second call (the exit hook after the exit path) is harmless
    EXPECT_EQ(ReadAll(DayFile), written);
    EXPECT_FALSE(fs::exists(AltFile));
}

// Whatever Write accepted while shutdown raced it must be in the file.
TEST_F(TrafficLogTest, EveryAcceptedEntryIsWrittenWhenShutdownRacesWriters) {
    constexpr int Threads = 4;
    CTrafficLog log(Noon());
    std::atomic<int> accepted{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
        writers.emplace_back([&] {
            while (log.Write("racing")) ++accepted;
        });
    }
    while (accepted.load() < 200) std::this_thread::yield();
    log.Shutdown();
    for (auto& w : writers) w.join();

    // Every Write that returned true was written, and none that returned false was.
    EXPECT_EQ(EntriesOf(ReadAll(DayFile)).size(), static_cast<std::size_t>(accepted.load()));
}

TEST_F(TrafficLogTest, DestructionWritesPendingEntries) {
    {
        CTrafficLog log(Noon());
        // Fifty entries are still queued when the scope ends; the destructor writes them.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(log.Write("pending %d", i));
    }
    EXPECT_EQ(EntriesOf(ReadAll(DayFile)).size(), 50u);
}

TEST_F(TrafficLogTest, BaseDirectoryHoldsTheLogFolder) {
    // The relative BaseDirectory gets its own log folder, and nothing is written to the folder
    // under the working directory.
    fs::create_directories("elsewhere/VELTRAX_LOGS");
    CTrafficLogOptions options = Noon();
    options.BaseDirectory = "elsewhere";
    CTrafficLog log(options);
    ASSERT_TRUE(log.Write("moved"));
    ASSERT_TRUE(log.Flush(FlushBound));

    EXPECT_EQ(ReadAll("elsewhere" / DayFile), "[14:05:09]moved" + Separator);
    EXPECT_FALSE(fs::exists(DayFile));
}

// The process-wide logger, first used by several threads at once, writes under
// the working directory with the real clock.
TEST_F(TrafficLogTest, InstanceWritesTodaysFileUnderWorkingDirectory) {
    constexpr int Threads = 4;
    std::vector<std::thread> callers;
    std::atomic<int> ready{0};
    // All four threads make their first Instance call together, and their four entries must all
    // end up in the log.
    for (int t = 0; t < Threads; ++t) {
        callers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < Threads) std::this_thread::yield();
            EXPECT_TRUE(CTrafficLog::Instance().Write("first use %d", t));
        });
    }
    for (auto& c : callers) c.join();
    ASSERT_TRUE(CTrafficLog::Instance().Flush(FlushBound));

    std::size_t entries = 0;
    for (const auto& file : fs::directory_iterator(LogDirectoryName)) {
        const std::string name = file.path().filename().string();
        // Vornique + MMDDYYYY + .log; a run across midnight may use two files.
        EXPECT_EQ(name.size(), 8u + 8u + 4u) << name;
        EXPECT_EQ(name.rfind("Vornique", 0), 0u) << name;
        entries += EntriesOf(ReadAll(file.path())).size();
    }
    // One entry per thread, counted across however many day files there are.
    EXPECT_EQ(entries, static_cast<std::size_t>(Threads));
}

}  // namespace
}  // namespace vornique
