/*
 * Tests ParseHostAnswer and the reply builder on raw host answers. Each case builds a request with
 * Answered, reads it with ReadAnswer as the link would, and gets its final reply from a
 * CReplyBuilder whose log writes into the test's own directory. The cases cover approved and
 * declined layouts, the 26-character minimum, and a second answer replacing the first. They also
 * cover the tag in the third separator-closed field with its sequence number, the carry code at
 * offsets 15..17, and thousands of random answers that must parse without fault.
 */
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "crypto/CCryptoService.h"
#include "log/CTrafficLog.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"
#include "transaction/ResponseDocuments.h"

namespace vornique {
namespace {

// Joins the fields with 0x1c and closes the last one too unless closeLast is false. For example,
// Fields({"a","b"}) gives "a\x1cb\x1c", while Fields({"a","b"}, false) gives "a\x1cb".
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

// These requests carry no key block: an answer's reply cannot be encrypted
// and goes out as the clear 4020 document, while a too-short answer's 4001
// error goes out in clear anyway.
CRequest Answered(const std::string& answer) {
    CRequest r;
    r.ResponseMode = ModeRefused;
    r.Fields.TranCodeId = TranSale;
    r.Envelope.UserTraceData = "trace";
    // Only Raw is set here; every parsed field comes from ReadAnswer.
    r.Answer.Raw = answer;
    return r;
}

// Reads the answer the request holds, as the host link does on its arrival.
void ReadAnswer(CRequest& r) {
    // The whole Answer is replaced by a fresh parse, so nothing from an earlier answer survives.
    // The state follows only Approved.
    r.Answer = ParseHostAnswer(r.Answer.Raw);
    r.State = r.Answer.Approved ? AnsweredApproved : AnsweredDeclined;
}

class HostAnswerTest : public test::InTempDir {
protected:
    // Roots the fixture's own log in the temporary directory instead of the process-wide one.
    static CTrafficLogOptions InWorkingDirectory(const std::filesystem::path& directory) {
        CTrafficLogOptions options;
        options.BaseDirectory = directory;
        return options;
    }

    // The reply an answered request is finished with.
    std::optional<CReply> FinalReply(const CRequest& r) { return m_replies.Final(r); }

private:
    // Built answers are logged; this log writes in the test's directory and
    // is finished before the directory goes.
    CTrafficLog m_log{InWorkingDirectory(dir.Path())};
    // Declared after m_log, so the log exists when the builder receives it and is destroyed after
    // the builder.
    CReplyBuilder m_replies{CCryptoService::Instance(), m_log};
};

TEST_F(HostAnswerTest, ApprovedAnswerFillsTheHostFields) {
    // Field 3 ("000007") is the tag, field 4 is the balance kept with its leading zeros, and field
    // 5 "AUTH123456" yields AuthCode "123456".
    CRequest r = Answered(Fields({ApprovedHead, "APPROVED", "000007", "00008766", "AUTH123456"}));
    ReadAnswer(r);
    EXPECT_TRUE(r.Answer.Approved);
    EXPECT_TRUE(r.Answer.Captured);
    EXPECT_EQ(r.Answer.ResponseCode, "AA");
    EXPECT_EQ(r.Answer.Text1, "TXT001");
    EXPECT_EQ(r.Answer.Text2, "TXT002");
    EXPECT_EQ(r.Answer.RefNo, "R0000099");
    EXPECT_EQ(r.Answer.Text, "APPROVED");
    EXPECT_EQ(r.Answer.Balance, "00008766");
    EXPECT_EQ(r.Answer.AuthCode, "123456");
    const std::optional<CReply> reply = FinalReply(r);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->Frame.empty());
}

TEST_F(HostAnswerTest, ApprovedWithoutFieldFiveHasNoAuthCode) {
    // With closeLast false, field 4 has no closing separator, yet Balance still reads "1000"; the
    // last field needs no separator.
    CRequest r = Answered(Fields({ApprovedHead, "OK", "000007", "1000"}, false));
    ReadAnswer(r);
    EXPECT_TRUE(r.Answer.Approved);
    EXPECT_EQ(r.Answer.AuthCode, "");
    EXPECT_EQ(r.Answer.Balance, "1000");
    EXPECT_EQ(r.Answer.Text, "OK");
}

// Every row must come out declined with the approved-only fields (RefNo, AuthCode, Text1) empty.
// An empty field 2 gives an empty Text, with no fallback to field 1. A one-character field 1 gives
// a one-character code. A 32-byte answer with no separator gives a code but no text or balance.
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
        ReadAnswer(r);
        EXPECT_FALSE(r.Answer.Approved) << c.name;
        EXPECT_FALSE(r.Answer.Captured) << c.name;
        EXPECT_EQ(r.Answer.ResponseCode, c.code) << c.name;
        EXPECT_EQ(r.Answer.Text, c.text) << c.name;
        EXPECT_EQ(r.Answer.Balance, c.balance) << c.name;
        EXPECT_EQ(r.Answer.RefNo, "") << c.name;
        EXPECT_EQ(r.Answer.AuthCode, "") << c.name;
        EXPECT_EQ(r.Answer.Text1, "") << c.name;
    }
}

// The boundary is 26 characters. At 25 the answer is TooShort and gets a 4001 reply that must
// appear in clear in the frame. At 26 the same head is read as approved, with RefNo filled.
TEST_F(HostAnswerTest, TwentyFiveCharactersAreTooShortTwentySixAreRead) {
    CRequest shortOne = Answered(ApprovedHead.substr(0, 25));
    ReadAnswer(shortOne);
    EXPECT_TRUE(shortOne.Answer.TooShort);
    const std::optional<CReply> shortReply = FinalReply(shortOne);
    ASSERT_TRUE(shortReply.has_value());
    EXPECT_EQ(shortReply->ReturnCode, 4001);
    EXPECT_FALSE(shortOne.Answer.Approved);
    EXPECT_EQ(shortOne.ResponseMode, ModeRefused);
    // Sent in clear: the document is readable in the frame as it stands.
    EXPECT_NE(shortReply->Frame.find("004001"), std::string::npos);
    EXPECT_NE(shortReply->Frame.find("Vede Response Length Error(too short)."), std::string::npos);

    CRequest exact = Answered(ApprovedHead);
    // Pins the length, so a change to ApprovedHead cannot quietly move this case off the
    // 26-character boundary.
    ASSERT_EQ(exact.Answer.Raw.size(), 26u);
    ReadAnswer(exact);
    EXPECT_FALSE(exact.Answer.TooShort);
    const std::optional<CReply> exactReply = FinalReply(exact);
    ASSERT_TRUE(exactReply.has_value());
    EXPECT_NE(exactReply->ReturnCode, 4001);
    EXPECT_TRUE(exact.Answer.Approved);
    EXPECT_EQ(exact.Answer.RefNo, "R0000099");
}

// A second answer for the same request (a late one after a time-out) speaks
// alone: nothing of the first stays in the reply fields.
TEST_F(HostAnswerTest, ASecondAnswerLeavesNothingOfTheFirst) {
    CRequest r = Answered(Fields({ApprovedHead, "APPROVED", "000007", "8766", "AUTH123456"}));
    ReadAnswer(r);
    ASSERT_TRUE(r.Answer.Approved);

    // With no separator in it, this answer leaves Text and Balance empty; the earlier "APPROVED"
    // and "8766" are gone.
    r.Answer.Raw = "05" + std::string(30, 'x');
    ReadAnswer(r);
    EXPECT_FALSE(r.Answer.Approved);
    EXPECT_EQ(r.Answer.Text, "");
    EXPECT_EQ(r.Answer.Balance, "");
    EXPECT_EQ(r.Answer.Text1, "");

    // "06" is under 26 characters, so it is TooShort and gets a 4001 reply. Its ResponseCode stays
    // empty even though it starts with a decline code.
    r.Answer.Raw = "06";
    ReadAnswer(r);
    const std::optional<CReply> reply = FinalReply(r);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ReturnCode, 4001);
    EXPECT_EQ(r.Answer.ResponseCode, "");
}

// The expected numbers fit a reading of the tag's last six characters as digits. "AB000042" and
// "0\0" + "000042" both give 42. "42" is too short, and "00004X" and " 00042" hold a non-digit. A
// tag is only read from a third field closed by a separator, and a zero byte in field 2 does not
// end the scan.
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

// The carry code goes into the next, unrelated request: only three
// printable characters are taken; anything else starts over at "000".
TEST(HostAnswerTag, CarryCodeIsTakenOnlyWhenItCanBeSent) {
    struct Case {
        const char* Name;
        std::string Answer;
        std::optional<std::string> Code;
        bool Usable;
    };
    const std::string emptyCode = Fields({"", "TEXT", "000007", "777", "AUTH99"});
    // The carry code needs at least 19 characters: 18 give nothing, and 19 give "K07" from offsets
    // 15..17. Any three printable characters, including space and "~", are usable. Anything else
    // gives "000", marked not usable.
    const Case cases[] = {
        {"18 characters", ApprovedHead.substr(0, 18), std::nullopt, true},
        {"empty", "", std::nullopt, true},
        {"19 characters", ApprovedHead.substr(0, 19), "K07", true},
        {"whole answer", ApprovedHead, "K07", true},
        {"spaces and signs", "AA-TXT001TXT002 /~R0000099", " /~", true},
        // Field 1 empty: offsets 15..17 fall on the tag's end and a separator.
        {"empty response code", emptyCode, "000", false},
        {"separator", "AA-TXT001TXT002K\x1c" "7R0000099", "000", false},
        {"control byte", "AA-TXT001TXT002K\x01" "7R0000099", "000", false},
        {"zero byte", std::string("AA-TXT001TXT002K\0" "7R0000099", 26), "000", false},
        {"high byte", "AA-TXT001TXT002K\xff" "7R0000099", "000", false},
    };
    // Presence is asserted before comparing, so *c.Code is never read when the case expects no
    // code.
    for (const auto& c : cases) {
        const auto carry = HostAnswerCarryCode(c.Answer);
        ASSERT_EQ(carry.has_value(), c.Code.has_value()) << c.Name;
        if (!carry) continue;
        EXPECT_EQ(carry->Code, *c.Code) << c.Name;
        EXPECT_EQ(carry->Usable, c.Usable) << c.Name;
    }
}

// Answers of any length and bytes: separators anywhere, zeros, high bytes.
TEST_F(HostAnswerTest, AnyBytesAreReadWithoutFault) {
    // The fixed seed makes a failing iteration index reproducible. Lengths 0..63 fall on both
    // sides of 26. Only the approval rule is checked: at least 26 bytes starting with "AA". The
    // other two calls only have to return.
    std::mt19937 random(20240611);
    const char alphabet[] = {'\x1c', '\x1c', '\0', 'A', 'A', '0', '6', '9', '\xff', '=', ' '};
    for (int i = 0; i < 3000; ++i) {
        std::string answer(random() % 64, ' ');
        for (char& c : answer) c = alphabet[random() % sizeof alphabet];
        CRequest r = Answered(answer);
        ReadAnswer(r);
        EXPECT_EQ(r.Answer.Approved, answer.size() >= 26 && answer.compare(0, 2, "AA") == 0) << i;
        (void)HostAnswerSequenceNo(HostAnswerTag(answer));
        (void)HostAnswerCarryCode(answer);
    }
}

}  // namespace
}  // namespace vornique
