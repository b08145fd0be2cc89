/*
 * Checks the merchant parameter set and the type rules of its parameters. CParamType takes a type
 * code and a length range and decides validity, whether lengths are enforced, and a blank value.
 * SplitFields cuts a record into numbered fields. CMerchantParamSet holds a version and eleven
 * typed values indexed 0-10; it converts to and from a ';'-closed record and produces a dump for
 * logging. Type descriptors are taken from a default set, so the checks follow the same rules the
 * set applies.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/CMerchantParamStore.h"

namespace vornique {
namespace {

// Returns the type of parameter index from one default set built on first use. at throws
// std::out_of_range for an index the set lacks.
const CParamType& TypeOf(int index) {
    static const CMerchantParamSet defaults;
    return defaults.Params().at(index).Type;
}

// Copy of a type with only the length check turned off, to show that the character rule still
// applies on its own.
CParamType WithoutLengthRule(CParamType type) {
    type.EnforceLengths = false;
    return type;
}

struct ValidationCase {
    const char* Label;
    CParamType Type;
    std::string Text;
    bool Accepted;
};

TEST(ParamTypeTest, IsValidValueFollowsTypeCodeAndLengths) {
    const CParamType numParms = TypeOf(ParamNumParms);         // NS1 1..2
    const CParamType bin = TypeOf(ParamAssignedBin);            // NS1 6..6
    const CParamType terminal = TypeOf(ParamMerchantTerminalId);  // NS1 1..16
    const CParamType yesNo = TypeOf(ParamUsePassword);          // YN1
    const CParamType laneSpecial = TypeOf(ParamLaneSpecial);    // AN1 2..6
    const CParamType password = TypeOf(ParamPassword);          // AN2 0..12
    const CParamType laneIds = TypeOf(ParamLaneIds);            // AN2 1..300

    // NS1 accepts ASCII digits only, YN1 only an upper-case Y or N, and AN1 ASCII letters and
    // digits. AN2 accepts bytes from blank through 0x7F, so ';' passes while tab, 0x1F and bytes
    // from 0x80 up fail. When enforced, lengths run MinLength..MaxLength bytes. A default-built
    // descriptor or an unknown code refuses everything.
    const std::vector<ValidationCase> cases = {
        {"NS1 empty below min", numParms, "", false},
        {"NS1 letter", numParms, "1a", false},
        {"NS1 one digit", numParms, "1", true},
        {"NS1 at max", numParms, "99", true},
        {"NS1 above max", numParms, "100", false},
        {"NS1 sign", numParms, "-1", false},
        {"NS1 blank", numParms, " 1", false},
        {"BIN six digits", bin, "123456", true},
        {"BIN five digits", bin, "12345", false},
        {"BIN seven digits", bin, "1234567", false},
        {"BIN with letter", bin, "12345a", false},
        {"terminal 16 digits", terminal, std::string(16, '9'), true},
        {"terminal 17 digits", terminal, std::string(17, '9'), false},
        {"NS1 no length rule accepts empty", WithoutLengthRule(bin), "", true},
        {"NS1 no length rule accepts long", WithoutLengthRule(bin), std::string(40, '1'), true},
        {"NS1 no length rule still digits", WithoutLengthRule(bin), "12a", false},
        {"YN1 Y", yesNo, "Y", true},
        {"YN1 N", yesNo, "N", true},
        {"YN1 lower y", yesNo, "y", false},
        {"YN1 word", yesNo, "Yes", false},
        {"YN1 empty", yesNo, "", false},
        {"AN1 letters and digits", laneSpecial, "AB12", true},
        {"AN1 lower case", laneSpecial, "ab", true},
        {"AN1 hyphen", laneSpecial, "A-1", false},
        {"AN1 blank", laneSpecial, "A B", false},
        {"AN1 below min", laneSpecial, "A", false},
        {"AN1 above max", laneSpecial, "ABCDEFG", false},
        {"AN1 non-ASCII letter", laneSpecial, "\xC3\xA9x", false},
        {"AN2 blank and semicolon", password, "a b;c", true},
        {"AN2 empty with min 0", password, "", true},
        {"AN2 tab", password, "a\tb", false},
        {"AN2 byte E9", password, "caf\xE9", false},
        {"AN2 byte 80", password, "\x80", false},
        {"AN2 unit separator", password, "\x1F", false},
        {"AN2 DEL is in range", password, "\x7F", true},
        {"AN2 at max", password, std::string(12, '~'), true},
        {"AN2 above max", password, std::string(13, 'x'), false},
        {"AN2 empty below min 1", laneIds, "", false},
        {"AN2 300", laneIds, std::string(300, '1'), true},
        {"AN2 301", laneIds, std::string(301, '1'), false},
        {"unfilled descriptor", CParamType(), "", false},
        {"unfilled descriptor text", CParamType(), "x", false},
        {"unknown type code", CParamType("XYZ", 0, 5), "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Type.IsValidValue(c.Text), c.Accepted) << c.Label;
    }
}

TEST(ParamTypeTest, EnforceLengthsAndBlankValueDeriveFromTypeCode) {
    struct Case {
        CParamType Type;
        bool Enforced;
        std::string Blank;
    };
    // EnforceLengths is on for NS1, AN1 and AN2 and off for YN1 and unknown codes. Blank values
    // are zeros for the numeric and AN1 cases ("000000" for NS1 6..6, "0" for NS1 0..4, "00" for
    // AN1 2..6), "" or "0" for AN2 with minimum 0 or 1, and "N" for YN1.
    const std::vector<Case> cases = {
        {CParamType("NS1", 6, 6), true, "000000"},
        {CParamType("NS1", 0, 4), true, "0"},
        {CParamType("AN1", 2, 6), true, "00"},
        {CParamType("AN2", 0, 12), true, ""},
        {CParamType("AN2", 1, 300), true, "0"},
        {CParamType("YN1", 0, 0), false, "N"},
        {CParamType("XYZ", 3, 3), false, ""},
        {CParamType(), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type.TypeCode() + " " + std::to_string(c.Type.MinLength));
        EXPECT_EQ(c.Type.EnforceLengths, c.Enforced);
        EXPECT_EQ(c.Type.BlankValue(), c.Blank);
    }
    // A blank value fits only its own descriptor: whatever NS1 0..0 gives as its blank fails the
    // six-digit rule.
    EXPECT_FALSE(CParamType("NS1", 6, 6).IsValidValue(CParamType("NS1", 0, 0).BlankValue()));
}

TEST(SplitFieldsTest, EveryDelimiterClosesAFieldAndTheTailCountsWhenNotEmpty) {
    using Fields = std::map<int, std::string>;
    struct Case {
        std::string Text;
        bool Result;
        Fields Expected;
    };
    // Fields are numbered from 1. Every ';' closes a field, even an empty one, and text after the
    // last ';' adds a field only if it is not empty. Empty input returns false.
    const std::vector<Case> cases = {
        {"", false, {}},
        {"a", true, {{1, "a"}}},
        {"a;", true, {{1, "a"}}},
        {";", true, {{1, ""}}},
        {";a", true, {{1, ""}, {2, "a"}}},
        {"a;;b", true, {{1, "a"}, {2, ""}, {3, "b"}}},
        {"a;b;", true, {{1, "a"}, {2, "b"}}},
    };
    for (const auto& c : cases) {
        // A stale entry at key 7 shows that SplitFields clears the map before filling it.
        Fields fields{{7, "stale"}};
        EXPECT_EQ(SplitFields(c.Text, ';', fields), c.Result) << c.Text;
        EXPECT_EQ(fields, c.Expected) << c.Text;
    }
}

TEST(ParamSetTest, DefaultsGiveTheDefaultRecordAndEachPassesItsOwnRule) {
    const CMerchantParamSet set;
    // Version 1 comes first, then the eleven values, each closed by ';'. The empty field between
    // two N's is the password.
    EXPECT_EQ(set.ToText(), "1;10;000000;0;0;N;;N;N;1;00;0;");
    EXPECT_EQ(set.Version(), "1");
    ASSERT_EQ(set.Params().size(), 11u);
    for (const auto& [index, param] : set.Params()) {
        EXPECT_TRUE(param.Type.IsValidValue(param.Value)) << index;
    }

    CMerchantParamSet parsed;
    // A non-default BIN set beforehand proves that FromText overwrote it.
    ASSERT_TRUE(parsed.SetValue(ParamAssignedBin, "654321"));
    EXPECT_TRUE(parsed.FromText(set.ToText()));
    EXPECT_TRUE(parsed.IsSameSet(set));
}

TEST(ParamSetTest, RecordRoundTripKeepsEveryValue) {
    CMerchantParamSet set;
    // One legal value per index. The password holds a blank and punctuation, and the lane ids a
    // hyphen, all of which AN2 allows.
    const std::map<int, std::string> values = {
        {ParamNumParms, "10"},          {ParamAssignedBin, "601234"}, {ParamMerchantTerminalId, "1234567890123456"},
        {ParamMerchantCategory, "42"},  {ParamUsePassword, "Y"},      {ParamPassword, "p w~!@#$%^&*"},
        {ParamDoNotConnect, "Y"},       {ParamGoToTray, "Y"},         {ParamNumberOfLanes, "12"},
        {ParamLaneSpecial, "Ab12Cd"},   {ParamLaneIds, "01$02$LANE-3$"},
    };
    for (const auto& [index, value] : values) ASSERT_TRUE(set.SetValue(index, value)) << index;

    CMerchantParamSet parsed;
    ASSERT_TRUE(parsed.FromText(set.ToText()));
    EXPECT_TRUE(parsed.IsSameSet(set));
    for (const auto& [index, value] : values) EXPECT_EQ(parsed.GetValue(index), value) << index;
}

TEST(ParamSetTest, FromTextSkipsRefusedFieldsAndKeepsTheirDefaults) {
    CMerchantParamSet set;
    // Each field is checked on its own. The five-digit BIN is refused, so index 1 keeps "000000",
    // while the rest are taken, including "L1,L2", since AN2 allows commas. FromText still returns
    // true.
    ASSERT_TRUE(set.FromText("1;10;12345;5;1;Y;;N;Y;3;AB;L1,L2;"));
    EXPECT_EQ(set.GetValue(ParamAssignedBin), "000000");
    EXPECT_EQ(set.GetValue(ParamMerchantTerminalId), "5");
    EXPECT_EQ(set.GetValue(ParamUsePassword), "Y");
    EXPECT_EQ(set.GetValue(ParamPassword), "");
    EXPECT_EQ(set.GetValue(ParamGoToTray), "Y");
    EXPECT_EQ(set.GetValue(ParamLaneSpecial), "AB");
    EXPECT_EQ(set.GetValue(ParamLaneIds), "L1,L2");
}

TEST(ParamSetTest, OtherVersionIsRefusedAndLeavesTheDefaults) {
    CMerchantParamSet set;
    ASSERT_TRUE(set.SetValue(ParamAssignedBin, "111111"));
    // Another version makes FromText return false and reset the set to defaults rather than leave
    // it as it was, so the BIN set before the call is gone.
    EXPECT_FALSE(set.FromText("2;10;123456;5;1;Y;pw;N;Y;3;AB;L1;"));
    EXPECT_TRUE(set.IsSameSet(CMerchantParamSet()));
}

TEST(ParamSetTest, ShortRecordSetsWhatItHolds) {
    CMerchantParamSet set;
    // The record holds only NUMPARMS and BIN, yet FromText returns true and every other index
    // keeps its default.
    ASSERT_TRUE(set.FromText("1;10;123456"));
    CMerchantParamSet expected;
    ASSERT_TRUE(expected.SetValue(ParamAssignedBin, "123456"));
    EXPECT_TRUE(set.IsSameSet(expected));
}

TEST(ParamSetTest, FromTextOfAnyTextLeavesACompleteValidSet) {
    // The last input keeps an embedded NUL because the explicit length of 18 covers the NUL and
    // the ";0;N;" after it.
    const std::vector<std::string> inputs = {
        "",
        "no delimiter",
        ";;;;;;;;;;;;;;;;;;;;",
        std::string(10000, 'x'),
        std::string(10000, ';'),
        "1" + std::string(10000, ';'),
        "1;" + std::string(10000, '9') + ";",
        "1;\xFF\xFE;\xC3\xA9;\x80;\x01\x02;",
        std::string("1;10;123456;\0;0;N;", 18),
    };
    for (const auto& input : inputs) {
        CMerchantParamSet set;
        (void)set.FromText(input);
        EXPECT_EQ(set.Version(), "1");
        ASSERT_EQ(set.Params().size(), 11u);
        for (const auto& [index, param] : set.Params()) {
            EXPECT_TRUE(param.Type.IsValidValue(param.Value)) << "index " << index << " of input size " << input.size();
        }
    }
}

TEST(ParamSetTest, MissingIndexReadsEmptyAndANewIndexRefusesEveryValue) {
    CMerchantParamSet set;
    // Reading a missing index gives an empty string. SetValue on index 11 returns false but still
    // adds an entry: Params() grows to 12 and the set no longer matches a default one, though
    // ToText stays the default record.
    EXPECT_EQ(set.GetValue(11), "");
    EXPECT_EQ(set.GetValue(-1), "");
    EXPECT_FALSE(set.SetValue(11, ""));
    EXPECT_FALSE(set.SetValue(11, "x"));
    EXPECT_EQ(set.Params().size(), 12u);
    EXPECT_FALSE(set.IsSameSet(CMerchantParamSet()));
    EXPECT_EQ(set.ToText(), CMerchantParamSet().ToText());
}

TEST(ParamSetTest, IsSameSetComparesValues) {
    CMerchantParamSet a;
    CMerchantParamSet b;
    EXPECT_TRUE(a.IsSameSet(b));
    ASSERT_TRUE(b.SetValue(ParamGoToTray, "Y"));
    EXPECT_FALSE(a.IsSameSet(b));
    EXPECT_FALSE(b.IsSameSet(a));
    ASSERT_TRUE(a.SetValue(ParamGoToTray, "Y"));
    EXPECT_TRUE(a.IsSameSet(b));
}

// Splits text at each LF. A final LF adds no empty last line, a tail without an LF becomes a line,
// and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(ParamSetTest, DumpOfDefaultsHasThirteenLines) {
    // The dump is a heading, a Ver line, and one line per parameter shaped "No.index
    // NAME.code.min.max.value": 2 + 11 = 13 lines, each closed by LF.
    const std::string dump = CMerchantParamSet().DumpText();
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(dump.back(), '\n');
    const auto lines = Lines(dump);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "Param Settings:");
    EXPECT_EQ(lines[1], "Ver=1");
    EXPECT_EQ(lines[2], "No.0 NUMPARMS.NS1.1.2.10");
    EXPECT_EQ(lines[7], "No.5 ZELT CLIENT/SERVER PASSWORD.AN2.0.12.");
    EXPECT_EQ(lines[12], "No.10 LANE IDS.AN2.1.300.0");
}

TEST(ParamSetTest, DumpMasksThePasswordWithoutGivingAwayItsLength) {
    // Whether the password has 1, 7 or 12 characters, the dump shows eight asterisks, so neither
    // the text nor its length can be read from it.
    for (const std::string password : {"Q", "hunter2", "twelve chars"}) {
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamPassword, password));
        const std::string dump = set.DumpText();
        EXPECT_EQ(dump.find(password), std::string::npos) << password;
        EXPECT_EQ(Lines(dump)[7], "No.5 ZELT CLIENT/SERVER PASSWORD.AN2.0.12.********") << password;
    }
}

TEST(ParamSetTest, LongestValidRecordFitsTheLimit) {
    CMerchantParamSet set;
    const CMerchantParamSet defaults;
    // Each parameter gets its longest accepted value, Y for YN1 and MaxLength nines otherwise,
    // which every code in the defaults accepts. Together they form the longest record the rules
    // allow.
    for (const auto& [index, param] : defaults.Params()) {
        const char fill = param.Type.TypeCode() == "YN1" ? 'Y' : '9';
        const auto length = static_cast<std::size_t>(param.Type.TypeCode() == "YN1" ? 1 : param.Type.MaxLength);
        ASSERT_TRUE(set.SetValue(index, std::string(length, fill))) << index;
    }
    const std::string record = set.ToText();
    EXPECT_LE(record.size(), MaxRecordLength);
    EXPECT_TRUE(CheckRecordLength(record, nullptr));
}

TEST(ParamSetTest, RecordLengthLimitIs500) {
    CParamError error;
    // 500 bytes pass with error number 0; 501 fail with 10002 and the overflow text. The error
    // argument may also be nullptr, as the test above passes.
    EXPECT_TRUE(CheckRecordLength(std::string(500, 'x'), &error));
    EXPECT_EQ(error.Number, 0);
    EXPECT_FALSE(CheckRecordLength(std::string(501, 'x'), &error));
    EXPECT_EQ(error.Number, 10002);
    EXPECT_EQ(error.Text, "Param Settings would overflow");
}

}  // namespace
}  // namespace vornique
