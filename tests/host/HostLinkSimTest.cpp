// The host link against the stand-in host library running its simulated
// host in-process, with the ledger in the test's directory.
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "crypto/CCryptoService.h"
#include "host/CVedeHostLink.h"
#include "transaction/ResponseDocuments.h"
#include "journal/CJournalReader.h"
#include "journal/CTransactionJournal.h"

namespace vornique::test {
namespace {

const std::string Card = "6000000000000042";

class HostLinkSimTest : public HostLinkFixture {
protected:
    void SetUp() override {
        HostLinkFixture::SetUp();
        setenv("VEDE_API_LIBRARY", VORNIQUE_BIN_DIR "/libvede_api.so", 1);
        unsetenv("VEDE_HOST");
        unsetenv("VEDE_LEDGER");
        unsetenv("VEDE_SIM_FAULTS");
    }
    void TearDown() override {
        unsetenv("VEDE_SIM_FAULTS");
        unsetenv("VEDE_API_LIBRARY");
        HostLinkFixture::TearDown();
    }

    static CRequest CardRequest(std::int32_t tranCodeId, const std::string& amount, const std::string& client = "c1") {
        return MakeRequest(client, tranCodeId, amount, Card + "=1230");
    }

    CRecordingObserver observer;
};

TEST_F(HostLinkSimTest, QueuedRequestsAreAnsweredInOrder) {
    const auto issue = Queue(CardRequest(TranIssue, "5000"));
    const auto sale = Queue(CardRequest(TranSale, "1234", "c2"));
    const auto tooMuch = Queue(CardRequest(TranSale, "9999"));
    CVedeHostLink link(&observer);
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(tooMuch, AnsweredDeclined));

    EXPECT_EQ(StateOf(issue), AnsweredApproved);
    const CRequest approved = Entry(sale);
    EXPECT_EQ(approved.State, AnsweredApproved);
    EXPECT_EQ(approved.Answer.Balance, "3766");
    EXPECT_EQ(approved.Answer.AuthCode.size(), 6u);
    const CRequest declined = Entry(tooMuch);
    EXPECT_EQ(declined.Answer.ResponseCode, "06");
    EXPECT_EQ(declined.Answer.Balance, "3766");
    // The host hands out the next carry code with every answer.
    EXPECT_EQ(link.CarryCode(), "003");
    EXPECT_TRUE(WaitUntil([&] { return !link.HasOutstanding(); }));
    EXPECT_EQ(observer.Sending, 3);
    EXPECT_EQ(observer.Responses, 3);
}

TEST_F(HostLinkSimTest, WorksWithoutConnectingAtStart) {
    SetMerchantParams("Y");
    const auto issue = Queue(CardRequest(TranIssue, "100"));
    CVedeHostLink link(&observer);
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(issue, AnsweredApproved));
}

TEST_F(HostLinkSimTest, DroppedAnswersTimeOutOneAfterTheOther) {
    setenv("VEDE_SIM_FAULTS", "drop=1", 1);
    const auto first = Queue(CardRequest(TranIssue, "100"));
    const auto second = Queue(CardRequest(TranBalance, ""));
    CVedeHostLink link(&observer);
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(second, SentToHost));
    EXPECT_EQ(StateOf(first), TimedOut);
    ASSERT_TRUE(WaitForState(second, TimedOut));
    EXPECT_EQ(observer.Responses, 0);
}

TEST_F(HostLinkSimTest, RefusedSendCarriesTheLibraryText) {
    setenv("VEDE_SIM_FAULTS", "refuse=1", 1);
    const auto request = Queue(CardRequest(TranIssue, "100"));
    CVedeHostLink link(&observer);
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(request, SendFailed));
    EXPECT_EQ(Entry(request).HostErrorText, "Host refused the request");
    EXPECT_TRUE(WaitUntil([&] { return !link.HasOutstanding(); }));
}

TEST_F(HostLinkSimTest, ShortAnswerIsMatchedAsTooShort) {
    setenv("VEDE_SIM_FAULTS", "short=1", 1);
    const auto request = Queue(CardRequest(TranIssue, "100"));
    CVedeHostLink link(&observer);
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(request, AnsweredDeclined));
    const CRequest entry = Entry(request);
    EXPECT_TRUE(entry.Answer.TooShort);
    // Its lane's final reply is the 4001 error.
    CReplyBuilder replies(CCryptoService::Instance(), CTrafficLog::Instance());
    const auto reply = replies.Final(entry);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ReturnCode, 4001);
}

TEST_F(HostLinkSimTest, UnmatchedAnswerLeavesTheLinkToTheTimeOut) {
    setenv("VEDE_SIM_FAULTS", "unmatched=1", 1);
    const auto first = Queue(CardRequest(TranIssue, "100"));
    const auto second = Queue(CardRequest(TranBalance, ""));
    CVedeHostLink link(&observer);
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(second, SentToHost));
    // The unmatched answer settles nothing: only the time-out freed the link.
    EXPECT_EQ(StateOf(first), TimedOut);
    link.Stop();
    EXPECT_NE(LogText().find("GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->"), std::string::npos);
}

// What the link records in the transaction journal for each way the host
// side can end a request.
TEST_F(HostLinkSimTest, TheJournalRecordsHowTheHostSideEnded) {
    struct CCase {
        const char* Faults;
        ETranCodeId Kind;  // an Issue is approved, a Sale on the never-issued card declined
        JournalOutcome Outcome;
        JournalLateAnswer Late;
        DoubtKind Doubt;
    };
    const CCase cases[] = {
        {"", TranIssue, JournalOutcome::Approved, JournalLateAnswer::None, DoubtKind::None},
        {"drop=1", TranIssue, JournalOutcome::TimedOut, JournalLateAnswer::None, DoubtKind::NoAnswer},
        {"refuse=1", TranIssue, JournalOutcome::SendFailed, JournalLateAnswer::None, DoubtKind::None},
        {"short=1", TranIssue, JournalOutcome::ShortAnswer, JournalLateAnswer::None, DoubtKind::ShortAnswer},
        // Answered after the 100 ms answer limit.
        {"delay=300", TranIssue, JournalOutcome::TimedOut, JournalLateAnswer::Approved,
         DoubtKind::ApprovedAfterTimeout},
        // A late decline is noted, and the row stays in doubt: only the
        // operator clears it.
        {"delay=300", TranSale, JournalOutcome::TimedOut, JournalLateAnswer::Declined, DoubtKind::NoAnswer},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Faults);
        // A directory per case: each run starts a journal of its own.
        const std::filesystem::path dir = "case" + std::to_string(++index);
        std::filesystem::create_directory(dir);
        ClearTable();
        setenv("VEDE_SIM_FAULTS", c.Faults, 1);
        CTransactionJournal journal;
        ASSERT_TRUE(journal.Open(dir, 0));
        // A card of its own: the ledger is shared by the cases.
        CRequest issue = MakeRequest("c1", c.Kind, "100", "600000000000010" + std::to_string(index) + "=1230");
        journal.RecordAccepted(issue);
        (void)Queue(issue);
        CVedeHostLink link(&observer);
        link.SetServices(CRequestServices::Process(&journal));
        ASSERT_TRUE(link.Start());
        CJournalReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(dir, error)) << error;
        const bool settled = WaitUntil([&] {
            (void)journal.Flush(std::chrono::milliseconds(1000));
            const auto row = reader.Get(issue.JournalId);
            return row && row->Outcome == c.Outcome && row->Late == c.Late;
        });
        link.Stop();
        // Read while the journal is open: once closed, a reader shows the
        // reply that no lane took as the next start will settle it.
        const auto row = reader.Get(issue.JournalId);
        journal.Close();
        ASSERT_TRUE(row.has_value());
        EXPECT_TRUE(settled) << OutcomeText(row->Outcome);
        EXPECT_EQ(row->Doubt, c.Doubt);
        EXPECT_NE(row->SequenceNo, 0);
        EXPECT_FALSE(row->SentAt.empty());
        if (c.Outcome == JournalOutcome::Approved) {
            EXPECT_EQ(row->AuthCode.size(), 6u);
        }
        if (c.Late == JournalLateAnswer::Approved) {
            EXPECT_EQ(row->LateAuthCode.size(), 6u);
        }
    }
}

// A host that answers request N with N+1's tag: N+1, still queued, must not
// take N's outcome (another card's balance and reference number); both end
// as time-outs, each after being sent itself.
TEST_F(HostLinkSimTest, AnswerWithTheNextRequestsTagSettlesNeither) {
    setenv("VEDE_SIM_FAULTS", "wrongtag=1", 1);
    const auto first = Queue(CardRequest(TranIssue, "111"));
    const auto second = Queue(CardRequest(TranBalance, "", "c2"));
    CVedeHostLink link(&observer);
    ASSERT_TRUE(link.Start());
    ASSERT_TRUE(WaitForState(second, TimedOut));
    EXPECT_EQ(StateOf(first), TimedOut);
    EXPECT_TRUE(Entry(second).Answer.Raw.empty());
    EXPECT_EQ(observer.Sending, 2);
}

// After the host stalls, the link recovers by itself as the host works off
// the requests it took meanwhile: the time-outs stay with the stall. A link
// freed by late answers would keep several requests queued at the host, and
// every later answer would come after its limit.
TEST_F(HostLinkSimTest, RecoversAfterAHostStall) {
    setenv("VEDE_SIM_FAULTS", "delay=60,stall=700/3", 1);
    Timings().HostAnswerLimit = std::chrono::milliseconds(150);
    std::vector<std::int32_t> requests;
    for (int i = 0; i < 80; ++i) requests.push_back(Queue(CardRequest(TranBalance, "", "c" + std::to_string(i % 4))));
    CVedeHostLink link(&observer);
    ASSERT_TRUE(link.Start());
    const auto settled = [&] {
        for (const auto r : requests) {
            const auto state = StateOf(r);
            if (state == Queued || state == SentToHost) return false;
        }
        return true;
    };
    ASSERT_TRUE(WaitUntil(settled));
    // The run met the stall (3 s in); after its first time-out the link
    // went back to answered requests, ten in a row at least.
    int timedOut = 0, run = 0, longestRunAfter = 0;
    for (const auto r : requests) {
        const auto state = StateOf(r);
        if (state == TimedOut) {
            ++timedOut;
            run = 0;
        } else if (timedOut > 0 && state == AnsweredDeclined) {
            longestRunAfter = std::max(longestRunAfter, ++run);
        }
    }
    EXPECT_GT(timedOut, 0);
    EXPECT_GE(longestRunAfter, 10) << timedOut << " timed out";
}

TEST_F(HostLinkSimTest, WrongAccessKeyShowsTheLibraryText) {
    CVedeApiOptions options;
    options.AccessKey = "WRONGKEY00000000000000";
    CVedeHostLink link(&observer, options);
    EXPECT_FALSE(link.Start());
    EXPECT_EQ(observer.Messages(), std::vector<std::string>{"Access key refused"});
}

TEST_F(HostLinkSimTest, MissingLibraryIsReported) {
    setenv("VEDE_API_LIBRARY", "/nonexistent/libvede_api.so", 1);
    CVedeHostLink link(&observer);
    EXPECT_FALSE(link.Start());
    EXPECT_EQ(observer.Messages(), std::vector<std::string>{
                                       "VEDE API DLL Not Loaded! (/nonexistent/libvede_api.so: cannot open shared object file: No such file or directory)"});
}

}  // namespace
}  // namespace vornique::test
