/*
 * Tests how fault-plan text is read into a CFaultPlan, how the plan's stall windows are computed,
 * and how CFaultDice draws faults from it. The text is comma-separated key=value items: shares
 * between 0 and 1 for each fault, plus a delay, stall, ackdelay and seed. A refused text must
 * leave the caller's plan untouched and fill in the error. Dice built from the same plan and seed
 * must draw the same sequence.
 */
#include <gtest/gtest.h>

#include "vede/sim/CFaultPlan.h"

using namespace vornique::vede;

namespace {

TEST(FaultPlan, ReadsEveryItem) {
    CFaultPlan plan;
    std::string error;
    ASSERT_TRUE(ParseFaultPlan("delay=20,drop=0.05,short=0.01,refuse=0.01,unmatched=0.01,disconnect=0.01,seed=7", plan,
                               error))
        << error;
    EXPECT_EQ(plan.Delay.count(), 20);
    EXPECT_DOUBLE_EQ(plan.Drop, 0.05);
    EXPECT_DOUBLE_EQ(plan.Short, 0.01);
    EXPECT_DOUBLE_EQ(plan.Refuse, 0.01);
    EXPECT_DOUBLE_EQ(plan.Unmatched, 0.01);
    EXPECT_DOUBLE_EQ(plan.Disconnect, 0.01);
    EXPECT_EQ(plan.Seed, 7u);
}

TEST(FaultPlan, ReadsTheHostMisbehaviours) {
    CFaultPlan plan;
    std::string error;
    // stall=1500/60 splits at the slash: StallFor gets 1500 ms and StallEvery gets the period, 60,
    // which the window test below sees as repeating every 60'000 ms.
    ASSERT_TRUE(ParseFaultPlan("dup=0.02,wrongtag=0.03,stall=1500/60,ackdelay=6000", plan, error)) << error;
    EXPECT_DOUBLE_EQ(plan.Duplicate, 0.02);
    EXPECT_DOUBLE_EQ(plan.WrongTag, 0.03);
    EXPECT_EQ(plan.StallFor.count(), 1500);
    EXPECT_EQ(plan.StallEvery.count(), 60);
    EXPECT_EQ(plan.AckDelay.count(), 6000);
}

// stall=1500/60: the first stall comes after a whole period, then one at the
// start of every period.
TEST(FaultPlan, StallWindows) {
    CFaultPlan plan;
    std::string error;
    ASSERT_TRUE(ParseFaultPlan("stall=1500/60", plan, error)) << error;
    const struct {
        long long At;
        long long Left;
    } cases[] = {{0, 0}, {1000, 0}, {59'999, 0}, {60'000, 1500}, {60'400, 1100}, {61'499, 1}, {61'500, 0},
                 {119'999, 0}, {120'000, 1500}};
    // Worked case: at 60'400 ms the window that opened at 60'000 has run 400 ms, so 1500 - 400 =
    // 1100 ms are left. At 61'500 it has ended, so 0 are left.
    for (const auto& c : cases) {
        EXPECT_EQ(plan.StallLeft(std::chrono::milliseconds(c.At)).count(), c.Left) << "at " << c.At;
    }
    // A default plan has no stall, so no time falls inside a window.
    CFaultPlan none;
    EXPECT_EQ(none.StallLeft(std::chrono::milliseconds(60'000)).count(), 0);
}

TEST(FaultPlan, EmptyTextSwitchesEverythingOff) {
    CFaultPlan plan;
    // A nonzero share set beforehand shows that empty text resets the plan rather than leaving it
    // as it was.
    plan.Drop = 0.5;
    std::string error;
    ASSERT_TRUE(ParseFaultPlan("", plan, error));
    EXPECT_EQ(plan.Drop, 0);
    CFaultDice dice(plan);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(dice.Draw(), EFault::None);
}

class FaultPlanRefused : public ::testing::TestWithParam<const char*> {};

// Drop is set to 0.25 first, so a failed parse that overwrote the plan would show here.
TEST_P(FaultPlanRefused, KeepsThePreviousPlanAndSaysWhy) {
    CFaultPlan plan;
    plan.Drop = 0.25;
    std::string error;
    EXPECT_FALSE(ParseFaultPlan(GetParam(), plan, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(plan.Drop, 0.25);
}

// Each text must be refused: a missing or non-numeric value, a share outside 0..1 or NaN, drop and
// short (or dup and wrongtag) summing past 1, a delay that is negative, fractional or above
// 600000, an unknown key, a negative seed, a stall without a period, or one as long as its period.
INSTANTIATE_TEST_SUITE_P(Texts, FaultPlanRefused,
                         ::testing::Values("drop", "drop=", "drop=1.5", "drop=-0.1", "drop=abc", "drop=nan",
                                           "drop=0.6,short=0.6", "delay=-1", "delay=600001", "delay=1.5",
                                           "explode=0.1", "seed=-3", "stall=1500", "stall=60000/60", "stall=x/5",
                                           "dup=0.6,wrongtag=0.6", "ackdelay=-1"));

struct CCertainFault {
    const char* Text;
    EFault Expected;
};

// Lets gtest show the plan text in parameter names and failure messages instead of raw bytes.
void PrintTo(const CCertainFault& c, std::ostream* os) { *os << c.Text; }

class FaultDiceCertain : public ::testing::TestWithParam<CCertainFault> {};

TEST_P(FaultDiceCertain, ShareOneAlwaysHits) {
    CFaultPlan plan;
    std::string error;
    ASSERT_TRUE(ParseFaultPlan(GetParam().Text, plan, error)) << error;
    CFaultDice dice(plan);
    // A share of 1 must hit on every one of 200 draws. A plan with only a delay must never draw a
    // fault.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(dice.Draw(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultDiceCertain,
                         ::testing::Values(CCertainFault{"refuse=1", EFault::Refuse}, CCertainFault{"drop=1", EFault::Drop},
                                           CCertainFault{"short=1", EFault::Short},
                                           CCertainFault{"unmatched=1", EFault::Unmatched},
                                           CCertainFault{"disconnect=1", EFault::Disconnect},
                                           CCertainFault{"dup=1", EFault::Duplicate},
                                           CCertainFault{"wrongtag=1", EFault::WrongTag},
                                           CCertainFault{"delay=5", EFault::None}));

TEST(FaultDice, SameSeedSameDraws) {
    CFaultPlan plan;
    std::string error;
    ASSERT_TRUE(ParseFaultPlan("drop=0.3,refuse=0.3,seed=99", plan, error));
    // Two dice from one plan with seed 99 must produce identical draws, draw for draw.
    CFaultDice a(plan), b(plan);
    int hits = 0;
    for (int i = 0; i < 500; ++i) {
        const EFault fault = a.Draw();
        ASSERT_EQ(fault, b.Draw());
        // Counts draws that hit either fault.
        hits += fault != EFault::None;
    }
    // Both kinds occur and neither always: a broken draw shows here, not a rare one.
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, 500);
}

}  // namespace
