/*
 * Tests the second attempt for a declined NoNSFSale. NeedsSecondAttempt decides from the kind, the
 * decline code, the balance against the amount, and the response mode. MakeSecondAttempt derives a
 * queued NoNSFSecond request for the balance, and BuildHostRequest sends that request as a sale of
 * the balance. Declined provides the starting request, with every host and answer field filled, so
 * the tests can see which fields the copy clears and which it keeps.
 */
#include <string>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "log/CTrafficLog.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"
#include "transaction/ResponseDocuments.h"

namespace vornique {
namespace {

const std::string F(1, '\x1c');

// A NoNSFSale of 12.34 that the host declined with code 06 and a balance.
CRequest Declined(const std::string& balance) {
    // Every host and answer field is non-empty here, so clearing by MakeSecondAttempt is visible
    // in the results.
    CRequest r;
    r.Fields.TranCodeId = TranNoNSFSale;
    r.Fields.TranCode = "NoNSFSale";
    r.ResponseMode = ModeAccepted;
    r.State = AnsweredDeclined;
    r.SequenceNo = 17;
    r.ClientName = "lane-3";
    r.Envelope.KeyBlock = "0102A0B0";
    r.Envelope.UserTraceData = "trace";
    r.Fields.InvoiceNo = "INV-9";
    r.Fields.AcctNo = "6006491234567890";
    r.Fields.ExpDate = "1225";
    r.Fields.AccountData = "6006491234567890=1225";
    r.Fields.PurchaseAmount = "1234";
    r.Fields.AuthorizeAmount = "1234";
    r.HostRequest = "sent before";
    r.Answer.Raw = "06 INSUFFICIENT FUNDS" + F + "NSF" + F + "000017" + F + balance + F;
    r.Answer.ResponseCode = "06";
    r.Answer.Text = "NSF";
    r.Answer.Balance = balance;
    r.HostErrorText = "old error";
    return r;
}

// Only a NoNSFSale with code "06", an accepted response mode, and a positive balance below the
// amount qualifies. "0500" counts as 500. An equal balance, zero, negative, empty or overflowing
// balance, another code or kind, or a refused mode all give false.
TEST(SecondAttemptRule, WhenADeclinedNoNSFSaleIsTriedAgain) {
    const struct {
        const char* name;
        std::int32_t tranCodeId;
        std::string code, balance, amount;
        std::int32_t mode;
        bool expected;
    } cases[] = {
        {"balance below the amount", TranNoNSFSale, "06", "500", "1234", ModeAccepted, true},
        {"balance with leading zeros", TranNoNSFSale, "06", "0500", "1234", ModeAccepted, true},
        {"balance one cent", TranNoNSFSale, "06", "1", "1234", ModeAccepted, true},
        {"balance zero", TranNoNSFSale, "06", "0", "1234", ModeAccepted, false},
        {"balance equal to the amount", TranNoNSFSale, "06", "1234", "1234", ModeAccepted, false},
        {"balance above the amount", TranNoNSFSale, "06", "5000", "1234", ModeAccepted, false},
        {"no balance", TranNoNSFSale, "06", "", "1234", ModeAccepted, false},
        {"negative balance", TranNoNSFSale, "06", "-5", "1234", ModeAccepted, false},
        {"balance beyond any integer", TranNoNSFSale, "06", "999999999999999999999999", "1234", ModeAccepted, false},
        {"other decline code", TranNoNSFSale, "05", "500", "1234", ModeAccepted, false},
        {"plain sale", TranSale, "06", "500", "1234", ModeAccepted, false},
        {"already a second attempt", TranNoNSFSecond, "06", "500", "1234", ModeAccepted, false},
        {"reply already failed", TranNoNSFSale, "06", "500", "1234", ModeRefused, false},
    };
    for (const auto& c : cases) {
        CRequest r = Declined(c.balance);
        r.Fields.TranCodeId = c.tranCodeId;
        r.Answer.ResponseCode = c.code;
        r.Fields.AuthorizeAmount = c.amount;
        r.ResponseMode = c.mode;
        EXPECT_EQ(NeedsSecondAttempt(r), c.expected) << c.name;
    }
}

// The id becomes TranNoNSFSecond while the TranCode text stays "NoNSFSale". AuthorizeAmount takes
// the balance "500", while PurchaseAmount keeps "1234".
TEST(SecondAttemptRule, TheNewRequestAsksForTheBalance) {
    const CRequest declined = Declined("500");
    ASSERT_TRUE(NeedsSecondAttempt(declined));
    const CRequest next = MakeSecondAttempt(declined);

    EXPECT_EQ(next.Fields.TranCodeId, TranNoNSFSecond);
    EXPECT_EQ(next.Fields.TranCode, "NoNSFSale");
    EXPECT_EQ(next.Fields.AuthorizeAmount, "500");
    EXPECT_EQ(next.Fields.PurchaseAmount, "1234");
    EXPECT_EQ(next.State, Queued);
    EXPECT_FALSE(next.Answer.Approved);
    EXPECT_FALSE(next.Answer.Captured);
    for (const std::string* field :
         {&next.HostRequest, &next.Answer.Raw, &next.Answer.ResponseCode, &next.Answer.Text, &next.Answer.AuthCode,
          &next.Answer.RefNo, &next.Answer.Balance, &next.Answer.Text1, &next.Answer.Text2, &next.HostErrorText}) {
        EXPECT_EQ(*field, "");
    }
    // The declined copy's reply is not the new request's: it has none until answered.
    CTrafficLog log;
    CReplyBuilder replies(CCryptoService::Instance(), log);
    EXPECT_FALSE(replies.Final(next).has_value());
    // What ties the reply to its client and its card stays.
    EXPECT_EQ(next.ClientName, "lane-3");
    EXPECT_EQ(next.Envelope.KeyBlock, "0102A0B0");
    EXPECT_EQ(next.Envelope.UserTraceData, "trace");
    EXPECT_EQ(next.Fields.InvoiceNo, "INV-9");
    EXPECT_EQ(next.Fields.AccountData, "6006491234567890=1225");
    EXPECT_EQ(next.ResponseMode, ModeAccepted);
}

class SecondAttemptHostRequest : public test::InTempDir {};

// The second attempt goes out with the balance "500" as its amount, and its last field is "K07" +
// "0" + "02", the sale's code. The sequence number is set by the test, and 18 shows up as
// "000018".
TEST_F(SecondAttemptHostRequest, IsSentAsASaleOfTheBalance) {
    CMerchantParamSet set;
    ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
    ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "42"));
    ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));

    CRequest next = MakeSecondAttempt(Declined("500"));
    next.SequenceNo = 18;
    ASSERT_TRUE(next.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), "K07"));
    EXPECT_EQ(next.HostRequest,
              "*FNV0000260KQ73HTWD12345642" + F + "000018" + F + "6006491234567890=1225" + F + "500" + F + "K07002" + F);
}

}  // namespace
}  // namespace vornique
