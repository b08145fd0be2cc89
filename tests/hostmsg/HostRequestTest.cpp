/*
 * Tests CRequest::BuildHostRequest against exact host request text. The request is a fixed header
 * followed by the stored BIN and merchant/terminal ID. Then come separator-closed fields: the
 * six-digit sequence number, the account data, the amount, and a last field made of the carry
 * code, a "0" and the two-digit processing code. The cases cover keyed, balance and swiped
 * requests, carry padding, every operation's code, refusal of ids outside the transaction stream,
 * and parameters read again at each build.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "config/CMerchantParamStore.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"
#include "transaction/TransactionKinds.h"

namespace vornique {
namespace {

// One separator byte, used to spell out expected requests.
const std::string F(1, '\x1c');
const std::string Account = "6006491234567890";

// The merchant's BIN and merchant/terminal ID, set through the store the way
// an operator sets them.
class HostRequestTest : public test::InTempDir {
protected:
    // BIN "123456" and ID "42" appear back to back as "12345642" right after the header.
    void SetUp() override { SetMerchant("123456", "42"); }

    static void SetMerchant(const std::string& bin, const std::string& merchant) {
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, bin));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, merchant));
        ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));
    }

    // Each build takes the parameters the store holds at that moment.
    static bool BuildWithStoredParams(CRequest& r, const std::string& carryCode) {
        // GetParams is called at each build, so a SetMerchant between builds shows up in the next
        // request.
        return r.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), carryCode);
    }

    // Sequence 7 shows up as "000007". A keyed sale's account data is the account plus "=1225".
    static CRequest KeyedSale() {
        CRequest r;
        r.Fields.TranCodeId = TranSale;
        r.SequenceNo = 7;
        r.Fields.AcctNo = Account;
        r.Fields.ExpDate = "1225";
        r.Fields.AccountData = Account + "=1225";
        r.Fields.PurchaseAmount = "1234";
        r.Fields.AuthorizeAmount = "1234";
        r.ResponseMode = ModeAccepted;
        return r;
    }
};

TEST_F(HostRequestTest, KeyedSaleByteForByte) {
    CRequest r = KeyedSale();
    ASSERT_TRUE(BuildWithStoredParams(r, "000"));
    EXPECT_EQ(r.HostRequest, "*FNV0000260KQ73HTWD12345642" + F + "000007" + F + Account + "=1225" + F + "1234" + F +
                                 "000002" + F);
}

// A balance request keeps its amount field but leaves it empty, even with AuthorizeAmount "000",
// and ends with code "05".
TEST_F(HostRequestTest, BalanceSendsNoAmount) {
    CRequest r = KeyedSale();
    r.Fields.TranCodeId = TranBalance;
    r.Fields.AuthorizeAmount = "000";
    ASSERT_TRUE(BuildWithStoredParams(r, "000"));
    EXPECT_EQ(r.HostRequest,
              "*FNV0000260KQ73HTWD12345642" + F + "000007" + F + Account + "=1225" + F + F + "000005" + F);
}

// With EntryMode set, the track goes out exactly as given. Sequence 999999 fills all six digits,
// and the header differs by one character from the keyed sale's.
TEST_F(HostRequestTest, SwipedCardSendsTheRawTrack) {
    CRequest r = KeyedSale();
    const std::string track = Account + "=25121010000";
    r.Fields.EntryMode = true;
    r.Fields.AccountData = track;
    r.SequenceNo = 999999;
    ASSERT_TRUE(BuildWithStoredParams(r, "000"));
    EXPECT_EQ(r.HostRequest, "*FNV0000250KQ73HTWD12345642" + F + "999999" + F + track + F + "1234" + F + "000002" + F);
}

// The carry is zero-padded on the left and then cut to its last three characters: "" gives "000",
// "7" gives "007", and "91234" gives "234".
TEST_F(HostRequestTest, CarryCodeIsTheLastThreeOfZeroPadding) {
    const struct {
        std::string carry, sent;
    } cases[] = {{"", "000"}, {"7", "007"}, {"42", "042"}, {"K07", "K07"}, {"91234", "234"}};
    for (const auto& c : cases) {
        CRequest r = KeyedSale();
        ASSERT_TRUE(BuildWithStoredParams(r, c.carry));
        const std::string tail = F + "1234" + F + c.sent + "0" + "02" + F;
        ASSERT_GE(r.HostRequest.size(), tail.size());
        EXPECT_EQ(r.HostRequest.substr(r.HostRequest.size() - tail.size()), tail) << "carry \"" << c.carry << "\"";
    }
}

// Several operations share a code: VoidSale sends "06" like Return, and VoidReturn, VoidReload and
// both NoNSF kinds send "02" like Sale.
TEST_F(HostRequestTest, ProcessingCodeOfEveryOperation) {
    const struct {
        std::int32_t id;
        const char* code;
    } cases[] = {{TranIssue, "01"},      {TranVoidIssue, "03"},  {TranSale, "02"},
                 {TranReturn, "06"},     {TranReload, "04"},     {TranVoidSale, "06"},
                 {TranVoidReturn, "02"}, {TranVoidReload, "02"}, {TranBalance, "05"},
                 {TranNoNSFSale, "02"},  {TranNoNSFSecond, "02"}};
    for (const auto& c : cases) {
        CRequest r = KeyedSale();
        r.Fields.TranCodeId = c.id;
        ASSERT_TRUE(BuildWithStoredParams(r, "000")) << c.id;
        EXPECT_EQ(r.HostRequest.substr(r.HostRequest.size() - 4), "0" + std::string(c.code) + F) << c.id;
    }
}

// A refused build must return false and leave HostRequest as it was; "untouched" shows that
// nothing was written.
TEST_F(HostRequestTest, NoHostRequestOutsideTheOperations) {
    // Every id that names no transaction of the kinds table, so that a new
    // kind never turns a case of this test into one it should send.
    std::vector<std::int32_t> ids{-62, 100000};
    for (std::int32_t id = 0; id < 200; ++id) {
        const CTranKind* kind = FindTranKind(id);
        if (kind == nullptr || kind->Stream != ETranStream::Transaction) ids.push_back(id);
    }
    for (std::int32_t id : ids) {
        CRequest r = KeyedSale();
        r.Fields.TranCodeId = id;
        r.HostRequest = "untouched";
        EXPECT_FALSE(BuildWithStoredParams(r, "000")) << id;
        EXPECT_EQ(r.HostRequest, "untouched") << id;
    }
}

// The same request is rebuilt, so the second build overwrites the first. The 19-character header
// plus the 6-character BIN plus the 16-character ID put the first separator at index 41.
TEST_F(HostRequestTest, ParametersAreReadFreshForEachRequest) {
    CRequest r = KeyedSale();
    ASSERT_TRUE(BuildWithStoredParams(r, "000"));
    SetMerchant("654321", "1234567890123456");
    ASSERT_TRUE(BuildWithStoredParams(r, "000"));
    EXPECT_EQ(r.HostRequest.substr(0, 41), "*FNV0000260KQ73HTWD6543211234567890123456");
    EXPECT_EQ(r.HostRequest[41], '\x1c');
}

}  // namespace
}  // namespace vornique
