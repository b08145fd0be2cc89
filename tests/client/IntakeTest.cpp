/*
 * Exercises the intake and reply path of a client connection against a running listener. A lane
 * sends through CPosClient; bad envelopes and bodies are refused at once, ServerVersion is
 * answered directly, and other requests are acknowledged and then queued in CPendingRequestTable.
 * Settle plays the host thread by editing a queued entry, after which the lane's client thread
 * writes the reply and removes the entry. Further tests cover cancel markers, the NoNSF retry,
 * masked logging, withdrawal and purging when a lane leaves, closed intake, and how delivery is
 * recorded in the transaction journal.
 */
#include <sys/socket.h>

#include "ClientTestEnv.h"
#include "client/CClientHandler.h"
#include "crypto/FrameReply.h"
#include "journal/CJournalReader.h"
#include "journal/CTransactionJournal.h"
#include "platform/ControlChars.h"

namespace vornique::test {
namespace {

using client::CPosClient;
using client::CReplyDocument;
using client::CRequestKey;

// The listener starts in SetUp; tests that need other timings reset it, change Timings and start
// it again.
class IntakeTest : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        StartListener();
    }

    // Sends a Sale and reads its acknowledgement.
    CReplyDocument Queue(CPosClient& pos, const std::string& trace, CRequestKey& key,
                         const std::string& body = SaleBody()) {
        // Returns the acknowledgement, read with the request's own key.
        EXPECT_TRUE(pos.SendRequest(trace, body, key));
        return NextReply(pos, &key);
    }

    // Does to the table entry of `trace` what the host thread would do.
    template <typename Change>
    void Settle(const std::string& trace, std::int32_t state, Change change) {
        // Waits for the entry, since the acknowledgement leaves before the entry is added.
        CRequest entry;
        ASSERT_TRUE(WaitUntil([&] { return FindByTrace(trace, entry); }));
        change(entry);
        // The state is set after `change`, so a state set inside the lambda is overwritten.
        entry.State = state;
        // The update is keyed by SequenceNo, which the snapshot copy carries.
        ASSERT_TRUE(CPendingRequestTable::Instance().Update(entry.SequenceNo, entry));
    }

    static bool InTable(const std::string& trace) {
        CRequest entry;
        return FindByTrace(trace, entry);
    }
};

struct RefusalCase {
    const char* Name;
    std::string Message;
    int Code;
    const char* Text;
    std::string Trace;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.Name; }

class Refusals : public IntakeTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused message gets a clear frame, mode '0', with its own trace, and leaves nothing in the
// table.
TEST_P(Refusals, AreAnsweredAtOnceInAClearFrame) {
    const RefusalCase& c = GetParam();
    auto pos = LoggedIn();
    ASSERT_TRUE(pos->SendMessage(c.Message));
    client::CFrame frame;
    ASSERT_TRUE(pos->ReadFrame(frame, 20s));
    EXPECT_EQ(frame.Mode, '0');
    CReplyDocument reply;
    ASSERT_TRUE(client::ParseReplyDocument(frame.Body, reply));
    EXPECT_EQ(reply.ReturnCodeValue(), c.Code);
    EXPECT_EQ(reply.CmdStatus, "Error");
    EXPECT_EQ(reply.TextResponse, c.Text);
    EXPECT_EQ(reply.UserTraceData, c.Trace);
    EXPECT_EQ(CPendingRequestTable::Instance().Count(), 0);
}

// The character after FS selects the mode: '0' gives 4005, '1' 4006, 'E' 4004, unknown 4010. With
// no FS the whole text is echoed as the trace. Mode '2' without a DC1/DC2 key block, or with one
// of odd length, gives 4011.
const RefusalCase RefusalCases[] = {
    {"ClearText", std::string("T1") + FS + "0" + STX + "x", 4005, "Clear Text Request NOT supported.", "T1"},
    {"OldClient", std::string("T2") + FS + "1" + STX + "x", 4006, "Old Client NOT Supported", "T2"},
    {"WeakEncryption", std::string("T3") + FS + "E" + STX + "x", 4004, "Weak Encryption Request NOT supported.", "T3"},
    {"UnknownMode", std::string("T4") + FS + "Z" + STX + "x", 4010, "Unrecognized Request Format.", "T4"},
    {"NoFieldSeparator", "just text", 4010, "Unrecognized Request Format.", "just text"},
    {"NoKeyBlock", std::string("T5") + FS + "2" + STX + "ABCD", 4011, "Error occured while decrypting request.", "T5"},
    {"OddKeyBlock", std::string("T6") + FS + "2" + STX + "ABCD" + DC1 + "ABC" + DC2, 4011,
     "Error occured while decrypting request.", "T6"},
};

INSTANTIATE_TEST_SUITE_P(Envelope, Refusals, ::testing::ValuesIn(RefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.Name; });

TEST_F(IntakeTest, InvalidBodyIsRefusedWithItsCode) {
    auto pos = LoggedIn();
    CRequestKey key;
    // A body with only TStream lacks MerchantID, refused as 004018; ReturnCode is the six-digit
    // text of that code.
    ASSERT_TRUE(pos->SendRequest("T7", client::BuildBody({{"TStream", "Transaction"}}), key));
    const CReplyDocument reply = NextReply(*pos, &key);
    EXPECT_EQ(reply.ReturnCode, "004018");
    EXPECT_EQ(reply.TextResponse, "Merchant ID Missing.");
}

TEST_F(IntakeTest, ServerVersionDocumentIsExactAndEncrypted) {
    auto pos = LoggedIn();
    CRequestKey key;
    ASSERT_TRUE(pos->SendRequest("T-1", ServerVersionBody(), key));
    client::CFrame frame;
    ASSERT_TRUE(pos->ReadFrame(frame, 20s));
    // Mode '2': the reply is encrypted with the request's key, so OpenFrame needs `key`.
    EXPECT_EQ(frame.Mode, '2');
    std::string document;
    ASSERT_TRUE(pos->OpenFrame(frame, &key, document));
    EXPECT_EQ(document,
              "<?xml version=\"1.0\"?>\r\n"
              "<RStream>\r\n"
              "\t<CmdResponse>\r\n"
              "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
              "\t\t<QTMXReturnCode>500000</QTMXReturnCode>\r\n"
              "\t\t<CmdStatus>Success</CmdStatus>\r\n"
              "\t\t<TextResponse>RU 5.02</TextResponse>\r\n"
              "\t\t<UserTraceData>T-1</UserTraceData>\r\n"
              "\t</CmdResponse>\r\n"
              "\t<ServerVersion>\r\n"
              "\t\t<ProductName>Vornique</ProductName>\r\n"
              "\t\t<ProductClass>Host Based</ProductClass>\r\n"
              "\t\t<Provider>Vede VEDE_API</Provider>\r\n"
              "\t\t<ProductVersion>RU 5.02</ProductVersion>\r\n"
              "\t</ServerVersion>\r\n"
              "</RStream>\r\n");
    // ServerVersion is answered directly and never queued.
    EXPECT_EQ(CPendingRequestTable::Instance().Count(), 0);
}

TEST_F(IntakeTest, AcknowledgementCountsTheEntriesAhead) {
    auto pos = LoggedIn();
    CRequestKey key1, key2;
    const CReplyDocument first = Queue(*pos, "Q-1", key1);
    EXPECT_EQ(first.ReturnCode, "000000");
    EXPECT_EQ(first.CmdStatus, "Success");
    // The last field counts the entries ahead: 000 for the first request, 001 for the second.
    EXPECT_EQ(first.TextResponse, "Queued:045:000");
    EXPECT_EQ(first.UserTraceData, "Q-1");
    // The acknowledgement leaves before the entry is added.
    EXPECT_TRUE(WaitUntil([] { return CPendingRequestTable::Instance().Count() == 1; }));

    EXPECT_EQ(Queue(*pos, "Q-2", key2).TextResponse, "Queued:045:001");
    EXPECT_TRUE(WaitUntil([] { return CPendingRequestTable::Instance().Count() == 2; }));

    CRequest entry;
    ASSERT_TRUE(FindByTrace("Q-1", entry));
    EXPECT_EQ(entry.State, Queued);
    EXPECT_EQ(entry.Fields.TranCodeId, TranSale);
    EXPECT_EQ(entry.ResponseMode, ModeAccepted);
    // The client name starts with the peer address.
    EXPECT_EQ(entry.ClientName.rfind("127.0.0.1:", 0), 0u);
}

TEST_F(IntakeTest, SettledReplyReachesOnlyTheClientThatAsked) {
    auto a = LoggedIn();
    auto b = LoggedIn();
    CRequestKey keyA, keyB;
    Queue(*a, "A-1", keyA);
    // A second lane with a different card and amount, so a crossed reply would show the wrong
    // trace or account.
    Queue(*b, "B-1", keyB, SaleBody("6011000000005678", "20.00"));

    Settle("A-1", AnsweredApproved, [](CRequest& r) {
        r.Answer.Approved = true;
        r.Answer.Captured = true;
        r.Answer.Text = "APPROVED";
        r.Answer.AuthCode = "123456";
        r.Answer.Balance = "8766";
    });
    const CReplyDocument replyA = NextReply(*a, &keyA);
    EXPECT_EQ(replyA.ResponseOrigin, "Processor");
    EXPECT_EQ(replyA.CmdStatus, "Approved");
    EXPECT_EQ(replyA.UserTraceData, "A-1");
    EXPECT_EQ(replyA.Tran("AcctNo"), "XXXXXXXXXXXX1234");
    // The host's balance 8766 comes out as 87.66.
    EXPECT_EQ(replyA.Tran("Balance"), "87.66");
    // Replied, then removed from the table by its own client thread.
    EXPECT_TRUE(WaitUntil([] { return !InTable("A-1"); }));

    Settle("B-1", AnsweredDeclined, [](CRequest& r) { r.Answer.Text = "DECLINED"; });
    const CReplyDocument replyB = NextReply(*b, &keyB);
    EXPECT_EQ(replyB.CmdStatus, "Declined");
    EXPECT_EQ(replyB.UserTraceData, "B-1");
    // Each reply masks its own account, keeping the last four digits.
    EXPECT_EQ(replyB.Tran("AcctNo"), "XXXXXXXXXXXX5678");
    EXPECT_TRUE(WaitUntil([] { return CPendingRequestTable::Instance().Count() == 0; }));
}

struct SettledErrorCase {
    const char* Name;
    std::int32_t State;
    const char* ReturnCode;
    const char* Text;
};

void PrintTo(const SettledErrorCase& c, std::ostream* os) { *os << c.Name; }

class SettledErrors : public IntakeTest, public ::testing::WithParamInterface<SettledErrorCase> {};

TEST_P(SettledErrors, BecomeClearErrorReplies) {
    const SettledErrorCase& c = GetParam();
    auto pos = LoggedIn();
    CRequestKey key;
    Queue(*pos, "E-1", key);
    Settle("E-1", c.State, [](CRequest& r) { r.HostErrorText = "Host link refused the request"; });
    client::CFrame frame;
    ASSERT_TRUE(pos->ReadFrame(frame, 20s));
    // Settled errors are answered in a clear frame, not encrypted.
    EXPECT_EQ(frame.Mode, '0');
    CReplyDocument reply;
    ASSERT_TRUE(client::ParseReplyDocument(frame.Body, reply));
    EXPECT_EQ(reply.ReturnCode, c.ReturnCode);
    EXPECT_EQ(reply.TextResponse, c.Text);
    EXPECT_EQ(reply.UserTraceData, "E-1");
    EXPECT_TRUE(WaitUntil([] { return CPendingRequestTable::Instance().Count() == 0; }));
}

// SendFailed uses the entry's HostErrorText as its text; Cancelled and TimedOut use fixed texts.
const SettledErrorCase SettledErrorCases[] = {
    {"Cancelled", Cancelled, "001010", "User Abort."},
    {"TimedOut", TimedOut, "001007", "Timeout on Response"},
    {"SendFailed", SendFailed, "004003", "Host link refused the request"},
};

INSTANTIATE_TEST_SUITE_P(States, SettledErrors, ::testing::ValuesIn(SettledErrorCases),
                         [](const ::testing::TestParamInfo<SettledErrorCase>& info) { return info.param.Name; });

TEST_F(IntakeTest, CancelMarkerIsQueuedWithoutAcknowledgement) {
    auto pos = LoggedIn();
    CRequestKey saleKey;
    Queue(*pos, "S-1", saleKey);
    ASSERT_TRUE(pos->SendCancel("C-1"));
    // The next frame answers the request after the marker: the marker got none.
    CRequestKey versionKey;
    ASSERT_TRUE(pos->SendRequest("V-1", ServerVersionBody(), versionKey));
    // The reply read here answers V-1, proving the cancel marker got no acknowledgement.
    EXPECT_EQ(NextReply(*pos, &versionKey).UserTraceData, "V-1");

    CRequest marker;
    ASSERT_TRUE(FindByTrace("C-1", marker));
    EXPECT_EQ(marker.ResponseMode, ModeCancelMarker);
    EXPECT_EQ(marker.State, Queued);
    CRequest sale;
    ASSERT_TRUE(FindByTrace("S-1", sale));
    EXPECT_EQ(marker.ClientName, sale.ClientName);
    // The marker is queued behind the sale from the same client.
    EXPECT_GT(marker.SequenceNo, sale.SequenceNo);

    // The host thread finishes a marker; its client removes it without a reply.
    Settle("C-1", Finished, [](CRequest&) {});
    EXPECT_TRUE(WaitUntil([] { return !InTable("C-1"); }));
    // Finishing the marker leaves the sale in the table.
    EXPECT_TRUE(InTable("S-1"));
}

TEST_F(IntakeTest, DeclinedNoNSFSaleIsTriedAgainForTheBalance) {
    auto pos = LoggedIn();
    CRequestKey key;
    Queue(*pos, "N-1", key, SaleBody("6011000000001234", "50.00", "NoNSFSale"));
    // Declined with response 06 and a balance of 2000 makes the gateway queue a second attempt for
    // the balance.
    Settle("N-1", AnsweredDeclined, [](CRequest& r) {
        r.Answer.ResponseCode = "06";
        r.Answer.Balance = "2000";
        r.Answer.Text = "NSF";
    });

    CRequest second;
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<CRequest> all;
        CPendingRequestTable::Instance().SnapshotAll(all);
        for (const auto& r : all) {
            if (r.Fields.TranCodeId == TranNoNSFSecond && r.State == Queued) {
                second = r;
                // The first attempt must be gone, leaving only the second.
                return all.size() == 1;  // the first attempt is finished and removed
            }
        }
        return false;
    }));
    EXPECT_EQ(second.Envelope.UserTraceData, "N-1");
    // The second attempt authorizes the balance, 2000, and keeps the trace N-1.
    EXPECT_EQ(second.Fields.AuthorizeAmount, "2000");

    // Settle finds the second attempt, the only entry left with trace N-1.
    Settle("N-1", AnsweredApproved, [](CRequest& r) {
        r.Answer.Approved = true;
        r.Answer.Text = "APPROVED";
        r.Answer.Balance = "0";
    });
    const CReplyDocument reply = NextReply(*pos, &key);
    EXPECT_EQ(reply.CmdStatus, "Approved");
    EXPECT_EQ(reply.Tran("Purchase"), "50.00");
    // The reply keeps the asked Purchase of 50.00 and shows the authorized 2000 as 20.00.
    EXPECT_EQ(reply.Tran("Authorize"), "20.00");
}

TEST_F(IntakeTest, RequestIsLoggedWithCardDataMasked) {
    auto pos = LoggedIn();
    CRequestKey key;
    // CVVData is appended to the body so that its masking is also checked.
    ASSERT_TRUE(pos->SendRequest("L-1", SaleBody("6011000000001234") + FS + "CVVData=987", key));
    NextReply(*pos, &key);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Request ->[TStream=Transaction"), std::string::npos);
    EXPECT_NE(log.find("AcctNo=6011XXXXXXXXXXXX"), std::string::npos);
    EXPECT_NE(log.find("ExpDate=XXXX"), std::string::npos);
    EXPECT_NE(log.find("CVVData=XXX] from 127.0.0.1:"), std::string::npos);
    // The full card number appears nowhere in the log.
    EXPECT_EQ(log.find("6011000000001234"), std::string::npos);
    EXPECT_NE(log.find("Socket Connect from 127.0.0.1:"), std::string::npos);
}

TEST_F(IntakeTest, ClientThatLeavesWhileItsRequestWaitsHasItsEntryPurged) {
    listener.reset();
    // A short outstanding wait so the purge shows within the test.
    Timings().OutstandingWait = 300ms;
    Timings().OutstandingPoll = 10ms;
    Timings().ReadinessWait = 20ms;
    StartListener();
    auto pos = LoggedIn();
    CRequestKey key;
    Queue(*pos, "P-1", key);
    ASSERT_TRUE(WaitUntil([] { return InTable("P-1"); }));
    // The lane leaves while its entry is still queued; the entry must leave the table and the
    // connection be counted out.
    pos->Close();
    EXPECT_TRUE(WaitUntil([] { return !InTable("P-1"); }));
    EXPECT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 0; }));
}

TEST_F(IntakeTest, ReplyAfterTheClientLeftIsTriedAndTheEntryRemoved) {
    auto pos = LoggedIn();
    CRequestKey key;
    Queue(*pos, "G-1", key);
    // Already at the host: its outcome is still awaited after the lane left.
    Settle("G-1", SentToHost, [](CRequest&) {});
    pos->Close();
    // The thread is now waiting for its outstanding request.
    Settle("G-1", TimedOut, [](CRequest&) {});
    EXPECT_TRUE(WaitUntil([] { return !InTable("G-1"); }));
    EXPECT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 0; }));
}

// A lane that gave up (closed, idle, failed send) leaves nothing to be sent
// behind it: its queued requests are withdrawn at once, not after the wait
// for its outstanding replies, and never reach the host.
TEST_F(IntakeTest, QueuedRequestsOfAGoneClientAreWithdrawnAtOnce) {
    listener.reset();
    // A 60 s wait: W-2 leaving within the test shows the withdrawal does not wait for outstanding
    // replies.
    Timings().OutstandingWait = 60s;
    Timings().ReadinessWait = 20ms;
    StartListener();
    auto pos = LoggedIn();
    CRequestKey key1, key2;
    Queue(*pos, "W-1", key1);
    Queue(*pos, "W-2", key2, SaleBody("6011000000005678", "20.00"));
    Settle("W-1", SentToHost, [](CRequest&) {});
    pos->Close();
    ASSERT_TRUE(WaitUntil([] { return !InTable("W-2"); }));
    // The one at the host stays for its outcome.
    CRequest sent;
    ASSERT_TRUE(FindByTrace("W-1", sent));
    EXPECT_EQ(sent.State, SentToHost);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("withdrawn: client gone before sending (Acct XXXXXXXXXXXX5678)"), std::string::npos) << log;
    // Only the queued W-2 is logged as withdrawn; W-1 at the host is not.
    EXPECT_EQ(log.find("withdrawn: client gone before sending (Acct XXXXXXXXXXXX1234)"), std::string::npos) << log;
    // Settling W-1 ends the wait, so the client thread can end.
    Settle("W-1", TimedOut, [](CRequest&) {});
    EXPECT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 0; }));
    EXPECT_EQ(CPendingRequestTable::Instance().Count(), 0);
}

// A cancel marker belongs to its connection, not to the address:socket name
// that a later connection may get again: it leaves with its lane.
TEST_F(IntakeTest, CancelMarkerLeavesWithItsClient) {
    listener.reset();
    Timings().ReadinessWait = 20ms;
    Timings().OutstandingWait = 200ms;
    StartListener();
    auto first = LoggedIn();
    ASSERT_TRUE(first->SendCancel("C-1"));
    ASSERT_TRUE(WaitUntil([] { return InTable("C-1"); }));
    CRequest marker;
    ASSERT_TRUE(FindByTrace("C-1", marker));
    first->Close();
    // The marker leaves when its lane closes.
    ASSERT_TRUE(WaitUntil([] { return !InTable("C-1"); }));

    auto second = LoggedIn();
    CRequestKey key;
    Queue(*second, "S-1", key);
    CRequest sale;
    ASSERT_TRUE(FindByTrace("S-1", sale));
    // The next connection gets a different, non-zero ClientId, so it cannot inherit the old
    // marker.
    EXPECT_NE(sale.ClientId, marker.ClientId);
    EXPECT_NE(sale.ClientId, 0u);
}

// While the server stops, a new request is refused with 2003 and its own
// trace, never acknowledged, never queued.
TEST_F(IntakeTest, RequestDuringAStopIsRefusedWithoutAcknowledgement) {
    auto pos = LoggedIn();
    struct CReopen {
        // Reopens intake on scope exit, even when an assertion returns early, so later tests are
        // not refused.
        ~CReopen() { CPendingRequestTable::Instance().SetIntakeOpen(true); }
    } reopen;
    CPendingRequestTable::Instance().SetIntakeOpen(false);
    CRequestKey key;
    ASSERT_TRUE(pos->SendRequest("R-1", SaleBody(), key));
    const CReplyDocument reply = NextReply(*pos);
    EXPECT_EQ(reply.ReturnCodeValue(), CodeOffline);
    EXPECT_EQ(reply.TextResponse, OfflineText);
    EXPECT_EQ(reply.UserTraceData, "R-1");
    EXPECT_FALSE(InTable("R-1"));
    EXPECT_EQ(CPendingRequestTable::Instance().Count(), 0);
}

TEST_F(IntakeTest, TimedRhythmAloneStillDeliversReplies) {
    listener.reset();
    // With wake-ups off the client thread must find the settled entry by its timed checks alone.
    Timings().WakeUps = false;
    Timings().ReadinessWait = 20ms;
    StartListener();
    auto pos = LoggedIn();
    CRequestKey key;
    Queue(*pos, "W-1", key);
    Settle("W-1", TimedOut, [](CRequest&) {});
    // 001007 is the TimedOut reply.
    EXPECT_EQ(NextReply(*pos).ReturnCode, "001007");
}

// A final reply counts as delivered only when the lane's connection was open
// both ways when it was written: a lane that closes (or only stops sending)
// right after its acknowledgement still accepts the bytes of a send, so a
// successful send alone must not make an approval "delivered" and take it
// out of doubt. Log and journal say the same.
enum class ELaneAfterAck { Stays, Closes, StopsSending };

struct DeliveryCase {
    const char* Name;
    ELaneAfterAck Lane;
    bool Approved;
    JournalDelivery Delivery;
    DoubtKind Doubt;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.Name; }

// Runs the listener with a journal, so lane threads record delivery in it.
class ReplyDelivery : public IntakeTest, public ::testing::WithParamInterface<DeliveryCase> {
protected:
    void SetUp() override {
        IntakeTest::SetUp();
        listener.reset();
        // The journal is opened in the test's working directory and read back from there.
        ASSERT_TRUE(journal.Open(".", 0));
        StartListener(200, &journal);
    }
    void TearDown() override {
        // The listener goes first, so its threads end before the base teardown runs.
        listener.reset();
        IntakeTest::TearDown();
    }

    CTransactionJournal journal;
};

TEST_P(ReplyDelivery, CountsOnlyWhileTheLaneIsThereBothWays) {
    const DeliveryCase& c = GetParam();
    auto pos = LoggedIn();
    CRequestKey key;
    EXPECT_EQ(Queue(*pos, "D-1", key).ReturnCode, "000000");
    // The host link's part: the row written ahead, the request at the host.
    CRequest entry;
    ASSERT_TRUE(WaitUntil([&] { return FindByTrace("D-1", entry); }));
    entry.State = SentToHost;
    ASSERT_TRUE(CPendingRequestTable::Instance().Update(entry.SequenceNo, entry));
    // Records the row as sent, as the host link would.
    journal.RecordSent(entry);

    if (c.Lane == ELaneAfterAck::Closes) pos->Close();
    if (c.Lane == ELaneAfterAck::StopsSending) {
        // A half close: the lane stops sending but can still read.
        ASSERT_EQ(::shutdown(pos->Descriptor(), SHUT_WR), 0);
    }

    // The host answers; the journal gets the outcome before the lane replies.
    entry.Answer.Approved = c.Approved;
    entry.Answer.Captured = c.Approved;
    entry.Answer.Text = c.Approved ? "APPROVED" : "DECLINED";
    entry.Answer.AuthCode = c.Approved ? "123456" : "";
    entry.State = c.Approved ? AnsweredApproved : AnsweredDeclined;
    // The outcome is journaled before the table update that lets the client thread reply.
    journal.RecordOutcome(entry, c.Approved ? JournalOutcome::Approved : JournalOutcome::Declined);
    ASSERT_TRUE(CPendingRequestTable::Instance().Update(entry.SequenceNo, entry));

    if (c.Lane != ELaneAfterAck::Closes) {
        // The reply is written either way: a lane that only stopped sending
        // may still read it, yet the gateway cannot know that it did.
        EXPECT_EQ(NextReply(*pos, &key).CmdStatus, c.Approved ? "Approved" : "Declined");
    }
    ASSERT_TRUE(WaitUntil([] { return !InTable("D-1"); }));
    // Flushes so the reader sees the delivery written after the reply.
    ASSERT_TRUE(journal.Flush(20s));

    CJournalReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(".", error)) << error;
    const auto row = reader.Get(entry.JournalId);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Delivery, c.Delivery);
    EXPECT_EQ(row->Doubt, c.Doubt);
    // The FAILED line appears exactly when the row is marked NotDelivered.
    const bool failedLine = ReadLog().find(" sent to " + entry.ClientName + " ** FAILED **") != std::string::npos;
    EXPECT_EQ(failedLine, c.Delivery == JournalDelivery::NotDelivered) << ReadLog();
}

// Approved and not delivered is in doubt; declined and not delivered is not.
const DeliveryCase DeliveryCases[] = {
    {"LaneStaysApproved", ELaneAfterAck::Stays, true, JournalDelivery::Delivered, DoubtKind::None},
    {"LaneClosesApproved", ELaneAfterAck::Closes, true, JournalDelivery::NotDelivered, DoubtKind::NotDelivered},
    {"LaneStopsSendingApproved", ELaneAfterAck::StopsSending, true, JournalDelivery::NotDelivered,
     DoubtKind::NotDelivered},
    // No money moved: not delivered, and nothing to doubt.
    {"LaneClosesDeclined", ELaneAfterAck::Closes, false, JournalDelivery::NotDelivered, DoubtKind::None},
};

// Each case runs under its own name.
INSTANTIATE_TEST_SUITE_P(LaneAfterAck, ReplyDelivery, ::testing::ValuesIn(DeliveryCases),
                         [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace vornique::test
