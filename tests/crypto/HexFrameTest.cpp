/*
 * Tests the hex codec and the reply framing. HexEncode must write two upper-case digits per byte,
 * high nibble first. HexDecode is checked against a table of accepted and rejected inputs, and
 * FrameReply against the exact bytes it places around a body.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/FrameReply.h"
#include "crypto/Hex.h"

namespace vornique {
namespace {

TEST(Hex, EncodesUpperCaseHighNibbleFirst) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0F, 0xA5, 0xFF, 0x10};
    EXPECT_EQ(HexEncode(bytes.data(), bytes.size()), "000FA5FF10");
    EXPECT_EQ(HexEncode(std::string("\x01\xab", 2)), "01AB");
    EXPECT_EQ(HexEncode(nullptr, 0), "");
}

// All 256 byte values go through encode and then decode, so any digit that decodes to a different
// nibble than it was written from shows as a mismatch.
TEST(Hex, EveryByteSurvivesTheRoundTrip) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(HexDecode(HexEncode(all.data(), all.size()), back));
    EXPECT_EQ(back, all);
}

struct DecodeCase {
    const char* text;
    bool ok;
    std::vector<std::uint8_t> bytes;
};

class HexDecodeCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HexDecodeCases, FollowsTheProtocolRules) {
    const DecodeCase& c = GetParam();
    // The output starts with a stray 0xEE, so a successful decode must replace the contents rather
    // than append. On failure the contents are not checked.
    std::vector<std::uint8_t> out{0xEE};
    ASSERT_EQ(HexDecode(c.text, out), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HexDecodeCases,
    ::testing::Values(DecodeCase{"", true, {}},                      //
                      DecodeCase{"A", false, {}},                    // odd length fails
                      DecodeCase{"ABC", false, {}},                  //
                      DecodeCase{"09AF", true, {0x09, 0xAF}},        //
                      DecodeCase{"af", true, {0x00}},                // lower case counts 0
                      DecodeCase{"aF", true, {0x0F}},                //
                      DecodeCase{"Fa", true, {0xF0}},                //
                      DecodeCase{"G1Z-", true, {0x01, 0x00}},        // any other character counts 0
                      DecodeCase{"\x11\x12", true, {0x00}},          //
                      DecodeCase{"1 2 ", true, {0x10, 0x20}}));

TEST(FrameReply, WrapsPlainAndEncryptedBodies) {
    // A frame is 0x1C, then a three-character code ("000" for a plain body, "200" for an encrypted
    // one), then 0x02, the body unchanged and 0x03. An empty body still gets every marker.
    EXPECT_EQ(FrameReply("<doc/>", false), std::string("\x1C" "000\x02<doc/>\x03"));
    EXPECT_EQ(FrameReply("0A1B", true), std::string("\x1C" "200\x02" "0A1B\x03"));
    EXPECT_EQ(FrameReply("", false), std::string("\x1C" "000\x02\x03"));
}

}  // namespace
}  // namespace vornique
