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
        HostBusyEvent().Reset();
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

TEST_F(LateHostAnswer, AfterTheTimeOutReplyGivesNoSecondReply) {
    client::CClientCrypto crypto;
    ASSERT_TRUE(crypto.SetServerPublicKey(CCryptoService::Instance().PublicKeyField()));
    client::CRequestKey key;
    std::string envelope;
    ASSERT_TRUE(crypto.BuildRequest("LATE",
                                    client::BuildBody({{"TStream", "Transaction"},
                                                       {"TranType", "PrePaid"},
                                                       {"TranCode", "Sale"},
                                                       {"MerchantID", "42"},
                                                       {"InvoiceNo", "1"},
                                                       {"RefNo", "1"},
                                                       {"AcctNo", "6011000000001234"},
                                                       {"ExpDate", "1227"},
                                                       {"Purchase", "1.00"}}),
                                    key, envelope));
    m_handler.HandleMessage(envelope);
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

}  // namespace
}  // namespace vornique::test
