/*
 * Exercises the retention pass over a log folder. ParseLogFileName recognizes daily file names and
 * reads their date. ApplyLogRetention(folder, today, removal days, compression days) removes,
 * compresses or keeps each daily file and returns the lines it reports. Each fixture test creates
 * the relative VELTRAX_LOGS folder, fills it through Make and inspects it with Names, reading
 * compressed results back with Gunzip. A fixed Today keeps the day counts in the file names exact.
 */
#include "log/LogRetention.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestEnv.h"

namespace vornique {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than raising an error.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Failures come back as marker strings instead of exceptions, so an unopenable or damaged file
// shows up in the EXPECT_EQ message next to the expected text.
std::string Gunzip(const fs::path& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) return "<cannot open>";
    std::string text;
    char buffer[4096];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    // gzread returns 0 at a clean end and -1 on an error, so only a loop that stopped on 0 counts
    // as a whole read.
    const bool ok = n == 0;
    gzclose(in);
    return ok ? text : "<corrupt>";
}

// Builds a date with every time field zero. tm_year counts from 1900 and tm_mon from 0, so
// Day(2026, 12, 7) holds 126, 11 and 7.
std::tm Day(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return t;
}

// directory_iterator order is unspecified, so the names are sorted to match the expected lists.
// The sort compares bytes, so "Vornique…" comes before "notes.txt".
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class LogRetentionTest : public test::InTempDir {
protected:
    void SetUp() override { fs::create_directory(Folder); }
    void Make(const std::string& name, const std::string& text) {
        // The temporary ofstream is destroyed at the end of the statement, so the file is complete
        // and closed before the code under test runs. Any existing file is replaced.
        std::ofstream(Folder / name, std::ios::binary) << text;
    }
    const fs::path Folder = "VELTRAX_LOGS";
    // File names carry month, day and four-digit year, so against this date Vornique11302026.log
    // (30 November) is exactly seven days old.
    const std::tm Today = Day(2026, 12, 7);
};

TEST(LogFileName, OnlyDailyFileNamesCarryADate) {
    struct {
        const char* Name;
        bool IsLog;
        bool Compressed;
    } cases[] = {
        {"Vornique12072026.log", true, false},     {"Vornique12072026_ALT.log", true, false},
        {"Vornique12072026.log.gz", true, true},   {"Vornique12072026_ALT.log.gz", true, true},
        {"Vornique12072026.log.gz.tmp", false, false}, {"Vornique1207202.log", false, false},
        {"Vornique13072026.log", false, false},    {"Other12072026.log", false, false},
        {"Vornique12072026.txt", false, false},    {"Vornique12x72026.log", false, false},
    };
    // The names show the rules: exactly eight digits forming a real month and day (13 is rejected
    // as a month), the Vornique prefix, an optional _ALT, and .log with an optional .gz. A .gz.tmp
    // leftover is not a log file.
    for (const auto& c : cases) {
        const auto date = ParseLogFileName(c.Name);
        EXPECT_EQ(date.has_value(), c.IsLog) << c.Name;
        if (date) {
            EXPECT_EQ(date->Compressed, c.Compressed) << c.Name;
        }
    }
    // 01312025 reads as month 1, day 31, year 2025, which confirms the MMDDYYYY order.
    const auto date = ParseLogFileName("Vornique01312025.log");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->Year, 2025);
    EXPECT_EQ(date->Month, 1);
    EXPECT_EQ(date->Day, 31);
}

// An age equal to a limit is kept and one day more crosses it. 2 November 2025 is 400 days before
// Today and is only compressed, while 1 November is 401 and is removed; likewise 30 November (7
// days) stays plain and 29 November (8) is compressed.
TEST_F(LogRetentionTest, OldDaysRemovedOlderDaysCompressedRecentKept) {
    Make("Vornique12072026.log", "today");
    Make("Vornique11302026.log", "seven days ago");         // exactly 7: kept as it is
    Make("Vornique11292026.log", "eight days ago");         // compressed
    Make("Vornique11292026_ALT.log", "eight days ago, alt"); // compressed
    Make("Vornique11022025.log", "400 days ago");           // kept (compressed)
    Make("Vornique11012025.log", "401 days ago");           // removed
    Make("Vornique01012024.log.gz", "old and compressed");  // removed
    Make("notes.txt", "not a log file");

    const auto lines = ApplyLogRetention(Folder, Today, 400, 7);

    EXPECT_EQ(Names(Folder), (std::vector<std::string>{"Vornique11022025.log.gz", "Vornique11292026.log.gz",
                                                       "Vornique11292026_ALT.log.gz", "Vornique11302026.log",
                                                       "Vornique12072026.log", "notes.txt"}));
    EXPECT_EQ(Gunzip(Folder / "Vornique11292026.log.gz"), "eight days ago");
    EXPECT_EQ(Gunzip(Folder / "Vornique11292026_ALT.log.gz"), "eight days ago, alt");
    EXPECT_EQ(Gunzip(Folder / "Vornique11022025.log.gz"), "400 days ago");
    // Six lines: two removals and three compressions, one line each, plus the closing summary.
    // notes.txt does not parse, so it gets no line.
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "Log retention: removed 2 daily file(s) older than 400 days");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Log retention: removed Vornique11012025.log (older than 400 days)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Log retention: compressed Vornique11292026.log to Vornique11292026.log.gz"),
              lines.end());
}

// Worked numbers: from 7 December 2026 to 12 January 2028 is 365 + 36 = 401 days, so even the
// newest earlier file is past 400 and the pass holds. At 6 January 2027 the newest earlier file is
// 30 days old, so the pass runs and removes the file that is now 431 days old.
TEST_F(LogRetentionTest, NothingIsDoneWhenEveryEarlierDayIsPastTheCutOff) {
    // The files of a server whose clock now reads far ahead (or that was off
    // that long): today's own file is new, every earlier one looks old.
    struct CCase {
        const char* Way;
        std::tm Today;
        bool Held;
    } cases[] = {
        {"clock 500 days ahead", Day(2028, 4, 20), true},
        {"clock 401 days ahead", Day(2028, 1, 12), true},
        {"clock 30 days ahead: the newest earlier day is within the retention", Day(2027, 1, 6), false},
    };
    for (const auto& c : cases) {
        fs::remove_all(Folder);
        fs::create_directory(Folder);
        Make("Vornique12072026.log", "the real today");
        Make("Vornique12062026.log", "the real yesterday");
        Make("Vornique11012025.log", "401 days before the real today");
        // strftime writes the case's Today in the same MMDDYYYY form, so the folder also holds a
        // file for the shifted today, which must not count as an earlier day.
        char own[32];
        std::strftime(own, sizeof own, "Vornique%m%d%Y.log", &c.Today);
        Make(own, "written after the jump");

        const auto lines = ApplyLogRetention(Folder, c.Today, 400, 7);

        // Held, every file stays as it was; otherwise the old one goes.
        EXPECT_EQ(fs::exists(Folder / "Vornique11012025.log"), c.Held) << c.Way;
        // When held, all four files stay uncompressed, even those far beyond the seven-day
        // compression limit.
        if (c.Held) {
            EXPECT_EQ(Names(Folder), (std::vector<std::string>{own, "Vornique11012025.log", "Vornique12062026.log",
                                                               "Vornique12072026.log"}))
                << c.Way;
        }
        ASSERT_FALSE(lines.empty()) << c.Way;
        // rfind with position 0 can only match at the start, so comparing the result with 0 is a
        // starts-with test.
        EXPECT_EQ(lines[0].rfind("Log retention held: the newest daily file of an earlier day (Vornique12072026.log) is ",
                                 0) == 0,
                  c.Held)
            << c.Way << ": " << lines[0];
        if (c.Held) {
            EXPECT_EQ(lines.size(), 1u) << c.Way;
            EXPECT_NE(lines[0].find("the server was off longer than the retention, or the clock was set ahead"),
                      std::string::npos)
                << lines[0];
        }
    }
}

// A zero removal limit keeps the file from 2000 despite its age. A zero compression limit also
// turns compression off, so (0, 0) changes nothing and reports nothing, while (0, 7) compresses
// the file and reports it in one line.
TEST_F(LogRetentionTest, ZeroKeepsEverythingAndNeverCompresses) {
    Make("Vornique01012000.log", "very old");
    EXPECT_TRUE(ApplyLogRetention(Folder, Today, 0, 0).empty());
    EXPECT_EQ(Names(Folder), std::vector<std::string>{"Vornique01012000.log"});
    EXPECT_TRUE(ApplyLogRetention(Folder, Today, 0, 7).size() == 1);
    EXPECT_EQ(Names(Folder), std::vector<std::string>{"Vornique01012000.log.gz"});
}

TEST_F(LogRetentionTest, CrashBetweenCompressAndRemoveLosesNothing) {
    // A crash after the rename: both forms exist. One during the compression:
    // a cut temporary file beside the original.
    const std::string text(100000, 'e');
    Make("Vornique11012026.log", text);
    Make("Vornique11012026.log.gz", "cut");
    Make("Vornique11022026.log", "second");
    Make("Vornique11022026.log.gz.tmp", "cut");

    (void)ApplyLogRetention(Folder, Today, 400, 7);

    EXPECT_EQ(Names(Folder), (std::vector<std::string>{"Vornique11012026.log.gz", "Vornique11022026.log.gz"}));
    EXPECT_EQ(Gunzip(Folder / "Vornique11012026.log.gz"), text);
    EXPECT_EQ(Gunzip(Folder / "Vornique11022026.log.gz"), "second");
}

// The pass reports exactly one line, the fixed prefix followed by the reason, and the original
// file keeps its bytes.
TEST_F(LogRetentionTest, FailedCompressionKeepsTheOriginal) {
    Make("Vornique11012026.log", "keep me");
    fs::create_directory(Folder / "Vornique11012026.log.gz");  // the rename over a folder fails
    const auto lines = ApplyLogRetention(Folder, Today, 400, 7);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Log retention: could not compress Vornique11012026.log: ", 0), 0u) << lines[0];
    EXPECT_EQ(ReadAll(Folder / "Vornique11012026.log"), "keep me");
}

}  // namespace
}  // namespace vornique
