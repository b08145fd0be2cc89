#include <initializer_list>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"

namespace vornique {
namespace {

std::string Fields(std::initializer_list<std::string> fields, bool closeLast = true) {
    std::string text;
    std::size_t i = 0;
    for (const auto& f : fields) {
        text += f;
        if (++i < fields.size() || closeLast) text += '\x1c';
    }
    return text;
}

// Field 1 of an approved answer: code, one character, two six-character texts,
// the carry code, the host reference number.
const std::string ApprovedHead = "AA-TXT001TXT002K07R0000099";

// ParseHostResponse finishes the reply; a refused request gets a clear frame,
// so these tests need no key block.
CRequest Answered(const std::string& answer) {
    CRequest r;
    r.ResponseMode = ModeRefused;
    r.TranCodeId = TranSale;
    r.UserTraceData = "trace";
    r.HostResponse = answer;
    return r;
}

class HostAnswerTest : public test::InTempDir {};

TEST_F(HostAnswerTest, ApprovedAnswerFillsTheHostFields) {
    CRequest r = Answered(Fields({ApprovedHead, "APPROVED", "000007", "00008766", "AUTH123456"}));
    r.ParseHostResponse();
    EXPECT_TRUE(r.Approved);
    EXPECT_TRUE(r.Captured);
    EXPECT_EQ(r.HostResponseCode, "AA");
    EXPECT_EQ(r.HostText1, "TXT001");
    EXPECT_EQ(r.HostText2, "TXT002");
    EXPECT_EQ(r.HostRefNo, "R0000099");
    EXPECT_EQ(r.HostText, "APPROVED");
    EXPECT_EQ(r.HostBalance, "00008766");
    EXPECT_EQ(r.HostAuthCode, "123456");
    EXPECT_FALSE(r.FinalReply.empty());
}

TEST_F(HostAnswerTest, ApprovedWithoutFieldFiveHasNoAuthCode) {
    CRequest r = Answered(Fields({ApprovedHead, "OK", "000007", "1000"}, false));
    r.ParseHostResponse();
    EXPECT_TRUE(r.Approved);
    EXPECT_EQ(r.HostAuthCode, "");
    EXPECT_EQ(r.HostBalance, "1000");
    EXPECT_EQ(r.HostText, "OK");
}

TEST_F(HostAnswerTest, DeclinedAnswers) {
    const struct {
        const char* name;
        std::string answer;
        std::string code, text, balance;
    } cases[] = {
        {"with field 2", Fields({"06 INSUFFICIENT", "NSF", "000007", "500"}), "06", "NSF", "500"},
        {"with an empty field 2", Fields({"06 INSUFFICIENT FUNDS", "", "000007", "500"}), "06", "", "500"},
        {"without field 2", "05" + std::string(30, 'x'), "05", "", ""},
        {"all separators", std::string(26, '\x1c'), "", "", ""},
        {"one-character field 1", Fields({"A", "DECLINED BY HOST", "000007", "1"}), "A", "DECLINED BY HOST", "1"},
    };
    for (const auto& c : cases) {
        CRequest r = Answered(c.answer);
        r.ParseHostResponse();
        EXPECT_FALSE(r.Approved) << c.name;
        EXPECT_FALSE(r.Captured) << c.name;
        EXPECT_EQ(r.HostResponseCode, c.code) << c.name;
        EXPECT_EQ(r.HostText, c.text) << c.name;
        EXPECT_EQ(r.HostBalance, c.balance) << c.name;
        EXPECT_EQ(r.HostRefNo, "") << c.name;
        EXPECT_EQ(r.HostAuthCode, "") << c.name;
        EXPECT_EQ(r.HostText1, "") << c.name;
    }
}

TEST_F(HostAnswerTest, TwentyFiveCharactersAreTooShortTwentySixAreRead) {
    CRequest shortOne = Answered(ApprovedHead.substr(0, 25));
    shortOne.ParseHostResponse();
    EXPECT_EQ(shortOne.ReturnCode, 4001);
    EXPECT_FALSE(shortOne.Approved);
    EXPECT_EQ(shortOne.ResponseMode, ModeRefused);
    EXPECT_NE(shortOne.FinalReply.find("004001"), std::string::npos);
    EXPECT_NE(shortOne.FinalReply.find("Vede Response Length Error(too short)."), std::string::npos);

    CRequest exact = Answered(ApprovedHead);
    ASSERT_EQ(exact.HostResponse.size(), 26u);
    exact.ParseHostResponse();
    EXPECT_NE(exact.ReturnCode, 4001);
    EXPECT_TRUE(exact.Approved);
    EXPECT_EQ(exact.HostRefNo, "R0000099");
}

// A second answer for the same request (a late one after a time-out) speaks
// alone: nothing of the first stays in the reply fields.
TEST_F(HostAnswerTest, ASecondAnswerLeavesNothingOfTheFirst) {
    CRequest r = Answered(Fields({ApprovedHead, "APPROVED", "000007", "8766", "AUTH123456"}));
    r.ParseHostResponse();
    ASSERT_TRUE(r.Approved);

    r.HostResponse = "05" + std::string(30, 'x');
    r.ParseHostResponse();
    EXPECT_FALSE(r.Approved);
    EXPECT_EQ(r.HostText, "");
    EXPECT_EQ(r.HostBalance, "");
    EXPECT_EQ(r.HostText1, "");

    r.HostResponse = "06";
    r.ParseHostResponse();
    EXPECT_EQ(r.ReturnCode, 4001);
    EXPECT_EQ(r.HostResponseCode, "");
}

TEST(HostAnswerTag, TagAndMatchNumber) {
    const struct {
        const char* name;
        std::string answer;
        std::string tag;
        std::optional<std::int32_t> number;
    } cases[] = {
        {"six digits", Fields({"AA", "text", "000042", "1"}), "000042", 42},
        {"short tag", Fields({"AA", "text", "42", "1"}), "42", std::nullopt},
        {"letters before the digits", Fields({"AA", "text", "AB000042", "1"}), "AB000042", 42},
        {"highest number", Fields({"AA", "text", "999999"}), "999999", 999999},
        {"not all digits", Fields({"AA", "text", "00004X"}), "00004X", std::nullopt},
        {"blank inside", Fields({"AA", "text", " 00042"}), " 00042", std::nullopt},
        {"two separators only", Fields({"AA", "text", "000042"}, false), "", std::nullopt},
        {"no separator", "AA000042000042000042000042", "", std::nullopt},
        {"empty answer", "", "", std::nullopt},
        {"empty tag", Fields({"AA", "", "", "000042"}), "", std::nullopt},
        {"embedded zero", Fields({"AA", std::string("a\0b", 3), std::string{'0', '\0'} + "000042"}),
         std::string{'0', '\0'} + "000042", 42},
    };
    for (const auto& c : cases) {
        const std::string tag = HostAnswerTag(c.answer);
        EXPECT_EQ(tag, c.tag) << c.name;
        EXPECT_EQ(HostAnswerSequenceNo(tag), c.number) << c.name;
    }
}

TEST(HostAnswerTag, CarryCodeNeedsMoreThanEighteenCharacters) {
    EXPECT_EQ(HostAnswerCarryCode(ApprovedHead.substr(0, 18)), std::nullopt);
    EXPECT_EQ(HostAnswerCarryCode(ApprovedHead.substr(0, 19)), "K07");
    EXPECT_EQ(HostAnswerCarryCode(ApprovedHead), "K07");
    EXPECT_EQ(HostAnswerCarryCode(""), std::nullopt);
}

// Answers of any length and bytes: separators anywhere, zeros, high bytes.
TEST_F(HostAnswerTest, AnyBytesAreReadWithoutFault) {
    std::mt19937 random(20240611);
    const char alphabet[] = {'\x1c', '\x1c', '\0', 'A', 'A', '0', '6', '9', '\xff', '=', ' '};
    for (int i = 0; i < 3000; ++i) {
        std::string answer(random() % 64, ' ');
        for (char& c : answer) c = alphabet[random() % sizeof alphabet];
        CRequest r = Answered(answer);
        r.ParseHostResponse();
        EXPECT_EQ(r.Approved, answer.size() >= 26 && answer.compare(0, 2, "AA") == 0) << i;
        (void)HostAnswerSequenceNo(HostAnswerTag(answer));
        (void)HostAnswerCarryCode(answer);
    }
}

}  // namespace
}  // namespace vornique
