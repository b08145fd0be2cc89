// Whole gateway in one process: the client listener, the host link and the
// stand-in host library with its simulated host and ledger in the test's
// directory, driven by the point-of-sale client library over loopback.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/CClientListener.h"
#include "client/CPendingRequestTable.h"
#include "client/CPosClient.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "host/CVedeHostLink.h"
#include "host/HostLinkState.h"
#include "log/CTrafficLog.h"
#include "platform/Timing.h"

namespace vornique::test {
namespace {

using namespace std::chrono_literals;
using client::CPosClient;
using client::CReplyDocument;
using client::CRequestKey;

constexpr auto ReplyBound = 30s;

using Items = std::vector<std::pair<std::string, std::string>>;

// Builds the request as ordered key and value pairs with a fixed merchant, invoice, reference and
// expiry. Purchase is appended only for a non-empty amount, so a Balance request passes "" and
// carries no amount at all.
Items Transaction(const std::string& tranCode, const std::string& account, const std::string& amount) {
    Items items{{"TStream", "Transaction"}, {"TranType", "PrePaid"}, {"TranCode", tranCode},
                {"MerchantID", "42"},       {"InvoiceNo", "1001"},   {"RefNo", "77"},
                {"AcctNo", account},        {"ExpDate", "1227"}};
    if (!amount.empty()) items.emplace_back("Purchase", amount);
    return items;
}

// Each test runs in its own temporary directory. SetUp shortens the host timings, stores the
// merchant parameters and starts the crypto service; the test itself then calls StartGateway and
// sends requests through Transact.
class HostEndToEndTest : public InTempDir {
protected:
    void SetUp() override {
        // Timings() is one object shared by the whole process, so it is copied here and put back
        // in TearDown; without that, the shortened values would leak into later tests.
        m_savedTimings = Timings();
        auto& t = Timings();
        t.HostPass = 5ms;
        t.HostClockResolution = 10ms;
        // A host answer limit of 200 ms, far below ReplyBound, means a dropped answer is reported
        // by the gateway long before the client stops waiting.
        t.HostAnswerLimit = 200ms;

        std::filesystem::create_directory(LogDirectoryName);
        // The pending-request table is a process-wide singleton, so requests left by an earlier
        // test are removed here as well as in TearDown.
        ClearTable();

        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "4242"));
        // An ASSERT failing in SetUp ends the test before the gateway is started.
        ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));
        ASSERT_TRUE(CCryptoService::Instance().Start());

        // The final argument 1 overwrites any inherited value. The host, ledger and fault
        // variables are unset so that nothing from the surrounding environment reaches the
        // library.
        setenv("VEDE_API_LIBRARY", VORNIQUE_BIN_DIR "/libvede_api.so", 1);
        unsetenv("VEDE_HOST");
        unsetenv("VEDE_LEDGER");
        unsetenv("VEDE_SIM_FAULTS");
    }

    void TearDown() override {
        // The order of the interface controller: no new clients, no more
        // host traffic, then the clients leave.
        if (listener) (void)listener->StopAcceptThread();
        if (link) link->Stop();
        if (listener) listener->SetGoingOffline();
        // Objects are destroyed in the reverse order of their creation in StartGateway: client,
        // then listener, then link.
        pos.reset();
        listener.reset();
        link.reset();
        CCryptoService::Instance().Stop();
        ClearTable();
        unsetenv("VEDE_SIM_FAULTS");
        unsetenv("VEDE_API_LIBRARY");
        Timings() = m_savedTimings;
    }

    // Takes a snapshot first and removes entries by sequence number afterwards, so the table is
    // never changed while it is being walked.
    static void ClearTable() {
        auto& table = CPendingRequestTable::Instance();
        std::vector<CRequest> all;
        table.SnapshotAll(all);
        for (const auto& r : all) (void)table.Remove(r.SequenceNo);
    }

    // The host link first, then the listener, as the server starts them.
    void StartGateway(const std::string& faults = {}) {
        // Must be set before the link is created so that the library sees the faults when it
        // starts; TearDown unsets it again.
        if (!faults.empty()) setenv("VEDE_SIM_FAULTS", faults.c_str(), 1);
        link = std::make_unique<CVedeHostLink>();
        ASSERT_TRUE(link->Start()) << link->ErrorText();
        listener = std::make_unique<CClientListener>();
        // Port 0 lets the system pick a free port; GetPort then gives the client the port actually
        // bound.
        listener->SetPort(0);
        ASSERT_EQ(listener->Start(), CClientListener::StartResult::Started);
        pos = std::make_unique<CPosClient>();
        ASSERT_TRUE(pos->Open("127.0.0.1", listener->GetPort(), "", ReplyBound)) << pos->FailureText();
    }

    // Sends the request, checks its acknowledgement and returns the reply.
    CReplyDocument Transact(const Items& items, const std::string& trace = "T") {
        // Every request is answered twice on the same key: first an acknowledgement, then the
        // final reply. EXPECT rather than ASSERT lets the test go on and report its own checks,
        // even when a read fails.
        CRequestKey key;
        EXPECT_TRUE(pos->SendRequest(trace, client::BuildBody(items), key)) << pos->FailureText();
        std::string document;
        CReplyDocument ack;
        EXPECT_TRUE(pos->ReadReply(&key, document, ack, ReplyBound)) << pos->FailureText();
        EXPECT_EQ(ack.CmdStatus, "Success") << document;
        // An rfind starting at position 0 only matches at the start, so this is a prefix test on
        // the acknowledgement text.
        EXPECT_EQ(ack.TextResponse.rfind("Queued:045:", 0), 0u) << document;
        CReplyDocument reply;
        EXPECT_TRUE(pos->ReadReply(&key, document, reply, ReplyBound)) << pos->FailureText();
        EXPECT_EQ(reply.UserTraceData, trace) << document;
        return reply;
    }

    // A failing ASSERT_EQ returns only from this helper; the calling test keeps running.
    void Issue(const std::string& account, const std::string& amount) {
        const auto reply = Transact(Transaction("Issue", account, amount), "issue");
        ASSERT_EQ(reply.CmdStatus, "Approved") << reply.TextResponse;
    }

    std::unique_ptr<CVedeHostLink> link;
    std::unique_ptr<CClientListener> listener;
    std::unique_ptr<CPosClient> pos;

private:
    CTimings m_savedTimings;
};

// Traced numbers: the card is issued with 50.00, and a sale of 12.34 leaves 50.00 - 12.34 = 37.66.
// The account number comes back masked to its last four digits.
TEST_F(HostEndToEndTest, IssueThenSaleIsApprovedWithTheBalance) {
    StartGateway();
    const auto issue = Transact(Transaction("Issue", "6011000000001234", "50.00"), "issue");
    EXPECT_EQ(issue.CmdStatus, "Approved");
    EXPECT_EQ(issue.Tran("Balance"), "50.00");

    const auto sale = Transact(Transaction("Sale", "6011000000001234", "12.34"), "sale-1");
    EXPECT_EQ(sale.ResponseOrigin, "Processor");
    EXPECT_EQ(sale.ReturnCodeValue(), 0);
    EXPECT_EQ(sale.CmdStatus, "Approved");
    EXPECT_EQ(sale.TextResponse, "APPROVED");
    EXPECT_EQ(sale.Tran("TranCode"), "Sale");
    EXPECT_EQ(sale.Tran("AcctNo"), "XXXXXXXXXXXX1234");
    EXPECT_EQ(sale.Tran("CaptureStatus"), "Captured");
    EXPECT_EQ(sale.Tran("AuthCode").size(), 6u);
    EXPECT_EQ(sale.Tran("RefNo").size(), 8u);
    EXPECT_EQ(sale.Tran("Purchase"), "12.34");
    EXPECT_EQ(sale.Tran("Balance"), "37.66");
}

// The sale of 12.34 exceeds the 10.00 issued, so it is declined and the balance stays at 10.00.
TEST_F(HostEndToEndTest, SaleBeyondTheBalanceIsDeclined) {
    StartGateway();
    Issue("6011000000002222", "10.00");
    const auto sale = Transact(Transaction("Sale", "6011000000002222", "12.34"));
    EXPECT_EQ(sale.CmdStatus, "Declined");
    EXPECT_EQ(sale.TextResponse, "INSUFFICIENT FUNDS");
    EXPECT_EQ(sale.Tran("CaptureStatus"), "NotCaptured");
    EXPECT_EQ(sale.Tran("Balance"), "10.00");
}

// Here 12.34 exceeds the 10.00 balance. The second attempt authorizes 10.00 while Purchase still
// reports 12.34, and the balance drops to 0.00.
TEST_F(HostEndToEndTest, NoNSFSaleIsRetriedForTheBalance) {
    StartGateway();
    Issue("6011000000003333", "10.00");
    const auto sale = Transact(Transaction("NoNSFSale", "6011000000003333", "12.34"));
    // The client hears only of the second attempt.
    EXPECT_EQ(sale.CmdStatus, "Approved");
    EXPECT_EQ(sale.Tran("Purchase"), "12.34");
    EXPECT_EQ(sale.Tran("Authorize"), "10.00");
    EXPECT_EQ(sale.Tran("Balance"), "0.00");
    // The next reply on the connection belongs to the next request.
    const auto balance = Transact(Transaction("Balance", "6011000000003333", ""), "after");
    EXPECT_EQ(balance.Tran("Balance"), "0.00");
}

// One scenario for a NoNSFSale that gets no second attempt. The last three fields are the expected
// CmdStatus, Authorize and Balance. PrintTo makes gtest show Name instead of the raw bytes.
struct NotRetriedCase {
    const char* Name;
    std::string SpentFirst;  // a Sale before the NoNSFSale; empty for none
    std::string Amount;
    std::string Status;
    std::string Authorize;
    std::string Balance;
    friend void PrintTo(const NotRetriedCase& c, std::ostream* os) { *os << c.Name; }
};

class HostEndToEndNotRetriedTest : public HostEndToEndTest, public ::testing::WithParamInterface<NotRetriedCase> {};

TEST_P(HostEndToEndNotRetriedTest, NoNSFSaleKeepsTheFirstAnswer) {
    const auto& c = GetParam();
    StartGateway();
    Issue("6011000000004444", "10.00");
    if (!c.SpentFirst.empty()) {
        ASSERT_EQ(Transact(Transaction("Sale", "6011000000004444", c.SpentFirst)).CmdStatus, "Approved");
    }
    const auto sale = Transact(Transaction("NoNSFSale", "6011000000004444", c.Amount));
    EXPECT_EQ(sale.CmdStatus, c.Status);
    EXPECT_EQ(sale.Tran("Authorize"), c.Authorize);
    EXPECT_EQ(sale.Tran("Balance"), c.Balance);
}

// EmptyCard: 10.00 is issued and spent, then 5.00 is asked for; the sale is declined, Authorize
// echoes 5.00 and the balance stays 0.00. BalanceEqualsAmount: 10.00 against 10.00 is approved at
// once, leaving 0.00. The lambda turns each Name into the test name.
INSTANTIATE_TEST_SUITE_P(Balances, HostEndToEndNotRetriedTest,
                         ::testing::Values(NotRetriedCase{"EmptyCard", "10.00", "5.00", "Declined", "5.00", "0.00"},
                                           NotRetriedCase{"BalanceEqualsAmount", "", "10.00", "Approved", "10.00",
                                                          "0.00"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HostEndToEndTest, BalanceWithoutAmount) {
    StartGateway();
    Issue("6011000000005555", "25.00");
    const auto balance = Transact(Transaction("Balance", "6011000000005555", ""));
    EXPECT_EQ(balance.CmdStatus, "Approved");
    EXPECT_EQ(balance.Tran("TranCode"), "Balance");
    EXPECT_EQ(balance.Tran("Balance"), "25.00");
}

TEST_F(HostEndToEndTest, VoidSaleGivesTheAmountBack) {
    StartGateway();
    Issue("6011000000006666", "50.00");
    const auto sale = Transact(Transaction("Sale", "6011000000006666", "20.00"));
    ASSERT_EQ(sale.Tran("Balance"), "30.00");
    auto voidItems = Transaction("VoidSale", "6011000000006666", "20.00");
    voidItems.emplace_back("AuthCode", sale.Tran("AuthCode"));
    const auto voided = Transact(voidItems);
    EXPECT_EQ(voided.CmdStatus, "Approved");
    EXPECT_EQ(voided.Tran("TranCode"), "VoidSale");
    EXPECT_EQ(voided.Tran("Balance"), "50.00");
}

// Faults is passed to StartGateway as VEDE_SIM_FAULTS. Code and Text are the ReturnCode and
// TextResponse the client must receive.
struct FaultCase {
    const char* Name;
    std::string Faults;
    int Code;
    std::string Text;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.Name; }
};

class HostEndToEndFaultTest : public HostEndToEndTest, public ::testing::WithParamInterface<FaultCase> {};

// The failure is answered by the gateway itself (origin Server, status Error) and carries no
// transaction section.
TEST_P(HostEndToEndFaultTest, FailureReachesTheClient) {
    StartGateway(GetParam().Faults);
    const auto sale = Transact(Transaction("Sale", "6011000000007777", "1.00"));
    EXPECT_EQ(sale.ReturnCodeValue(), GetParam().Code);
    EXPECT_EQ(sale.CmdStatus, "Error");
    EXPECT_EQ(sale.ResponseOrigin, "Server");
    EXPECT_EQ(sale.TextResponse, GetParam().Text);
    EXPECT_FALSE(sale.HasTranResponse);
}

// Each case sends one fault string and expects its own code and text, both produced by the
// gateway.
INSTANTIATE_TEST_SUITE_P(Faults, HostEndToEndFaultTest,
                         ::testing::Values(FaultCase{"DroppedAnswer", "drop=1", 1007, "Timeout on Response"},
                                           FaultCase{"RefusedSend", "refuse=1", 4003, "Host refused the request"}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vornique::test
