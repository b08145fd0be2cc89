#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "ClientTestEnv.h"
#include "client/CClientHandler.h"
#include "platform/ControlChars.h"

namespace vornique::test {
namespace {

using client::CGreeting;
using client::CPosClient;
using client::CReplyDocument;

std::string Wrap(char open, const std::string& text, char close) { return std::string(1, open) + text + close; }

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The parts a login answer is made of.
struct LoginParts {
    std::string Answer;  // the server's block, encrypted, upper-case hex
    std::string Own;     // the client's own challenge, hex
};

struct LoginCase {
    const char* Name;
    const char* UsePassword;
    const char* Password;
    std::string (*Build)(const LoginParts&);
    int Code;
    const char* Text;
};

const LoginCase LoginCases[] = {
    {"Accepted", "N", "", [](const LoginParts& p) { return Wrap(RS, p.Answer, US) + Wrap(DC1, p.Own, DC2); },
     CodeLoginVerified, nullptr},
    {"PartsInAnyOrder", "N", "",
     [](const LoginParts& p) { return "junk" + Wrap(DC1, p.Own, DC2) + "x" + Wrap(RS, p.Answer, US) + "tail"; },
     CodeLoginVerified, nullptr},
    {"NoClientChallenge", "N", "", [](const LoginParts& p) { return Wrap(RS, p.Answer, US); }, CodeUpgradeRequired,
     UpgradeRequiredText},
    {"WrongBlock", "N", "",
     [](const LoginParts& p) { return Wrap(RS, std::string(32, '0'), US) + Wrap(DC1, p.Own, DC2); },
     CodeChallengeFailed, ChallengeFailedText},
    {"LowerCaseHex", "N", "",
     [](const LoginParts& p) { return Wrap(RS, Lower(p.Answer), US) + Wrap(DC1, p.Own, DC2); }, CodeChallengeFailed,
     ChallengeFailedText},
    {"NoRecordSeparator", "N", "", [](const LoginParts& p) { return p.Answer + US + Wrap(DC1, p.Own, DC2); },
     CodeChallengeFailed, ChallengeFailedText},
    {"OddLengthAnswer", "N", "",
     [](const LoginParts& p) { return Wrap(RS, p.Answer + "0", US) + Wrap(DC1, p.Own, DC2); }, CodeChallengeFailed,
     ChallengeFailedText},
    {"RightPassword", "Y", "s3cret",
     [](const LoginParts& p) { return Wrap(RS, p.Answer, US) + Wrap(DC1, p.Own, DC2) + "s3cret"; }, CodeLoginVerified,
     nullptr},
    {"WrongPassword", "Y", "s3cret",
     [](const LoginParts& p) { return Wrap(RS, p.Answer, US) + Wrap(DC1, p.Own, DC2) + "wrong!"; },
     CodePasswordFailed, PasswordFailedText},
    {"PasswordComparedWithCase", "Y", "s3cret",
     [](const LoginParts& p) { return Wrap(RS, p.Answer, US) + Wrap(DC1, p.Own, DC2) + "S3CRET"; },
     CodePasswordFailed, PasswordFailedText},
    {"OnlyLastCharactersCount", "Y", "s3cret",
     [](const LoginParts& p) { return "s3cret" + Wrap(RS, p.Answer, US) + Wrap(DC1, p.Own, DC2) + "xxs3cret"; },
     CodeLoginVerified, nullptr},
    {"WrongPasswordBeatsMissingChallenge", "Y", "s3cret",
     [](const LoginParts& p) { return Wrap(RS, p.Answer, US) + "nope"; }, CodePasswordFailed, PasswordFailedText},
    {"RightPasswordNoChallenge", "Y", "s3cret", [](const LoginParts& p) { return Wrap(RS, p.Answer, US) + "s3cret"; },
     CodeUpgradeRequired, UpgradeRequiredText},
    {"EmptyPasswordAlwaysMatches", "Y", "",
     [](const LoginParts& p) { return Wrap(RS, p.Answer, US) + Wrap(DC1, p.Own, DC2) + "anything"; },
     CodeLoginVerified, nullptr},
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.Name; }

class LoginResults : public ListenerTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginResults, AnswerGetsItsReply) {
    const LoginCase& c = GetParam();
    SetParams(c.UsePassword, c.Password);
    StartListener();

    CPosClient pos;
    ASSERT_TRUE(pos.Connect("127.0.0.1", port, 20s)) << pos.FailureText();
    CGreeting greeting;
    ASSERT_TRUE(pos.ReadGreeting(greeting, 20s)) << pos.FailureText();
    EXPECT_EQ(greeting.Document.ReturnCode, "000000");
    EXPECT_EQ(greeting.Document.CmdStatus, "Success");
    EXPECT_EQ(greeting.Document.TextResponse.rfind(GreetingText, 0), 0u);
    EXPECT_EQ(greeting.PublicKeyField, CCryptoService::Instance().PublicKeyField());

    LoginParts parts;
    ASSERT_TRUE(pos.Crypto().AnswerChallenge(greeting.ChallengeHex, parts.Answer));
    ASSERT_TRUE(pos.Crypto().MakeChallenge(parts.Own));
    ASSERT_TRUE(pos.SendMessage(c.Build(parts)));

    client::CFrame frame;
    ASSERT_TRUE(pos.ReadFrame(frame, 20s)) << pos.FailureText();
    EXPECT_EQ(frame.Mode, '0');
    CReplyDocument reply;
    ASSERT_TRUE(client::ParseReplyDocument(frame.Body, reply));
    EXPECT_EQ(reply.ReturnCodeValue(), c.Code);
    EXPECT_EQ(reply.ResponseOrigin, "Server");
    EXPECT_EQ(reply.UserTraceData, "");
    if (c.Code == CodeLoginVerified) {
        EXPECT_EQ(reply.CmdStatus, "Success");
        const std::string& text = reply.TextResponse;
        ASSERT_EQ(text.rfind(LoginVerifiedText, 0), 0u);
        const auto rs = text.find(RS);
        const auto us = text.find(US, rs);
        ASSERT_NE(us, std::string::npos);
        EXPECT_TRUE(pos.Crypto().CheckChallengeAnswer(text.substr(rs + 1, us - rs - 1)));
    } else {
        EXPECT_EQ(reply.CmdStatus, "Error");
        EXPECT_EQ(reply.TextResponse, c.Text);
        // The server closes the connection after a failed login.
        EXPECT_FALSE(pos.ReadFrame(frame, 20s));
        EXPECT_EQ(pos.Failure(), client::ClientFailure::Closed);
    }
}

INSTANTIATE_TEST_SUITE_P(Login, LoginResults, ::testing::ValuesIn(LoginCases),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.Name; });

class LoginTest : public ListenerTest {};

TEST_F(LoginTest, NoCompleteAnswerWithinTheWindowFailsWith2002AndLogsAWarning) {
    Timings().LoginWindow = 300ms;
    Timings().ReadinessWait = 20ms;
    StartListener();
    CPosClient pos;
    ASSERT_TRUE(pos.Connect("127.0.0.1", port, 20s));
    CGreeting greeting;
    ASSERT_TRUE(pos.ReadGreeting(greeting, 20s));
    ASSERT_TRUE(pos.SendRaw("no end of text here"));

    const CReplyDocument reply = NextReply(pos);
    EXPECT_EQ(reply.ReturnCode, "002002");
    EXPECT_EQ(reply.TextResponse, LoginFailedText);
    EXPECT_EQ(reply.CmdStatus, "Error");

    // The line is written once the send returned, which may be after our read.
    std::string log;
    EXPECT_TRUE(WaitUntil([&] {
        log = ReadLog();
        return log.find("<CmdStatus>Warning</CmdStatus>") != std::string::npos;
    }));
    // The frame goes out as it is; only its log copy says Warning.
    EXPECT_EQ(log.find("<CmdStatus>Error</CmdStatus>"), std::string::npos);
}

TEST_F(LoginTest, EndlessAnswerWithoutEndOfTextFailsWithoutWaitingForTheWindow) {
    Timings().LoginWindow = 3600s;
    StartListener();
    CPosClient pos;
    ASSERT_TRUE(pos.Connect("127.0.0.1", port, 20s));
    CGreeting greeting;
    ASSERT_TRUE(pos.ReadGreeting(greeting, 20s));
    ASSERT_TRUE(pos.SendRaw(std::string(MessageCapacity + ReceiveChunk + 1, 'z')));
    // The server may close with our bytes unread, which can reset the
    // connection before its reply is read here: the log says what was sent.
    EXPECT_TRUE(WaitUntil([] { return ReadLog().find(LoginFailedText) != std::string::npos; }));
}

TEST_F(LoginTest, ConnectionLostDuringLoginGives2002) {
    StartListener();
    CPosClient pos;
    ASSERT_TRUE(pos.Connect("127.0.0.1", port, 20s));
    CGreeting greeting;
    ASSERT_TRUE(pos.ReadGreeting(greeting, 20s));
    ASSERT_TRUE(pos.SendRaw("half an answer"));
    // The server sees the orderly close; our reading side stays open for its reply.
    ASSERT_EQ(::shutdown(pos.Descriptor(), SHUT_WR), 0);
    const CReplyDocument reply = NextReply(pos);
    EXPECT_EQ(reply.ReturnCodeValue(), CodeLoginFailed);
}

TEST_F(LoginTest, GoingOfflineBeforeTheConnectionGreetsWithTheOfflineReply) {
    StartListener();
    listener->SetGoingOffline();
    CPosClient pos;
    ASSERT_TRUE(pos.Connect("127.0.0.1", port, 20s));
    const CReplyDocument reply = NextReply(pos);
    EXPECT_EQ(reply.ReturnCodeValue(), CodeOffline);
    EXPECT_EQ(reply.TextResponse, OfflineText);
    client::CFrame frame;
    EXPECT_FALSE(pos.ReadFrame(frame, 20s));
}

TEST_F(LoginTest, GoingOfflineDuringTheLoginAnswersOffline) {
    StartListener();
    CPosClient pos;
    ASSERT_TRUE(pos.Connect("127.0.0.1", port, 20s));
    CGreeting greeting;
    ASSERT_TRUE(pos.ReadGreeting(greeting, 20s));
    listener->SetGoingOffline();
    const CReplyDocument reply = NextReply(pos);
    EXPECT_EQ(reply.ReturnCodeValue(), CodeOffline);
}

TEST_F(LoginTest, OverTheLimitIsRefusedOnlyAfterACorrectAnswer) {
    StartListener(1);
    auto first = LoggedIn();
    ASSERT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 1; }));

    CPosClient second;
    CReplyDocument reply;
    EXPECT_FALSE(second.Open("127.0.0.1", port, "", 20s, &reply));
    EXPECT_EQ(second.Failure(), client::ClientFailure::LoginRefused);
    EXPECT_EQ(reply.ReturnCodeValue(), CodeMaxConnections);
    EXPECT_EQ(reply.TextResponse, MaxConnectionsText);

    // A wrong answer over the limit gets the ordinary failure.
    CPosClient third;
    ASSERT_TRUE(third.Connect("127.0.0.1", port, 20s));
    CGreeting greeting;
    ASSERT_TRUE(third.ReadGreeting(greeting, 20s));
    ASSERT_TRUE(third.SendMessage(Wrap(RS, std::string(32, 'F'), US)));
    EXPECT_EQ(NextReply(third).ReturnCodeValue(), CodeChallengeFailed);

    // The first client is not disturbed.
    client::CRequestKey key;
    ASSERT_TRUE(first->SendRequest("still-here", ServerVersionBody(), key));
    EXPECT_EQ(NextReply(*first, &key).ReturnCode, "500000");
}

TEST_F(LoginTest, RequestSentWithTheLoginAnswerIsNotLost) {
    StartListener();
    CPosClient pos;
    ASSERT_TRUE(pos.Connect("127.0.0.1", port, 20s));
    CGreeting greeting;
    ASSERT_TRUE(pos.ReadGreeting(greeting, 20s));
    LoginParts parts;
    ASSERT_TRUE(pos.Crypto().AnswerChallenge(greeting.ChallengeHex, parts.Answer));
    ASSERT_TRUE(pos.Crypto().MakeChallenge(parts.Own));
    client::CRequestKey key;
    std::string envelope;
    ASSERT_TRUE(pos.Crypto().BuildRequest("early", ServerVersionBody(), key, envelope));
    ASSERT_TRUE(pos.SendRaw(Wrap(RS, parts.Answer, US) + Wrap(DC1, parts.Own, DC2) + ETX + envelope + ETX));

    EXPECT_EQ(NextReply(pos).ReturnCodeValue(), CodeLoginVerified);
    const CReplyDocument reply = NextReply(pos, &key);
    EXPECT_EQ(reply.ReturnCode, "500000");
    EXPECT_EQ(reply.UserTraceData, "early");
}

}  // namespace
}  // namespace vornique::test
