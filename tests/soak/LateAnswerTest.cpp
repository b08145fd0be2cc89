// A host answer that comes after its request timed out must not give the
// client a second final reply. The client thread replies (1007) and marks
// the entry finished, then removes finished entries; a late answer that lands
// between the two turns the entry into an answered one again. Here the steps
// of the two threads are taken one after the other in that order.

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/CClientHandler.h"
#include "client/CPendingRequestTable.h"
#include "client/CPosClient.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "host/CVedeHostLink.h"
#include "host/HostLinkState.h"
#include "journal/CJournalReader.h"
#include "journal/CTransactionJournal.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"

namespace vornique::test {
namespace {

void ClearTable() {
    auto& table = CPendingRequestTable::Instance();
    std::vector<CRequest> all;
    table.SnapshotAll(all);
    for (const auto& r : all) (void)table.Remove(r.SequenceNo);
}

// Every frame the handler has sent so far on its end of the socket pair.
std::vector<client::CFrame> ReadFrames(int fd, std::string& pending) {
    char chunk[65536];
    for (;;) {
        const auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<client::CFrame> frames;
    for (auto etx = pending.find(ETX); etx != std::string::npos; etx = pending.find(ETX)) {
        const std::string text = pending.substr(0, etx);
        pending.erase(0, etx + 1);
        client::CFrame frame;
        if (text.size() >= 5) {
            frame.Mode = text[1];
            frame.Body = text.substr(5);
        }
        frames.push_back(frame);
    }
    return frames;
}

class LateHostAnswer : public InTempDir {
protected:
    void SetUp() override {
        std::filesystem::create_directory(LogDirectoryName);
        ClearTable();
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "4242"));
        ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));
        ASSERT_TRUE(CCryptoService::Instance().Start());
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair), 0);
        sockaddr_storage peer{};
        peer.ss_family = AF_INET;
        m_handler.Attach(m_pair[0], peer, -1, nullptr);
    }
    void TearDown() override {
        (void)CTrafficLog::Instance().Flush(std::chrono::milliseconds(20000));
        CCryptoService::Instance().Stop();
        ClearTable();
        ::close(m_pair[0]);
        ::close(m_pair[1]);
    }

    CClientHandler m_handler;
    int m_pair[2] = {-1, -1};
    std::string m_pending;
};

// A Sale's envelope as a point of sale sends it.
std::string SaleEnvelope(const std::string& trace, const std::string& refNo) {
    client::CClientCrypto crypto;
    EXPECT_TRUE(crypto.SetServerPublicKey(CCryptoService::Instance().PublicKeyField()));
    client::CRequestKey key;
    std::string envelope;
    EXPECT_TRUE(crypto.BuildRequest(trace,
                                    client::BuildBody({{"TStream", "Transaction"},
                                                       {"TranType", "PrePaid"},
                                                       {"TranCode", "Sale"},
                                                       {"MerchantID", "42"},
                                                       {"InvoiceNo", "1"},
                                                       {"RefNo", refNo},
                                                       {"AcctNo", "6011000000001234"},
                                                       {"ExpDate", "1227"},
                                                       {"Purchase", "1.00"}}),
                                    key, envelope));
    return envelope;
}

TEST_F(LateHostAnswer, AfterTheTimeOutReplyGivesNoSecondReply) {
    m_handler.HandleMessage(SaleEnvelope("LATE", "1"));
    ASSERT_EQ(ReadFrames(m_pair[1], m_pending).size(), 1u) << "the acknowledgement";

    // The host thread gave up on the answer.
    auto& table = CPendingRequestTable::Instance();
    std::vector<CRequest> all;
    table.SnapshotAll(all);
    ASSERT_EQ(all.size(), 1u);
    CRequest entry = all[0];
    entry.State = TimedOut;
    ASSERT_TRUE(table.Update(entry.SequenceNo, entry));

    // Client thread: the 1007 reply goes out and the entry is finished.
    m_handler.ProcessPending();
    auto frames = ReadFrames(m_pair[1], m_pending);
    ASSERT_EQ(frames.size(), 1u);
    client::CReplyDocument reply;
    ASSERT_TRUE(client::ParseReplyDocument(frames[0].Body, reply));
    EXPECT_EQ(reply.ReturnCodeValue(), 1007);

    // Library thread: the answer comes late, before the entry is removed.
    char sequence[8];
    std::snprintf(sequence, sizeof sequence, "%06d", entry.SequenceNo);
    const std::string answer = std::string("AA0261212143346001") + "00000042" + FS + "APPROVED" + FS + sequence + FS +
                               "9900" + FS + "AUTH01";
    OnHostResponse(answer.data(), static_cast<std::int32_t>(answer.size()));

    // Client thread: its next passes.
    m_handler.RemoveFinished();
    m_handler.ProcessPending();
    m_handler.RemoveFinished();

    frames = ReadFrames(m_pair[1], m_pending);
    EXPECT_TRUE(frames.empty()) << "a second final reply for one request: " << frames.size();
    EXPECT_EQ(table.Count(), 0);
    EXPECT_TRUE(m_handler.PendingIds().empty());
}

// Intake and reply delivery in the transaction journal: an accepted request
// gets its row, a delivered reply is marked, and what a leaving lane leaves
// behind is withdrawn (never sent) or in doubt (at the host).
TEST_F(LateHostAnswer, TheLaneRecordsItsRequestsAndRepliesInTheJournal) {
    CTransactionJournal journal;
    ASSERT_TRUE(journal.Open(".", 0));
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    {
        CClientHandler handler(CRequestServices::Process(&journal));
        sockaddr_storage peer{};
        handler.Attach(pair[0], peer, -1, nullptr);
        for (const char* ref : {"R1", "R2", "R3"}) handler.HandleMessage(SaleEnvelope(std::string("T-") + ref, ref));

        auto& table = CPendingRequestTable::Instance();
        std::vector<CRequest> all;
        table.SnapshotAll(all);
        ASSERT_EQ(all.size(), 3u);
        // The first approved, the second at the host, the third still queued.
        CRequest approved = all[0];
        approved.Answer.Raw = "AA0261212143346001000000420APPROVED";
        approved.State = AnsweredApproved;
        ASSERT_TRUE(table.Update(approved.SequenceNo, approved));
        CRequest sent = all[1];
        sent.State = SentToHost;
        ASSERT_TRUE(table.Update(sent.SequenceNo, sent));
        journal.RecordSent(sent);
        handler.ProcessPending();
        handler.RemoveFinished();
        // The lane leaves.
        handler.LeaveTable();
    }
    ASSERT_TRUE(journal.Flush(std::chrono::milliseconds(20000)));
    CJournalReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(".", error)) << error;
    const auto rows = reader.All();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].PosRefNo, "R1");
    EXPECT_EQ(rows[0].UserTraceData, "T-R1");
    EXPECT_EQ(rows[0].Account, "XXXXXXXXXXXX1234");
    EXPECT_EQ(rows[0].AuthorizeAmount, 100);
    EXPECT_EQ(rows[0].Delivery, JournalDelivery::Delivered);
    EXPECT_EQ(rows[1].Outcome, JournalOutcome::Sent);
    EXPECT_EQ(rows[1].Doubt, DoubtKind::NoAnswer);
    EXPECT_EQ(rows[2].Outcome, JournalOutcome::Withdrawn);
    EXPECT_EQ(rows[2].Doubt, DoubtKind::None);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace vornique::test
