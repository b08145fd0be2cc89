// Every kind of the kinds table, asked for as a client asks for it, comes out
// of validation with its id and word and goes to the host with its code: a
// new row is covered without a new test.
#include <string>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "config/CMerchantParamStore.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"
#include "transaction/TransactionKinds.h"

namespace vornique {
namespace {

const std::string F(1, '\x1c');

std::string BodyFor(const CTranKind& kind, bool withAmount, bool withAuthCode) {
    std::string body = std::string("TStream=") + (kind.Stream == ETranStream::Admin ? "Admin" : "Transaction") + F +
                       "MerchantID=M1" + F + "TranCode=" + std::string(kind.Word);
    if (kind.Stream == ETranStream::Transaction) {
        body += F + "TranType=PrePaid" + F + "InvoiceNo=1001" + F + "RefNo=1001" + F + "AcctNo=6006491234567890" + F +
                "ExpDate=1229";
    }
    if (withAmount) body += F + "Purchase=12.34";
    if (withAuthCode) body += F + "AuthCode=A1B2C3";
    return body;
}

CRequest Parsed(const std::string& body) {
    CRequest r;
    r.ParseRequest(body);
    return r;
}

class TranKindsTest : public test::InTempDir {
protected:
    void SetUp() override {
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "42"));
        ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));
    }
};

TEST_F(TranKindsTest, EveryKindAClientAsksForIsAcceptedWordedAndSentWithItsCode) {
    std::size_t asked = 0;
    for (const CTranKind& kind : TranKinds) {
        if (!kind.IsAskedForByClients()) continue;
        ++asked;
        SCOPED_TRACE(std::string(kind.Word));
        CRequest r = Parsed(BodyFor(kind, true, true));
        ASSERT_EQ(r.Fields.TranCodeId, kind.Id) << r.ReturnCode;
        EXPECT_EQ(r.Fields.TranCode, kind.Word);
        EXPECT_NE(r.Fields.TranCode, "INVALID");

        r.SequenceNo = 7;
        r.ResponseMode = ModeAccepted;
        if (kind.Stream == ETranStream::Admin) {
            EXPECT_FALSE(r.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), "000"));
            continue;
        }
        ASSERT_TRUE(r.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), "000"));
        const std::string tail = F + (kind.MovesMoney() ? "1234" : "") + F + "0000" + std::string(kind.ProcessingCode) + F;
        ASSERT_GE(r.HostRequest.size(), tail.size());
        EXPECT_EQ(r.HostRequest.substr(r.HostRequest.size() - tail.size()), tail);
    }
    EXPECT_GE(asked, 11u);
}

TEST_F(TranKindsTest, AmountAndAuthCodeRulesOfEveryTransactionKind) {
    for (const CTranKind& kind : TranKinds) {
        if (!kind.IsAskedForByClients() || kind.Stream != ETranStream::Transaction) continue;
        SCOPED_TRACE(std::string(kind.Word));
        const CRequest noAmount = Parsed(BodyFor(kind, false, true));
        if (kind.Amount == EAmountRule::Optional) {
            EXPECT_EQ(noAmount.Fields.TranCodeId, kind.Id);
            EXPECT_EQ(noAmount.Fields.AuthorizeAmount, "000");
        } else {
            EXPECT_EQ(noAmount.Fields.TranCodeId, TranNone);
            EXPECT_EQ(noAmount.ReturnCode, 100211);
        }
        const CRequest noAuthCode = Parsed(BodyFor(kind, true, false));
        EXPECT_EQ(noAuthCode.Fields.TranCodeId, kind.RequiresAuthCode ? TranNone : kind.Id);
        if (kind.RequiresAuthCode) {
            EXPECT_EQ(noAuthCode.ReturnCode, 100206);
        }
    }
}

// A kind that is tried again for the balance becomes its second-attempt row,
// which keeps the word and goes to the host with the same code.
TEST_F(TranKindsTest, SecondAttemptsKeepTheWordAndTheHostCode) {
    std::size_t retried = 0;
    for (const CTranKind& kind : TranKinds) {
        if (kind.RetriedAs == TranNone) continue;
        ++retried;
        SCOPED_TRACE(std::string(kind.Word));
        CRequest declined = Parsed(BodyFor(kind, true, true));
        ASSERT_EQ(declined.Fields.TranCodeId, kind.Id);
        declined.ResponseMode = ModeAccepted;
        declined.Answer.ResponseCode = "06";
        declined.Answer.Balance = "500";
        ASSERT_TRUE(NeedsSecondAttempt(declined));
        CRequest second = MakeSecondAttempt(declined);
        EXPECT_EQ(second.Fields.TranCodeId, kind.RetriedAs);
        EXPECT_EQ(second.Fields.TranCode, kind.Word);
        second.SequenceNo = 8;
        ASSERT_TRUE(second.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), "000"));
        EXPECT_EQ(second.HostRequest.substr(second.HostRequest.size() - 3), std::string(kind.ProcessingCode) + F);
        // A second attempt is not tried a third time.
        second.Answer.ResponseCode = "06";
        second.Answer.Balance = "100";
        EXPECT_FALSE(NeedsSecondAttempt(second));
    }
    EXPECT_EQ(retried, 1u);
}

// What the protocol guide's advice rests on: a void tells the host only the
// card and the amount (its AuthCode goes nowhere), so the host cannot find
// the transaction it takes back; a VoidSale is, byte for byte, a Return.
TEST_F(TranKindsTest, AVoidTellsTheHostOnlyTheCardAndTheAmount) {
    const auto hostText = [](const CTranKind& kind, const char* authCode) {
        CRequest r = Parsed(BodyFor(kind, true, false) + F + "AuthCode=" + authCode);
        EXPECT_EQ(r.Fields.TranCodeId, kind.Id) << r.ReturnCode;
        r.SequenceNo = 9;
        EXPECT_TRUE(r.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), "000"));
        return r.HostRequest;
    };
    std::size_t voids = 0;
    for (const CTranKind& kind : TranKinds) {
        if (kind.Reverses == TranNone) continue;
        ++voids;
        SCOPED_TRACE(std::string(kind.Word));
        const std::string text = hostText(kind, "A1B2C3");
        EXPECT_EQ(text.find("A1B2C3"), std::string::npos) << text;
        EXPECT_EQ(text, hostText(kind, "ZZ9999"));
    }
    EXPECT_EQ(voids, 4u);
    EXPECT_EQ(hostText(*FindTranKind(TranVoidSale), "A1B2C3"), hostText(*FindTranKind(TranReturn), ""));
}

}  // namespace
}  // namespace vornique
