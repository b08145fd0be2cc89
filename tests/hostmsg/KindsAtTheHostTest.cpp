// The gateway's kinds table and the simulated host's processing codes are two
// tables on the two sides of the wire. Every transaction kind, built into a
// host request by the gateway itself, must be one the simulated host knows,
// with the amount rule it applies, and answered without a format refusal for
// the smallest and largest amount the gateway lets through. A kind whose host
// row is missing, or whose code was copied from a kind that moves no money,
// fails here instead of declining (or approving nothing) at every store.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "config/CMerchantParamStore.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"
#include "transaction/TransactionKinds.h"
#include "vede/sim/CLedger.h"
#include "vede/sim/CSimHost.h"
#include "vede/sim/HostAnswer.h"
#include "vede/sim/HostRequest.h"

namespace vornique {
namespace {

const std::string F(1, '\x1c');

// The request a client sends for this kind (a second attempt is made from
// the request of the kind it belongs to).
CRequest Validated(const CTranKind& kind, const std::optional<std::string>& purchase) {
    std::string body = "TStream=Transaction" + F + "MerchantID=M1" + F + "TranCode=" + std::string(kind.Word) + F +
                       "TranType=PrePaid" + F + "InvoiceNo=1001" + F + "RefNo=1001" + F +
                       "AcctNo=6006491234567890" + F + "ExpDate=1229" + F + "AuthCode=A1B2C3";
    if (purchase) body += F + "Purchase=" + *purchase;
    CRequest r;
    r.ParseRequest(body);
    const CTranKind* asked = FindTranKind(ETranStream::Transaction, kind.Word);
    if (asked == nullptr || r.Fields.TranCodeId != asked->Id) return r;  // refused: no id to send under
    r.Fields.TranCodeId = kind.Id;
    r.ResponseMode = ModeAccepted;
    r.SequenceNo = 4242;
    return r;
}

// The amounts the gateway's validation lets through for a kind: its
// smallest and largest, or none where it reads none.
std::vector<std::optional<std::string>> AmountsOf(const CTranKind& kind) {
    if (kind.Amount == EAmountRule::AboveZero) return {std::string("0.01"), std::string("999999.99")};
    return {std::nullopt, std::string("5.00")};
}

class KindsAtTheHostTest : public test::InTempDir {
protected:
    void SetUp() override {
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "42"));
        ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));
        std::string error;
        ASSERT_TRUE(m_ledger.Open("ledger.db", error)) << error;
    }

    vede::CLedger m_ledger;
};

TEST_F(KindsAtTheHostTest, EveryTransactionKindIsKnownToTheSimulatedHostWithItsAmountRule) {
    std::size_t checked = 0;
    vede::CSimHost host(m_ledger);
    for (const CTranKind& kind : TranKinds) {
        if (kind.Stream != ETranStream::Transaction) continue;
        for (const auto& purchase : AmountsOf(kind)) {
            SCOPED_TRACE(std::string(kind.Word) + (kind.SecondAttempt ? " (second attempt)" : "") + " Purchase=" +
                         purchase.value_or("none"));
            CRequest r = Validated(kind, purchase);
            ASSERT_EQ(r.ResponseMode, ModeAccepted) << "the gateway refuses it: " << r.ReturnCode;
            ASSERT_TRUE(r.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), "000"));

            const vede::CParseResult parsed = vede::ParseHostRequest(r.HostRequest);
            ASSERT_EQ(parsed.Status, vede::EParse::Ok) << "the simulated host does not take code "
                                                       << kind.ProcessingCode << ": " << parsed.Why;
            EXPECT_EQ(vede::ProcessingCodeText(parsed.Request.Code), kind.ProcessingCode);
            const bool hostMovesMoney = vede::ProcessingRow(parsed.Request.Code).Amount != vede::EHostAmount::None;
            EXPECT_EQ(hostMovesMoney, kind.MovesMoney())
                << "the host's row for code " << kind.ProcessingCode << " ("
                << vede::ProcessingName(parsed.Request.Code) << ") and the kind disagree on moving money";

            const std::optional<std::string> answer = host.Answer(r.HostRequest);
            ASSERT_TRUE(answer.has_value());
            const CHostAnswer read = ParseHostAnswer(*answer);
            EXPECT_NE(read.ResponseCode, vede::Answer::InvalidRequest) << *answer;
            EXPECT_NE(read.ResponseCode, vede::Answer::InvalidAmount) << *answer;
            ++checked;
        }
    }
    EXPECT_GE(checked, 20u);
}

}  // namespace
}  // namespace vornique
