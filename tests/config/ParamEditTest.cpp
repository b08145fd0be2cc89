/*
 * Checks the editing layer over a merchant parameter set. ApplyParamValue sets one value by index;
 * on refusal it fills a message naming the parameter, its index and the rule it broke.
 * ImportRecordText parses a whole ';'-closed record and either takes it complete or reports every
 * refusal. Whenever either function refuses, the set must stay equal to a fresh default set.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/CParamEdit.h"

namespace vornique {
namespace {

TEST(ParamEditTest, ApplyParamValueNamesTheParameterAndItsRule) {
    struct Case {
        int Index;
        std::string Value;
        std::string Refusal;  // empty: accepted
    };
    // An index outside 0-10 gets its own message. The ';' check comes before the character rule:
    // "a;b" is refused for the delimiter, while "tab\there" is refused by the printable-ASCII
    // rule.
    const std::vector<Case> cases = {
        {1, "123456", ""},
        {1, "1234567", "ASSIGNED BIN (1): must be exactly 6 digits"},
        {2, "", "MERCHANT/TERMINAL ID (2): must be 1-16 digits"},
        {4, "y", "USE ZELT CLIENT/SERVER PASSWORD (4): must be Y or N"},
        {5, "a;b", "ZELT CLIENT/SERVER PASSWORD (5): must not contain ';'"},
        {5, "tab\there", "ZELT CLIENT/SERVER PASSWORD (5): must be 0-12 printable ASCII characters"},
        {9, "A-1", "LANE SPECIAL (9): must be 2-6 letters or digits"},
        {10, "01;02", "LANE IDS (10): must not contain ';'"},
        {10, "01$02$", ""},
        {11, "x", "no parameter 11 (indices 0-10)"},
        {-1, "x", "no parameter -1 (indices 0-10)"},
    };
    for (const auto& c : cases) {
        CMerchantParamSet set;
        std::string refusal;
        // The return value must agree with whether a refusal message was expected.
        EXPECT_EQ(ApplyParamValue(set, c.Index, c.Value, refusal), c.Refusal.empty()) << c.Index << " " << c.Value;
        EXPECT_EQ(refusal, c.Refusal);
        if (c.Refusal.empty()) {
            EXPECT_EQ(set.GetValue(c.Index), c.Value);
        } else {
            EXPECT_TRUE(set.IsSameSet(CMerchantParamSet())) << "a refused value must not change the set";
        }
    }
}

TEST(ParamEditTest, ImportAcceptsAWholeValidRecord) {
    // The same record must import with no line end, with LF, or with CR LF, so a trailing line
    // break is not counted as a value.
    for (const std::string lineEnd : {"", "\n", "\r\n"}) {
        CMerchantParamSet set;
        std::vector<std::string> refusals;
        ASSERT_TRUE(ImportRecordText("1;10;601234;77;5;Y;pw;N;Y;4;AB;01$02$;" + lineEnd, set, refusals));
        EXPECT_TRUE(refusals.empty());
        EXPECT_EQ(set.GetValue(ParamAssignedBin), "601234");
        EXPECT_EQ(set.GetValue(ParamPassword), "pw");
        EXPECT_EQ(set.GetValue(ParamLaneIds), "01$02$");
    }
}

TEST(ParamEditTest, ImportRefusesInsteadOfFallingBackToDefaults) {
    struct Case {
        std::string Record;
        std::vector<std::string> Refusals;
    };
    // Unlike FromText, import refuses short, over-long and wrong-version records instead of
    // keeping defaults, and it lists every field refusal in field order. The value count leaves
    // out the version: the 12-value case has 13 ';'-closed fields.
    const std::vector<Case> cases = {
        {"", {"the record is empty"}},
        {"2;10;000000;0;0;N;;N;N;1;00;0;", {"the record's version must be 1, not \"2\""}},
        {"1;10;123456", {"the record holds 2 values; 11 expected, each closed by ';'"}},
        // A ";" inside the password shifts the later fields.
        {"1;10;123456;1;0;Y;a;b;N;N;1;00;0;", {"the record holds 12 values; 11 expected, each closed by ';'"}},
        {"1;10;12345;1;0;y;;N;N;1;00;0;",
         {"ASSIGNED BIN (1): must be exactly 6 digits", "USE ZELT CLIENT/SERVER PASSWORD (4): must be Y or N"}},
    };
    for (const auto& c : cases) {
        CMerchantParamSet set;
        std::vector<std::string> refusals;
        EXPECT_FALSE(ImportRecordText(c.Record, set, refusals)) << c.Record;
        EXPECT_EQ(refusals, c.Refusals) << c.Record;
        EXPECT_TRUE(set.IsSameSet(CMerchantParamSet())) << c.Record;
    }
}

}  // namespace
}  // namespace vornique
