/*
 * Checks MaskLogEntry, which turns one log entry into the text written to the file, through a
 * table of cases run as one parameterized test. Each MaskCase pairs an input entry with the exact
 * output expected. The cases cover several kinds of masking: a client frame followed by "sent to"
 * or "received from" becomes " Encrypted Msg ]", the first DC1–DC2 and RS–US spans are cut out,
 * and 13 to 19 digit runs inside certain elements keep only their last four.
 */
#include "log/LogMasking.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vornique {
namespace {

using namespace std::string_literals;

// A client frame as it appears inside an entry: FS, direction, "00", STX, body, ETX.
const std::string OutFrame = "\x1C" "100\x02" "9F3C11AB\x03"s;
// Unlike OutFrame, this body holds an RS then a US, so the cases that use it also show whether
// span removal reaches inside a frame.
const std::string InFrame = "\x1C" "200\x02" "7E01\x1E" "44\x1F\x03"s;

// One row of the table: name labels the run, entry is the input and expected is the whole string
// MaskLogEntry must return.
struct MaskCase {
    const char* name;
    std::string entry;
    std::string expected;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter, so failure
// messages show the case name instead of raw control bytes.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskLogEntryTest : public ::testing::TestWithParam<MaskCase> {};

// The whole returned string is compared. For example, in SentToWinsOverReceivedFrom the text "]
// received from a" between the frame and "sent to" is absent from the expected text, so a stray or
// missing byte anywhere fails the case.
TEST_P(MaskLogEntryTest, GivesFileText) {
    EXPECT_EQ(MaskLogEntry(GetParam().entry), GetParam().expected);
}

// The lambda names each generated test after MaskCase::name, so every name must be unique and made
// of letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskLogEntryTest,
    ::testing::Values(
        MaskCase{"FrameSentTo", "[10:00:00][" + OutFrame + "] sent to 127.0.0.1:4000",
                 "[10:00:00][ Encrypted Msg ] sent to 127.0.0.1:4000"},
        MaskCase{"FrameReceivedFrom", "[10:00:00][" + InFrame + "] received from 7",
                 "[10:00:00][ Encrypted Msg ] received from 7"},
        MaskCase{"FrameAtStart", OutFrame + "] sent to 7", " Encrypted Msg ] sent to 7"},
        // Neither word: the frame stays, and the spans are not touched either.
        MaskCase{"FrameWithoutWords", "[10:00:00]" + InFrame + " dropped", "[10:00:00]" + InFrame + " dropped"},
        MaskCase{"SentToWinsOverReceivedFrom", "[" + OutFrame + "] received from a sent to b",
                 "[ Encrypted Msg ] sent to b"},
        MaskCase{"OutgoingMarkerLookedForFirst", "a" + InFrame + " sent to b " + OutFrame + " received from c",
                 "a" + InFrame + " sent to b  Encrypted Msg ] received from c"},
        // Words before the frame must not pull the frame back into the text.
        MaskCase{"WordsOnlyBeforeFrame", "sent to x [" + OutFrame + "]", "sent to x [" + OutFrame + "]"},
        MaskCase{"WordsBeforeAndAfterFrame", "sent to x [" + OutFrame + "] sent to y",
                 "sent to x [ Encrypted Msg ] sent to y"},
        MaskCase{"Dc1Dc2Span", "AcctNo=\x11" "6011000012345678\x12;Purchase=5.00", "AcctNo=;Purchase=5.00"},
        MaskCase{"Dc1WithoutDc2", "AcctNo=\x11" "6011000012345678", "AcctNo=\x11" "6011000012345678"},
        MaskCase{"Dc2OnlyBeforeDc1", "a\x12" "b\x11" "c", "a\x12" "b\x11" "c"},
        MaskCase{"RsUsSpan", "Track2=\x1E" ";6011=2512?\x1F;X=1", "Track2=;X=1"},
        MaskCase{"OnlyFirstSpanOfEachKind", "a\x11" "x\x12" "b\x11" "y\x12" "c\x1E" "z\x1F" "d\x1E" "w\x1F",
                 "ab\x11" "y\x12" "cd\x1E" "w\x1F"},
        MaskCase{"PlainText", "[10:00:00]Interfaces Stopped.", "[10:00:00]Interfaces Stopped."},
        // Card numbers in the free-text elements of a document: every run of
        // 13 to 19 digits keeps its last four.
        MaskCase{"CardNumbersInFreeTextElements",
                 "Response Built <Memo>4111111111111111</Memo><InvoiceNo>6011000000001234</InvoiceNo>"
                 "<OperatorID>5555444433332222111</OperatorID><UserTraceData>T 4111111111113</UserTraceData>",
                 "Response Built <Memo>XXXXXXXXXXXX1111</Memo><InvoiceNo>XXXXXXXXXXXX1234</InvoiceNo>"
                 "<OperatorID>XXXXXXXXXXXXXXX2111</OperatorID><UserTraceData>T XXXXXXXXX1113</UserTraceData>"},
        MaskCase{"EveryElementOfItsName", "<Memo>4111111111111111</Memo><Memo>6011000000001234</Memo>",
                 "<Memo>XXXXXXXXXXXX1111</Memo><Memo>XXXXXXXXXXXX1234</Memo>"},
        MaskCase{"TwelveAndTwentyDigitsStay", "<Memo>411111111111</Memo><InvoiceNo>41111111111111111111</InvoiceNo>",
                 "<Memo>411111111111</Memo><InvoiceNo>41111111111111111111</InvoiceNo>"},
        MaskCase{"OtherElementsStay",
                 "<MerchantID>4111111111111111</MerchantID><RefNo>4111111111111111</RefNo><Memo>x</Memo>",
                 "<MerchantID>4111111111111111</MerchantID><RefNo>4111111111111111</RefNo><Memo>x</Memo>"},
        MaskCase{"ClearFrameSentToLane",
                 "[\x1C" "000\x02<UserTraceData>4111111111111111</UserTraceData>\x03] sent to 127.0.0.1:0005",
                 "[\x1C" "000\x02<UserTraceData>XXXXXXXXXXXX1111</UserTraceData>\x03] sent to 127.0.0.1:0005"},
        MaskCase{"ElementWithoutEnd", "<Memo>4111111111111111", "<Memo>XXXXXXXXXXXX1111"},
        MaskCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornique
