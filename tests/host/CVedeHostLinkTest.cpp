#include "host/CVedeHostLink.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "FakeVedeControl.h"
#include "HostTestSupport.h"
#include "journal/CJournalReader.h"
#include "journal/CTransactionJournal.h"
#include "platform/Tick.h"

namespace vornique::test {
namespace {

constexpr char Fs = 0x1C;

std::string Tag(std::int32_t sequenceNo) {
    char text[8];
    std::snprintf(text, sizeof text, "%06d", static_cast<int>(sequenceNo));
    return text;
}

// Sequence number in a host request text (its second field).
std::int32_t RequestNumber(const std::string& request) {
    const auto first = request.find(Fs);
    return first == std::string::npos ? 0 : std::stoi(request.substr(first + 1, 6));
}

class HostLinkTest : public HostLinkFixture {
protected:
    CVedeApiOptions FakeOptions(const std::string& path = FakeVedePath) const {
        CVedeApiOptions options;
        options.LibraryPath = path;
        return options;
    }

    // Waits until the thread has completed `count` more passes.
    [[nodiscard]] static bool WaitPasses(const CVedeHostLink& link, std::uint64_t count) {
        const auto target = link.Passes() + count;
        return WaitUntil([&] { return link.Passes() >= target; });
    }

    // The state is written before SendRequest is called: wait for the call.
    [[nodiscard]] bool WaitSent(std::size_t count) {
        return WaitUntil([&] { return fake.SentRequests().size() >= count; });
    }

    CFakeVede fake;
    CRecordingObserver observer;
};

// --- start-up ---------------------------------------------------------------

struct StartFailureCase {
    const char* Name;
    bool LibraryMissing;
    std::int32_t RefusedParam;
    std::int32_t ConnectResult;
    std::string Expected;
    friend void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.Name; }
};

class HostLinkStartFailureTest : public HostLinkTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(HostLinkStartFailureTest, StartFailsAndShowsTheReason) {
    auto config = CFakeVede::Defaults();
    config.RefuseParam = GetParam().RefusedParam;
    config.ConnectResult = GetParam().ConnectResult;
    CFakeVede::SetLastError(config, "Invalid Access Key");
    fake.Configure(config);

    CVedeHostLink link(&observer, FakeOptions(GetParam().LibraryMissing ? "/nonexistent/libvede_api.so" : FakeVedePath));
    EXPECT_FALSE(link.Start());
    EXPECT_FALSE(link.IsRunning());
    EXPECT_EQ(link.ErrorText(), GetParam().Expected);
    EXPECT_EQ(observer.Messages(), std::vector<std::string>{GetParam().Expected});
    link.Stop();
    // A failed start leaves the library without a callback of ours.
    EXPECT_EQ(fake.Counts().CallbackSet, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, HostLinkStartFailureTest,
    ::testing::Values(StartFailureCase{"LibraryMissing", true, 0, 1,
                                       "VEDE API DLL Not Loaded! (/nonexistent/libvede_api.so: cannot open shared object file: No such file or directory)"},
                      StartFailureCase{"CallbackRefused", false, 9, 1, "Invalid Access Key"},
                      StartFailureCase{"AccessKeyRefused", false, 10, 1, "Invalid Access Key"},
                      // The library's own reason follows the text.
                      StartFailureCase{"ConnectFails", false, 0, 0,
                                       "Failed to Connect to Vede! - check Internet Connection! (Invalid Access Key)"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HostLinkTest, DoNotConnectParameterSkipsConnect) {
    for (const std::string value : {"Y", "N"}) {
        SCOPED_TRACE(value);
        fake.Configure(CFakeVede::Defaults());
        const auto before = fake.Counts();
        SetMerchantParams(value);
        CVedeHostLink link(&observer, FakeOptions());
        ASSERT_TRUE(link.Start());
        EXPECT_TRUE(link.IsRunning());
        EXPECT_EQ(fake.Counts().Connect - before.Connect, value == "Y" ? 0 : 1);
        link.Stop();
        EXPECT_FALSE(link.IsRunning());
        EXPECT_EQ(fake.Counts().Disconnect - before.Disconnect, 1);
    }
    EXPECT_TRUE(observer.Messages().empty());
}

TEST_F(HostLinkTest, RestartAfterFailedStart) {
    auto config = CFakeVede::Defaults();
    config.ConnectResult = 0;
    fake.Configure(config);
    CVedeHostLink link(&observer, FakeOptions());
    EXPECT_FALSE(link.Start());
    config.ConnectResult = 1;
    fake.Configure(config);
    EXPECT_TRUE(link.Start());
    EXPECT_EQ(fake.Counts().Connect, 2);
}

// The caller's message loop runs while Start waits; what it does there must
// not leave the thread behind.
class CPumpingObserver : public CRecordingObserver {
public:
    std::function<bool()> OnPump;
    std::atomic<int> Pumps{0};
    bool PumpMessages() override {
        ++Pumps;
        return OnPump ? OnPump() : true;
    }
};

TEST_F(HostLinkTest, QuitDuringStartEndsTheWait) {
    CPumpingObserver pumping;
    pumping.OnPump = [] { return false; };
    CVedeHostLink link(&pumping, FakeOptions());
    EXPECT_FALSE(link.Start());
    EXPECT_EQ(pumping.Pumps, 1);
    link.Stop();
    EXPECT_FALSE(link.IsRunning());
    EXPECT_EQ(fake.Counts().CallbackSet, 0);
}

TEST_F(HostLinkTest, StopFromTheMessageLoopDuringStart) {
    CPumpingObserver pumping;
    std::unique_ptr<CVedeHostLink> link;
    pumping.OnPump = [&] {
        link->Stop();
        return true;
    };
    link = std::make_unique<CVedeHostLink>(&pumping, FakeOptions());
    EXPECT_FALSE(link->Start());
    EXPECT_FALSE(link->IsRunning());
    EXPECT_TRUE(pumping.Messages().empty());
    // The thread has ended: the library was let go.
    EXPECT_EQ(fake.Counts().CallbackSet, 0);
}

// --- sending ------------------------------------------------------------------

class HostLinkOrderTest : public HostLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostLinkOrderTest, SecondRequestWaitsForTheFirstAnswer) {
    Timings().WakeUps = GetParam();
    const auto first = Queue(MakeRequest("c1"));
    const auto second = Queue(MakeRequest("c2", TranBalance));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());

    ASSERT_TRUE(WaitForState(first, SentToHost));
    ASSERT_TRUE(WaitPasses(link, 3));
    EXPECT_TRUE(link.HasOutstanding());
    EXPECT_EQ(StateOf(second), Queued);
    ASSERT_EQ(fake.SentRequests().size(), 1u);

    fake.Deliver(AnswerWithTag(Tag(first)));
    ASSERT_TRUE(WaitForState(second, SentToHost));
    EXPECT_EQ(StateOf(first), AnsweredApproved);
    EXPECT_EQ(Entry(first).Answer.Raw, AnswerWithTag(Tag(first)));

    ASSERT_TRUE(WaitSent(2));
    const auto sent = fake.SentRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(RequestNumber(sent[0]), first);
    EXPECT_EQ(RequestNumber(sent[1]), second);
    // The first request goes with the start-up carry code, the second with
    // the one from the first answer (offsets 15..17).
    EXPECT_TRUE(sent[0].ends_with(std::string(1, Fs) + "000002" + Fs)) << sent[0];
    EXPECT_TRUE(sent[1].ends_with(std::string(1, Fs) + "QRS005" + Fs)) << sent[1];
    EXPECT_EQ(link.CarryCode(), "QRS");
    EXPECT_EQ(observer.Sending, 2);
    EXPECT_EQ(observer.Responses, 1);
    link.Stop();
    Timings().WakeUps = true;
}

INSTANTIATE_TEST_SUITE_P(WakeUps, HostLinkOrderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// With the timed pass out of reach only the wake-ups move requests: an entry
// added while the link is free is sent at once, and one added while a request
// is outstanding goes out when the answer comes.
TEST_F(HostLinkTest, WakeUpsAloneCarryRequestsWhenNoTimedPassComes) {
    Timings().HostPass = std::chrono::hours(1);
    Timings().HostAnswerLimit = std::chrono::hours(1);
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());

    const auto first = Queue(MakeRequest("c1"));
    ASSERT_TRUE(WaitForState(first, SentToHost));
    ASSERT_TRUE(WaitSent(1));
    const auto second = Queue(MakeRequest("c2"));
    const auto third = Queue(MakeRequest("c3", TranBalance));
    EXPECT_EQ(StateOf(second), Queued);

    fake.Deliver(AnswerWithTag(Tag(first)));
    ASSERT_TRUE(WaitForState(second, SentToHost));
    EXPECT_EQ(StateOf(first), AnsweredApproved);
    EXPECT_EQ(StateOf(third), Queued);

    fake.Deliver(AnswerWithTag(Tag(second)));
    ASSERT_TRUE(WaitForState(third, SentToHost));
    ASSERT_TRUE(WaitSent(3));
    const auto sent = fake.SentRequests();
    EXPECT_EQ(RequestNumber(sent[0]), first);
    EXPECT_EQ(RequestNumber(sent[1]), second);
    EXPECT_EQ(RequestNumber(sent[2]), third);
    link.Stop();
}

TEST_F(HostLinkTest, AnswerBeforeSendReturnsIsMatched) {
    auto config = CFakeVede::Defaults();
    config.AnswerMode = FakeAnswerBeforeReturn;
    fake.Configure(config);
    const auto request = Queue(MakeRequest("c1"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(request, AnsweredApproved));
    const auto sentTime = Entry(request).SentTime;
    // Past the answer limit the request must still hold its answer.
    ASSERT_TRUE(WaitUntil([&] { return HostClockNow() > sentTime + 11; }));
    ASSERT_TRUE(WaitPasses(link, 2));
    EXPECT_EQ(StateOf(request), AnsweredApproved);
    EXPECT_TRUE(WaitUntil([&] { return !link.HasOutstanding(); }));
}

TEST_F(HostLinkTest, UnansweredRequestTimesOutAndFreesTheLink) {
    const auto first = Queue(MakeRequest("c1"));
    const auto second = Queue(MakeRequest("c1"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());

    ASSERT_TRUE(WaitForState(second, SentToHost));
    const CRequest expired = Entry(first);
    EXPECT_EQ(expired.State, TimedOut);
    // Limit of 10 host-clock units: expired only once the clock passed it.
    EXPECT_GT(HostClockNow(), expired.SentTime + 10);
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(fake.SentRequests().size(), 2u);
}

// --- which answers settle, which free the link ------------------------------------

// Entries in every state an answer may name, with the first one outstanding.
// Nothing expires meanwhile: only answers move the link.
struct CSettleScene {
    std::int32_t Outstanding = 0;
    std::int32_t Queued = 0;
    std::int32_t Finished = 0;
    std::int32_t TimedOut = 0;
};

struct SettleCase {
    const char* Name;
    std::string (*TagOf)(const CSettleScene&);
    bool Settles;
    const char* LogLine;
    friend void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.Name; }
};

class HostLinkSettleTest : public HostLinkTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(HostLinkSettleTest, OnlyTheOutstandingRequestsAnswerSettlesAndFreesTheLink) {
    Timings().HostAnswerLimit = std::chrono::hours(1);
    CSettleScene scene;
    scene.Outstanding = Queue(MakeRequest("c1"));
    scene.Queued = Queue(MakeRequest("c2"));
    CRequest finished = MakeRequest("c3");
    finished.State = Finished;
    scene.Finished = Queue(finished);
    CRequest timedOut = MakeRequest("c4");
    timedOut.State = TimedOut;
    scene.TimedOut = Queue(timedOut);
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(scene.Outstanding, SentToHost));
    ASSERT_TRUE(WaitSent(1));

    const std::string answer = AnswerWithTag(GetParam().TagOf(scene), "AA", "QRS");
    fake.Deliver(answer);
    ASSERT_TRUE(WaitUntil([&] { return observer.Responses >= 1; }));
    ASSERT_TRUE(WaitPasses(link, 3));

    if (GetParam().Settles) {
        EXPECT_EQ(StateOf(scene.Outstanding), AnsweredApproved);
        EXPECT_TRUE(WaitForState(scene.Queued, SentToHost));
        EXPECT_EQ(link.CarryCode(), "QRS");
    } else {
        EXPECT_EQ(StateOf(scene.Outstanding), SentToHost);
        EXPECT_EQ(StateOf(scene.Queued), Queued);
        EXPECT_TRUE(link.HasOutstanding());
        EXPECT_EQ(fake.SentRequests().size(), 1u);
        // The carry code comes only from an answer that settles.
        EXPECT_EQ(link.CarryCode(), "000");
    }
    EXPECT_EQ(StateOf(scene.Finished), Finished);
    EXPECT_EQ(StateOf(scene.TimedOut), TimedOut);
    link.Stop();
    const auto log = LogText();
    EXPECT_NE(log.find(GetParam().LogLine), std::string::npos) << log;
}

std::string TagText(std::int32_t sequenceNo) { return Tag(sequenceNo); }

INSTANTIATE_TEST_SUITE_P(
    Answers, HostLinkSettleTest,
    ::testing::Values(
        SettleCase{"Outstanding", [](const CSettleScene& s) { return TagText(s.Outstanding); }, true,
                   "RESPONSE from VEDE ->AA"},
        // The tag of a request still queued: it was never sent, so nothing
        // the host did can be its outcome.
        SettleCase{"Queued", [](const CSettleScene& s) { return TagText(s.Queued); }, false,
                   "GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->AA"},
        SettleCase{"Finished", [](const CSettleScene& s) { return TagText(s.Finished); }, false,
                   "GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->AA"},
        SettleCase{"TimedOut", [](const CSettleScene& s) { return TagText(s.TimedOut); }, false,
                   "Code:AA AuthCode:AUTH99 Balance:777"},
        SettleCase{"Unknown", [](const CSettleScene&) { return std::string("999998"); }, false,
                   "GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->AA"},
        SettleCase{"NotDigits", [](const CSettleScene&) { return std::string("00000X"); }, false,
                   "GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->AA"},
        SettleCase{"ShortTag", [](const CSettleScene&) { return std::string("42"); }, false,
                   "GOT SHORT RESPONSE TAG FROM VEDE ->AA"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HostLinkTest, DuplicateAnswerSettlesNothingTheSecondTime) {
    Timings().HostAnswerLimit = std::chrono::hours(1);
    const auto first = Queue(MakeRequest("c1"));
    const auto second = Queue(MakeRequest("c2"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(first, SentToHost));
    fake.Deliver(AnswerWithTag(Tag(first), "06", "ABC"));
    ASSERT_TRUE(WaitForState(second, SentToHost));
    fake.Deliver(AnswerWithTag(Tag(first), "AA", "XYZ"));
    ASSERT_TRUE(WaitUntil([&] { return observer.Responses >= 2; }));
    ASSERT_TRUE(WaitPasses(link, 3));
    EXPECT_EQ(StateOf(first), AnsweredDeclined);
    EXPECT_EQ(Entry(first).Answer.ResponseCode, "06");
    EXPECT_EQ(StateOf(second), SentToHost);
    EXPECT_TRUE(link.HasOutstanding());
    EXPECT_EQ(link.CarryCode(), "ABC");
}

// The first try of a NoNSFSale is finished (its second attempt queued) when
// the host repeats its decline: the repeat must not make it declined again,
// or its client would queue a second retry (a second debit, a second reply).
TEST_F(HostLinkTest, RepeatedAnswerToAFinishedFirstTryIsNotTakenAgain) {
    Timings().HostAnswerLimit = std::chrono::hours(1);
    CRequest firstTry = MakeRequest("c1", TranNoNSFSale);
    const auto first = Queue(firstTry);
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(first, SentToHost));
    fake.Deliver(AnswerWithTag(Tag(first), "06"));
    ASSERT_TRUE(WaitForState(first, AnsweredDeclined));
    // What its client does with the decline, driven here directly.
    CRequest done = Entry(first);
    done.State = Finished;
    ASSERT_TRUE(CPendingRequestTable::Instance().UpdateIf(first, AnsweredDeclined, done));
    fake.Deliver(AnswerWithTag(Tag(first), "06"));
    ASSERT_TRUE(WaitUntil([&] { return observer.Responses >= 2; }));
    ASSERT_TRUE(WaitPasses(link, 2));
    EXPECT_EQ(StateOf(first), Finished);
}

// A time-out frees the link for the next request while the host may still
// hold the first. The first one's late answer must not free the link again,
// or every further time-out leaves one more request queued at the host and
// the answers of every later request come too late.
TEST_F(HostLinkTest, LateAnswerLeavesTheTimeOutAndTheNextRequestOutstanding) {
    const auto first = Queue(MakeRequest("c1"));
    {
        CVedeHostLink expiring(&observer, FakeOptions());
        ASSERT_TRUE(expiring.Start());
        ASSERT_TRUE(WaitForState(first, TimedOut));
    }
    // From here on only answers move the link.
    Timings().HostAnswerLimit = std::chrono::hours(1);
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    const auto second = Queue(MakeRequest("c2"));
    const auto third = Queue(MakeRequest("c3"));
    ASSERT_TRUE(WaitForState(second, SentToHost));

    fake.Deliver(AnswerWithTag(Tag(first)));
    ASSERT_TRUE(WaitUntil([&] { return observer.Responses >= 1; }));
    ASSERT_TRUE(WaitPasses(link, 3));
    EXPECT_EQ(StateOf(first), TimedOut);
    EXPECT_EQ(StateOf(second), SentToHost);
    EXPECT_EQ(StateOf(third), Queued);
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(fake.SentRequests().size(), 2u);

    fake.Deliver(AnswerWithTag(Tag(second)));
    ASSERT_TRUE(WaitForState(third, SentToHost));
    EXPECT_EQ(StateOf(second), AnsweredApproved);
    link.Stop();
    const auto log = LogText();
    EXPECT_NE(log.find("LATE RESPONSE for timed-out request " + Tag(first) + " from c1 Code:AA AuthCode:AUTH99 Balance:777"),
              std::string::npos)
        << log;
}

// A host that answers a timed-out request late, under the next request's
// number (answers shifted by one): the answer names nothing but that number,
// so the link must be back in step with the host before it sends the next
// request, or the next request takes the late answer as its own (approved,
// with another card's AuthCode and balance). With parameter 6 "Y" the link
// only disconnects and the send connects again.
struct ResyncCase {
    const char* Name;
    const char* DoNotConnect;
    int Connects;
    const char* LogLine;
    friend void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.Name; }
};

class HostLinkResyncTest : public HostLinkTest, public ::testing::WithParamInterface<ResyncCase> {};

TEST_P(HostLinkResyncTest, LateAnswerUnderTheNextNumberSettlesNothing) {
    SetMerchantParams(GetParam().DoNotConnect);
    const auto first = Queue(MakeRequest("c1", TranSale, "1234", "6000000000000001=1230"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitSent(1));
    // The host's late approval of the first request, tagged with the number
    // the next request gets; it comes once that request has been sent.
    fake.DeliverAfterNextSend(AnswerWithTag(Tag(first + 1), "AA"));
    ASSERT_TRUE(WaitForState(first, TimedOut));
    const auto before = fake.Counts();
    const auto second = Queue(MakeRequest("c2", TranSale, "500", "6000000000000002=1230"));
    ASSERT_EQ(second, first + 1);
    ASSERT_TRUE(WaitSent(2));
    ASSERT_TRUE(WaitUntil([&] { return StateOf(second) != SentToHost && StateOf(second) != Queued; }));
    EXPECT_EQ(StateOf(second), TimedOut);
    EXPECT_TRUE(Entry(second).Answer.Raw.empty());
    const auto after = fake.Counts();
    EXPECT_GE(after.Disconnect - before.Disconnect, 1);
    EXPECT_EQ(after.Connect - before.Connect, GetParam().Connects);
    link.Stop();
    const auto log = LogText();
    EXPECT_NE(log.find(GetParam().LogLine), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    ConnectAtStart, HostLinkResyncTest,
    ::testing::Values(ResyncCase{"Connects", "N", 1, "RECONNECTED to VEDE after a time-out"},
                      ResyncCase{"DoesNotConnect", "Y", 0,
                                 "DISCONNECTED from VEDE after a time-out; the next send connects again"}),
    [](const auto& info) { return std::string(info.param.Name); });

// When the connection cannot be opened again after a time-out, nothing goes
// over the old one: the request at the head of the queue fails unsent (its
// lane hears that no money moved) with the library's reason, and the next
// request tries to connect again.
TEST_F(HostLinkTest, FailedReconnectFailsTheNextRequestUnsentAndIsTriedAgain) {
    auto config = CFakeVede::Defaults();
    CFakeVede::SetLastError(config, "Host unreachable: refused");
    fake.Configure(config);
    const auto first = Queue(MakeRequest("c1"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(first, TimedOut));

    config.ConnectResult = 0;
    fake.Configure(config);
    const auto second = Queue(MakeRequest("c2"));
    ASSERT_TRUE(WaitForState(second, SendFailed));
    EXPECT_EQ(Entry(second).HostErrorText, "Host unreachable: refused");
    EXPECT_EQ(fake.SentRequests().size(), 1u);

    config.ConnectResult = 1;
    fake.Configure(config);
    const auto third = Queue(MakeRequest("c3"));
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(RequestNumber(fake.SentRequests()[1]), third);
    link.Stop();
    const auto log = LogText();
    for (const std::string& line : {std::string(ConnectFailedText) + " Err:Host unreachable: refused",
                                   std::string("SEND ** FAILED ** ->{Truncated} from c2 Err:Host unreachable: refused"),
                                   std::string("RECONNECTED to VEDE after a time-out")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// A malformed answer must not put its bytes into the next, unrelated
// request: the carry code is taken only when it is three printable
// characters, else the next request carries "000".
struct CarryCase {
    const char* Name;
    std::string (*AnswerFor)(std::int32_t sequenceNo);
    const char* NextCarry;
    friend void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.Name; }
};

class HostLinkCarryTest : public HostLinkTest, public ::testing::WithParamInterface<CarryCase> {};

TEST_P(HostLinkCarryTest, NextRequestCarriesOnlyAUsableCode) {
    Timings().HostAnswerLimit = std::chrono::hours(1);
    const auto first = Queue(MakeRequest("c1"));
    const auto second = Queue(MakeRequest("c2"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitSent(1));
    fake.Deliver(GetParam().AnswerFor(first));
    ASSERT_TRUE(WaitSent(2));
    const std::string next = fake.SentRequests()[1];
    EXPECT_EQ(RequestNumber(next), second);
    EXPECT_EQ(std::count(next.begin(), next.end(), Fs), 5) << next;
    const std::string tail = std::string(GetParam().NextCarry) + "002" + Fs;
    ASSERT_GE(next.size(), tail.size());
    EXPECT_EQ(next.substr(next.size() - tail.size()), tail);
    EXPECT_EQ(link.CarryCode(), GetParam().NextCarry);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostLinkCarryTest,
    ::testing::Values(
        CarryCase{"Usable", [](std::int32_t n) { return AnswerWithTag(Tag(n), "AA", "Q S"); }, "Q S"},
        // Field 1 empty: offsets 15..17 fall on the text and a separator.
        CarryCase{"EmptyResponseCode",
                  [](std::int32_t n) {
                      return std::string(1, Fs) + "DECLINED BY HOST" + Fs + Tag(n) + Fs + "777" + Fs;
                  },
                  "000"},
        CarryCase{"ControlByte", [](std::int32_t n) { return AnswerWithTag(Tag(n), "06", "Q\x01S"); }, "000"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Steps of the system clock (NTP, date -s, a resumed virtual machine) do not
// move the answer limit either way.
TEST_F(HostLinkTest, ClockStepsNeitherExpireNorHoldTheOutstandingRequest) {
    struct CStepBack {
        std::int64_t Stepped = 0;
        ~CStepBack() { StepWallClockForTest(-Stepped); }
    } steps;
    Timings().HostAnswerLimit = std::chrono::seconds(2);
    const auto held = Queue(MakeRequest("c1"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(held, SentToHost));
    StepWallClockForTest(120'000);
    steps.Stepped += 120'000;
    ASSERT_TRUE(WaitPasses(link, 5));
    EXPECT_EQ(StateOf(held), SentToHost);
    fake.Deliver(AnswerWithTag(Tag(held)));
    ASSERT_TRUE(WaitForState(held, AnsweredApproved));

    // Back by more than the hang bound: the next request still expires at
    // its limit instead of holding the link for the size of the step.
    StepWallClockForTest(-240'000);
    steps.Stepped -= 240'000;
    const auto next = Queue(MakeRequest("c2"));
    ASSERT_TRUE(WaitForState(next, TimedOut));
}

struct RefusedSendCase {
    const char* Name;
    std::string Library;
    std::string Expected;
    friend void PrintTo(const RefusedSendCase& c, std::ostream* os) { *os << c.Name; }
};

class HostLinkRefusedSendTest : public HostLinkTest, public ::testing::WithParamInterface<RefusedSendCase> {};

TEST_P(HostLinkRefusedSendTest, RefusedSendEndsSendFailedWithLibraryText) {
    CFakeVede library(GetParam().Library);
    auto config = CFakeVede::Defaults();
    config.SendResult = 0;
    CFakeVede::SetLastError(config, "Host link down (17)");
    library.Configure(config);

    const auto first = Queue(MakeRequest("c1"));
    const auto second = Queue(MakeRequest("c2"));
    CVedeHostLink link(&observer, FakeOptions(GetParam().Library));
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(second, SendFailed));
    EXPECT_EQ(Entry(first).State, SendFailed);
    EXPECT_EQ(Entry(first).HostErrorText, GetParam().Expected);
    EXPECT_TRUE(WaitUntil([&] { return !link.HasOutstanding(); }));
    link.Stop();

    const auto log = LogText();
    EXPECT_NE(log.find("SEND ** FAILED ** ->{Truncated} from c1 Err:" + GetParam().Expected), std::string::npos) << log;
    EXPECT_NE(log.find("SENDING to VEDE -> [{Truncated}] for c2"), std::string::npos) << log;
    // The host request text itself never reaches the log.
    EXPECT_EQ(log.find("KQ73HTWD"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, HostLinkRefusedSendTest,
    ::testing::Values(RefusedSendCase{"WithLastError", FakeVedePath, "Host link down (17)"},
                      RefusedSendCase{"WithoutLastError", FakeVedeNoLastErrorPath, "Function not found in DLL!"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HostLinkTest, RequestWithoutHostTextFailsInsteadOfBlockingTheQueue) {
    const auto odd = Queue(MakeRequest("c1", TranServerVersion));
    const auto next = Queue(MakeRequest("c1"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(next, SentToHost));
    EXPECT_EQ(Entry(odd).State, SendFailed);
    EXPECT_FALSE(Entry(odd).HostErrorText.empty());
    ASSERT_TRUE(WaitSent(1));
    ASSERT_TRUE(WaitPasses(link, 2));
    EXPECT_EQ(fake.SentRequests().size(), 1u);
}

// --- cancel markers -------------------------------------------------------------

TEST_F(HostLinkTest, CancelMarkerCancelsOnlyItsClientsQueuedRequests) {
    const auto sent = Queue(MakeRequest("c1"));
    const auto queued1 = Queue(MakeRequest("c1"));
    const auto other = Queue(MakeRequest("c2"));
    const auto otherCase = Queue(MakeRequest("C1"));
    const auto queued2 = Queue(MakeRequest("c1", TranBalance));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(sent, SentToHost));

    const auto marker = Queue(MakeCancelMarker("c1"));
    ASSERT_TRUE(WaitForState(marker, Finished));
    EXPECT_EQ(StateOf(sent), SentToHost);
    EXPECT_EQ(StateOf(queued1), Cancelled);
    EXPECT_EQ(StateOf(queued2), Cancelled);
    EXPECT_EQ(StateOf(other), Queued);
    EXPECT_EQ(StateOf(otherCase), Queued);

    // While the marker stays in the table it also takes what its client
    // queues after it.
    const auto later = Queue(MakeRequest("c1"));
    ASSERT_TRUE(WaitForState(later, Cancelled));

    fake.Deliver(AnswerWithTag(Tag(sent)));
    ASSERT_TRUE(WaitForState(other, SentToHost));
    EXPECT_EQ(StateOf(sent), AnsweredApproved);
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(RequestNumber(fake.SentRequests()[1]), other);
}

// --- answers ----------------------------------------------------------------------

struct BadAnswerCase {
    const char* Name;
    std::string Answer;
    std::string LogLine;
    friend void PrintTo(const BadAnswerCase& c, std::ostream* os) { *os << c.Name; }
};

class HostLinkBadAnswerTest : public HostLinkTest, public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(HostLinkBadAnswerTest, AnswerIsLoggedAndTheLinkWaitsForTheExpiry) {
    const auto first = Queue(MakeRequest("c1"));
    const auto second = Queue(MakeRequest("c2"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(first, SentToHost));

    fake.Deliver(GetParam().Answer);
    // Only the expiry of the outstanding request frees the link.
    ASSERT_TRUE(WaitForState(second, SentToHost));
    EXPECT_EQ(StateOf(first), TimedOut);
    EXPECT_EQ(link.CarryCode(), "000");
    EXPECT_EQ(observer.Responses, 1);
    link.Stop();

    const auto log = LogText();
    EXPECT_NE(log.find(GetParam().LogLine + GetParam().Answer), std::string::npos) << log;
    EXPECT_NE(log.find("RESPONSE from VEDE ->" + GetParam().Answer), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostLinkBadAnswerTest,
    ::testing::Values(
        BadAnswerCase{"ShortTag", AnswerWithTag("42"), "GOT SHORT RESPONSE TAG FROM VEDE ->"},
        BadAnswerCase{"TooFewSeparators", "AA0111111222222QRS", "GOT SHORT RESPONSE TAG FROM VEDE ->"},
        BadAnswerCase{"UnknownNumber", AnswerWithTag("999998"), "GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->"},
        // Non-digits where the number belongs name no request at all.
        BadAnswerCase{"NotDigits", AnswerWithTag("00000X"), "GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HostLinkTest, TagMatchesOnItsLastSixCharacters) {
    const auto approved = Queue(MakeRequest("c1"));
    const auto declined = Queue(MakeRequest("c1"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(approved, SentToHost));
    fake.Deliver(AnswerWithTag("AB" + Tag(approved)));
    ASSERT_TRUE(WaitForState(declined, SentToHost));
    fake.Deliver(AnswerWithTag(Tag(declined), "06", "DEF"));
    ASSERT_TRUE(WaitForState(declined, AnsweredDeclined));
    EXPECT_EQ(StateOf(approved), AnsweredApproved);
    EXPECT_EQ(Entry(declined).Answer.ResponseCode, "06");
    EXPECT_EQ(link.CarryCode(), "DEF");
}

// --- the journal row written ahead ------------------------------------------------

class HostLinkJournalTest : public HostLinkTest {
protected:
    void SetUp() override {
        HostLinkTest::SetUp();
        ASSERT_TRUE(journal.Open(".", 0));
        std::string error;
        ASSERT_TRUE(reader.Open(".", error)) << error;
    }
    void TearDown() override {
        journal.Close();
        HostLinkTest::TearDown();
    }

    // A request with its journal row, queued.
    CRequest QueueJournaled(const std::string& client) {
        CRequest r = MakeRequest(client);
        journal.RecordAccepted(r);
        r.SequenceNo = Queue(r);
        return r;
    }

    std::optional<JournalOutcome> OutcomeOf(const CRequest& r) {
        (void)journal.Flush(std::chrono::milliseconds(5000));
        const auto row = reader.Get(r.JournalId);
        return row ? std::optional<JournalOutcome>(row->Outcome) : std::nullopt;
    }

    [[nodiscard]] bool WaitOutcome(const CRequest& r, JournalOutcome outcome) {
        return WaitUntil([&] { return OutcomeOf(r) == outcome; });
    }

    CTransactionJournal journal;
    CJournalReader reader;
};

// While the host holds a request, the next one's row is written "sent"
// already, so that the answer is followed by the send without a database
// write between them. One that then does not go is taken back.
TEST_F(HostLinkJournalTest, TheNextRowIsWrittenWhileTheHostHoldsTheOneBefore) {
    const CRequest a = QueueJournaled("c1");
    const CRequest b = QueueJournaled("c2");
    const CRequest c = QueueJournaled("c3");
    CVedeHostLink link(&observer, FakeOptions());
    link.SetServices(CRequestServices::Process(&journal));
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(a.SequenceNo, SentToHost));
    ASSERT_TRUE(WaitOutcome(b, JournalOutcome::Sent)) << "the row of the request that goes next";
    EXPECT_EQ(StateOf(b.SequenceNo), Queued);
    EXPECT_EQ(OutcomeOf(c), JournalOutcome::Queued);
    ASSERT_TRUE(WaitSent(1));

    // b's lane leaves before b is sent: withdrawn, not in doubt.
    for (const CRequest& gone : CPendingRequestTable::Instance().WithdrawUnsent(b.ClientId)) {
        journal.RecordLaneGone(gone.JournalId, true);
    }
    fake.Deliver(AnswerWithTag(Tag(a.SequenceNo)));
    ASSERT_TRUE(WaitForState(c.SequenceNo, SentToHost));
    fake.Deliver(AnswerWithTag(Tag(c.SequenceNo)));
    ASSERT_TRUE(WaitForState(c.SequenceNo, AnsweredApproved));
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(RequestNumber(fake.SentRequests()[1]), c.SequenceNo);
    link.Stop();

    EXPECT_EQ(OutcomeOf(a), JournalOutcome::Approved);
    EXPECT_EQ(OutcomeOf(b), JournalOutcome::Withdrawn);
    EXPECT_EQ(OutcomeOf(c), JournalOutcome::Approved);
    EXPECT_EQ(journal.OpenInDoubtCount(), 0);
}

TEST_F(HostLinkJournalTest, ARowWrittenAheadIsTakenBackWhenTheLinkStopsFirst) {
    const CRequest a = QueueJournaled("c1");
    const CRequest b = QueueJournaled("c2");
    Timings().HostAnswerLimit = std::chrono::hours(1);
    CVedeHostLink link(&observer, FakeOptions());
    link.SetServices(CRequestServices::Process(&journal));
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitOutcome(b, JournalOutcome::Sent));
    link.HoldSends();
    fake.Deliver(AnswerWithTag(Tag(a.SequenceNo)));
    ASSERT_TRUE(WaitForState(a.SequenceNo, AnsweredApproved));
    link.Stop();

    // b was never sent: its row is queued again, for its lane to withdraw.
    EXPECT_EQ(fake.SentRequests().size(), 1u);
    EXPECT_EQ(StateOf(b.SequenceNo), Queued);
    EXPECT_EQ(OutcomeOf(b), JournalOutcome::Queued);
    const auto row = reader.Get(b.JournalId);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->SentAt.empty());
    EXPECT_EQ(row->Doubt, DoubtKind::None);
}

// --- stopping -----------------------------------------------------------------------

TEST_F(HostLinkTest, StopWithRequestOutstandingKeepsTheLinkBusy) {
    const auto outstanding = Queue(MakeRequest("c1"));
    // No time-out while the link first runs, a short one after the restart.
    Timings().HostAnswerLimit = std::chrono::hours(1);
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(outstanding, SentToHost));
    link.Stop();
    EXPECT_TRUE(link.SendsHeld());
    EXPECT_TRUE(link.HasOutstanding());
    Timings().HostAnswerLimit = std::chrono::milliseconds(100);

    const auto next = Queue(MakeRequest("c2"));
    ASSERT_TRUE(link.Start());
    EXPECT_FALSE(link.SendsHeld());
    ASSERT_TRUE(WaitForState(next, SentToHost));
    // Sent only once the outstanding one had expired.
    EXPECT_EQ(StateOf(outstanding), TimedOut);
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(RequestNumber(fake.SentRequests()[1]), next);
}

TEST_F(HostLinkTest, BusyLinkWithEmptyTableIsFreed) {
    // The lane of the outstanding request left, taking its entry along.
    const auto gone = Queue(MakeRequest("c1"));
    CVedeHostLink link(&observer, FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(gone, SentToHost));
    ClearTable();
    ASSERT_TRUE(WaitUntil([&] { return !link.HasOutstanding(); }));
    const auto request = Queue(MakeRequest("c2"));
    ASSERT_TRUE(WaitForState(request, SentToHost));
}

TEST_F(HostLinkTest, AnswersAfterStopNoLongerReachTheObserver) {
    // A library that keeps calling back after it was told to stop.
    auto config = CFakeVede::Defaults();
    config.IgnoreClear = 1;
    fake.Configure(config);
    const auto request = Queue(MakeRequest("c1"));
    auto shortLived = std::make_unique<CRecordingObserver>();
    CVedeHostLink link(shortLived.get(), FakeOptions());
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(request, SentToHost));
    link.Stop();
    // The observer is gone once the link has stopped; the link is not.
    shortLived.reset();
    fake.Deliver(AnswerWithTag(Tag(request)));
    fake.Drain();
    EXPECT_EQ(StateOf(request), AnsweredApproved);
    EXPECT_TRUE(WaitUntil([&] { return !link.HasOutstanding(); }));
}

TEST_F(HostLinkTest, StopWhileAnswersArrive) {
    auto config = CFakeVede::Defaults();
    config.AnswerMode = FakeAnswerApprove;
    fake.Configure(config);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::int32_t> requests;
        for (int i = 0; i < 20; ++i) requests.push_back(Queue(MakeRequest("c" + std::to_string(i % 3))));
        CRecordingObserver roundObserver;
        CVedeHostLink link(&roundObserver, FakeOptions());
        ASSERT_TRUE(link.Start());
        ASSERT_TRUE(WaitUntil([&] { return roundObserver.Responses >= 3; }));
        link.Stop();
        const int responses = roundObserver.Responses;
        EXPECT_LE(responses, roundObserver.Sending.load());
        ClearTable();
    }
}

}  // namespace
}  // namespace vornique::test
