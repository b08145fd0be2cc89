/*
 * Checks the lane configuration code. SplitLaneIds splits a '$'-separated lane id list, and
 * CheckLaneEdit validates one id with its description. CLanesFile reads and writes LanesInfo.dat,
 * where each line holds an id, a separator byte and a description. Each fixture test builds a
 * fresh CLanesFile on the fixture's temporary directory and captures config log entries, so error
 * paths can be matched by exact text. Saves are read back through Load. The failure cases check
 * that the earlier file survives and that nothing else is left in the directory.
 */
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "TestEnv.h"
#include "config/CLanesFile.h"

namespace vornique {
namespace {

// Concatenates text the given number of times; zero or a negative count gives an empty string.
// Builds descriptions with an exact character count from multi-byte sequences.
std::string Repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

namespace fs = std::filesystem;

// The single control byte that divides a lane id from its description on each file line. File
// contents in these tests are built with it.
const std::string Sep(1, '\x1C');

TEST(LaneIdsTest, SplitFollowsTheLaneIdList) {
    struct Case {
        std::string Value;
        std::vector<std::string> Ids;
        std::string Message;
    };
    const std::string badFormat = "Lane Id(s) are not formatted correctly -  they should be 1-8 in length.";
    // A trailing '$' adds no empty id, so "01$02$" gives two ids. An empty id, as in "01$$02" or a
    // lone "$", refuses the whole list, and so does any 9-character id. An empty value gets a
    // message of its own.
    const std::vector<Case> cases = {
        {"0", {"0"}, ""},
        {"01$02$", {"01", "02"}, ""},
        {"01$02", {"01", "02"}, ""},
        {"12345678", {"12345678"}, ""},
        {"01$$02", {}, badFormat},
        {"123456789", {}, badFormat},
        {"A$123456789$B", {}, badFormat},
        {"$", {}, badFormat},
        {"", {}, "No LaneId(s) stored."},
    };
    for (const auto& c : cases) {
        // The vector starts non-empty so each case also proves that SplitLaneIds replaces it: a
        // refusal leaves it empty rather than holding "stale".
        std::vector<std::string> ids{"stale"};
        EXPECT_EQ(SplitLaneIds(c.Value, ids), c.Message) << c.Value;
        EXPECT_EQ(ids, c.Ids) << c.Value;
    }
}

TEST(LaneEditTest, ChecksRunInOrder) {
    struct Case {
        std::string Id;
        std::string Description;
        std::string Message;
    };
    // The order of the cases shows which check wins. An empty id with a 51-character description
    // gets the length message, so the description length is checked before the id. Forty-nine
    // three-byte sequences plus 'x' make 148 bytes, yet still count as 50 characters and pass.
    const std::vector<Case> cases = {
        {"01", std::string(50, 'd'), ""},
        {"01", "", ""},
        {"01", std::string(51, 'd'), "Description is too long (50 chars max)."},
        // Characters, not bytes: 50 two-byte letters pass, 51 do not.
        {"01", Repeat("\xC3\xA9", 50), ""},
        {"01", Repeat("\xC3\xA9", 51), "Description is too long (50 chars max)."},
        {"01", Repeat("\xE2\x82\xAC", 49) + "x", ""},
        {"", std::string(51, 'd'), "Description is too long (50 chars max)."},
        {"", "Front", "Lane IDs must be 1-8 digits."},
        {"123456789", "Front", "Lane IDs must be 1-8 digits."},
        {"12345678", "Front", ""},
        {"01", "two\nlines", "Description may not contain line breaks."},
        {"01", "cr\r", "Description may not contain line breaks."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckLaneEdit(c.Id, c.Description), c.Message) << c.Id << " / " << c.Description;
    }
}

class LanesFileTest : public test::InTempDir {
protected:
    // Path of the lanes file inside the fixture's temporary directory, under the name CLanesFile
    // is expected to use.
    std::string FilePath() const { return (dir.Path() / "LanesInfo.dat").string(); }

    // Builds a default parameter set whose lane id list is ids. If SetValue refuses the text,
    // EXPECT_TRUE records a failure, but the set is still returned.
    static CMerchantParamSet WithLaneIds(const std::string& ids) {
        CMerchantParamSet set;
        EXPECT_TRUE(set.SetValue(ParamLaneIds, ids));
        return set;
    }

    // Declared before lanes, so the capture exists before the CLanesFile is built and is destroyed
    // after it.
    test::CapturedConfigLog log;
    CLanesFile lanes{dir.Path().string()};
};

TEST_F(LanesFileTest, MissingFileIsAnEmptyMap) {
    // The map starts with a stale entry to show that Load clears it even when no file exists,
    // still returns true, and logs nothing.
    CLaneDescriptions map{{"stale", "x"}};
    EXPECT_TRUE(lanes.Load(map));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(LanesFileTest, LoadReadsEveryLineWithASeparator) {
    test::WriteFile(FilePath(), "01" + Sep + "Front\r\n" +   // CR LF
                                    "no separator\r\n" +     // ignored
                                    "\r\n" +                 // blank: reading goes on
                                    "02" + Sep + "Back\n" +  // LF only
                                    "\n" +
                                    "01" + Sep + "Front again\r\n" +  // the later line wins
                                    "03" + Sep + "\r\n" +             // empty description
                                    "04" + Sep + "a" + Sep + "b\r\n" +
                                    "05" + Sep + "no line end");
    CLaneDescriptions map;
    EXPECT_TRUE(lanes.Load(map));
    const CLaneDescriptions expected = {
        {"01", "Front again"}, {"02", "Back"}, {"03", ""}, {"04", "a" + Sep + "b"}, {"05", "no line end"}};
    EXPECT_EQ(map, expected);
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(LanesFileTest, SaveWritesOneCrLfLinePerLane) {
    // The lanes are given out of order but written in id order (01, 02, 03), each as id,
    // separator, description and CR LF, even when the description is empty.
    ASSERT_TRUE(lanes.Save({{"02", "Back"}, {"01", "Front"}, {"03", ""}}));
    EXPECT_EQ(test::ReadFile(FilePath()), "01" + Sep + "Front\r\n02" + Sep + "Back\r\n03" + Sep + "\r\n");

    // A duplicated id loads as one entry holding the later "B", so a load followed by a save drops
    // the duplicate line.
    test::WriteFile(FilePath(), "01" + Sep + "A\r\n01" + Sep + "B\r\n");
    CLaneDescriptions map;
    ASSERT_TRUE(lanes.Load(map));
    ASSERT_TRUE(lanes.Save(map));
    EXPECT_EQ(test::ReadFile(FilePath()), "01" + Sep + "B\r\n");
}

TEST_F(LanesFileTest, SavingOneLaneKeepsEveryOtherLine) {
    // Saving lane 02 rewrites the file with every loaded entry kept: 99, which belongs to no id
    // list, and 01 both survive next to the new 02.
    test::WriteFile(FilePath(), "99" + Sep + "Closed lane\r\n\r\n" + "01" + Sep + "Front\r\n");
    ASSERT_TRUE(lanes.SaveLaneDescription("02", "Back"));
    CLaneDescriptions map;
    ASSERT_TRUE(lanes.Load(map));
    const CLaneDescriptions expected = {{"01", "Front"}, {"02", "Back"}, {"99", "Closed lane"}};
    EXPECT_EQ(map, expected);
}

TEST_F(LanesFileTest, SaveLaneDescriptionRefusesLineBreaks) {
    // A CR or LF in either the id or the description is refused before any file is created.
    EXPECT_FALSE(lanes.SaveLaneDescription("01", "a\r\nb"));
    EXPECT_FALSE(lanes.SaveLaneDescription("0\n1", "a"));
    EXPECT_FALSE(fs::exists(FilePath()));
}

TEST_F(LanesFileTest, FailedSaveKeepsTheOldFileAndLogsTheCause) {
    const std::string before = "01" + Sep + "Front\r\n";
    test::WriteFile(FilePath(), before);
    bool saved = true;
    {
        // The limit ends with this block, so the reads later in the test are unaffected. The save
        // inside the block fails, and the logged cause is EFBIG.
        test::ScopedFileSizeLimit diskFull(4);
        saved = lanes.SaveLaneDescription("02", "Back");
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(test::ReadFile(FilePath()), before);
    EXPECT_EQ(log.Entries(), std::vector<std::string>{"Exception Writing Lanes File " + std::to_string(EFBIG)});
    // Exactly one directory entry means the failed save left no temporary or partial file beside
    // the kept original.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST_F(LanesFileTest, ReadErrorIsLoggedAndNothingIsWrittenOverTheFile) {
    fs::create_directory(FilePath());  // opens, but every read fails
    // Load still returns true and empties the map, but logs the error number. After that,
    // SaveLaneDescription returns false and the directory stays in place.
    CLaneDescriptions map{{"stale", "x"}};
    EXPECT_TRUE(lanes.Load(map));
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(log.Entries(), std::vector<std::string>{"Exception Reading Lanes File " + std::to_string(EISDIR)});

    EXPECT_FALSE(lanes.SaveLaneDescription("01", "Front"));
    EXPECT_TRUE(fs::is_directory(FilePath()));
}

TEST_F(LanesFileTest, FillLaneRowsFollowsTheLaneIdList) {
    // Rows follow the lane id list, not the file. Lane 01 has no stored description and gets an
    // empty one, while 99 is in the file but not in the list and gets no row. A default set's list
    // is "0", which gives one row.
    test::WriteFile(FilePath(), "02" + Sep + "Back\r\n99" + Sep + "Gone\r\n");
    std::vector<CLaneRow> rows;
    EXPECT_EQ(lanes.FillLaneRows(WithLaneIds("01$02$"), rows), "");
    EXPECT_EQ(rows, (std::vector<CLaneRow>{{"01", ""}, {"02", "Back"}}));

    EXPECT_EQ(lanes.FillLaneRows(CMerchantParamSet(), rows), "");
    EXPECT_EQ(rows, (std::vector<CLaneRow>{{"0", ""}}));
}

TEST_F(LanesFileTest, RefusedLaneListLeavesTheRowsAsTheyWere) {
    const std::vector<CLaneRow> shown = {{"01", "Front"}};
    // Each refused list returns SplitLaneIds' format message and leaves the rows exactly as they
    // were before the call.
    for (const std::string ids : {"01$$02", "123456789"}) {
        std::vector<CLaneRow> rows = shown;
        EXPECT_EQ(lanes.FillLaneRows(WithLaneIds(ids), rows),
                  "Lane Id(s) are not formatted correctly -  they should be 1-8 in length.");
        EXPECT_EQ(rows, shown);
    }
}

TEST_F(LanesFileTest, FreeFunctionsUseTheCurrentDirectory) {
    // The free functions take no directory and use LanesInfo.dat in the current directory. Finding
    // the file under dir.Path() relies on the fixture running from that directory.
    ASSERT_TRUE(SaveLaneDescriptions({{"7", "Seven"}}));
    EXPECT_TRUE(fs::exists(dir.Path() / "LanesInfo.dat"));
    CLaneDescriptions map;
    EXPECT_TRUE(LoadLaneDescriptions(map));
    EXPECT_EQ(map, (CLaneDescriptions{{"7", "Seven"}}));
}

}  // namespace
}  // namespace vornique
