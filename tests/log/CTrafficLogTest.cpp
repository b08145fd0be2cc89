#include "log/CTrafficLog.h"

#include <gtest/gtest.h>

#include <atomic>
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

namespace vornique {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Only a bound against a hung writer; the tests never depend on it being reached.
constexpr Ms FlushBound{60000};
const std::string Separator = "\r\n----------\r\n";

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
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Entry texts of a log file, each checked to be followed by its separator.
std::vector<std::string> EntriesOf(const std::string& file) {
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
const fs::path AltFile = "VELTRAX_LOGS/Vornique12072026_ALT.log";

class TrafficLogTest : public test::InTempDir {
protected:
    void SetUp() override { fs::create_directory(LogDirectoryName); }

    static CTrafficLogOptions At(TimePoint entryTime, TimePoint writerTime) {
        CTrafficLogOptions options;
        options.EntryClock = [entryTime] { return entryTime; };
        options.WriterClock = [writerTime] { return writerTime; };
        return options;
    }

    static CTrafficLogOptions Noon() {
        const auto noon = LocalAt(2026, 12, 7, 14, 5, 9);
        return At(noon, noon);
    }
};

TEST_F(TrafficLogTest, EntriesGetTimePrefixSeparatorAndCrLfLineEnds) {
    CTrafficLog log(Noon());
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
        std::ofstream(DayFile, std::ios::binary) << "earlier\r\n";
    }
    CTrafficLog log(Noon());
    ASSERT_TRUE(log.Write("one"));
    ASSERT_TRUE(log.Flush(FlushBound));
    ASSERT_TRUE(log.Write("two"));
    ASSERT_TRUE(log.Flush(FlushBound));

    EXPECT_EQ(ReadAll(DayFile), "earlier\r\n[14:05:09]one" + Separator + "[14:05:09]two" + Separator);
}

TEST_F(TrafficLogTest, BatchLostWhenNeitherFileOpensLaterBatchesWritten) {
    fs::remove(LogDirectoryName);
    CTrafficLog log(Noon());
    EXPECT_TRUE(log.Write("lost"));  // the caller never sees a file error
    ASSERT_TRUE(log.Flush(FlushBound));
    EXPECT_FALSE(fs::exists(LogDirectoryName));

    fs::create_directory(LogDirectoryName);
    ASSERT_TRUE(log.Write("kept"));
    ASSERT_TRUE(log.Flush(FlushBound));
    EXPECT_EQ(ReadAll(DayFile), "[14:05:09]kept" + Separator);
}

TEST_F(TrafficLogTest, ShutdownWritesWhatWasQueuedThenRefusesAndLeavesFilesAlone) {
    CTrafficLog log(Noon());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(log.Write("queued %d", i));
    log.Shutdown();

    const std::string written = ReadAll(DayFile);
    EXPECT_EQ(EntriesOf(written).size(), 100u);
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

    EXPECT_EQ(EntriesOf(ReadAll(DayFile)).size(), static_cast<std::size_t>(accepted.load()));
}

TEST_F(TrafficLogTest, DestructionWritesPendingEntries) {
    {
        CTrafficLog log(Noon());
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(log.Write("pending %d", i));
    }
    EXPECT_EQ(EntriesOf(ReadAll(DayFile)).size(), 50u);
}

TEST_F(TrafficLogTest, BaseDirectoryHoldsTheLogFolder) {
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
    EXPECT_EQ(entries, static_cast<std::size_t>(Threads));
}

}  // namespace
}  // namespace vornique
