// The in-doubt rule, one row per way a request can end.
#include "journal/JournalRules.h"

#include <gtest/gtest.h>

namespace vornique {
namespace {

using O = JournalOutcome;
using D = JournalDelivery;
using L = JournalLateAnswer;
using K = DoubtKind;

// One way a request can end: the outcome, delivery and late-answer facts given to the rule, and
// the doubt kind it must return.
struct CEnding {
    const char* Way;
    CJournalFacts Facts;
    DoubtKind Expected;
};

// Delivery matters only where money may have moved. An approval not delivered gives NotDelivered,
// a decline not delivered gives no doubt, and a time-out stays NoAnswer whether or not the lane is
// gone.
const CEnding Endings[] = {
    {"still queued", {O::Queued, D::Pending, L::None}, K::None},
    {"at the host, lane waiting", {O::Sent, D::Pending, L::None}, K::None},
    {"at the host, lane gone", {O::Sent, D::NotDelivered, L::None}, K::NoAnswer},
    {"approved, reply on its way", {O::Approved, D::Pending, L::None}, K::None},
    {"approved and delivered", {O::Approved, D::Delivered, L::None}, K::None},
    {"approved, reply not delivered", {O::Approved, D::NotDelivered, L::None}, K::NotDelivered},
    {"declined and delivered", {O::Declined, D::Delivered, L::None}, K::None},
    {"declined, reply not delivered", {O::Declined, D::NotDelivered, L::None}, K::None},
    {"timed out, never answered", {O::TimedOut, D::Delivered, L::None}, K::NoAnswer},
    {"timed out, lane gone", {O::TimedOut, D::NotDelivered, L::None}, K::NoAnswer},
    {"timed out, approved late", {O::TimedOut, D::Delivered, L::Approved}, K::ApprovedAfterTimeout},
    // A late answer can raise doubt, never clear it: only an operator does.
    {"timed out, declined late", {O::TimedOut, D::Delivered, L::Declined}, K::NoAnswer},
    {"timed out, lane gone, declined late", {O::TimedOut, D::NotDelivered, L::Declined}, K::NoAnswer},
    {"timed out, lane gone, approved late", {O::TimedOut, D::NotDelivered, L::Approved}, K::ApprovedAfterTimeout},
    {"send failed", {O::SendFailed, D::Delivered, L::None}, K::None},
    {"short answer, delivered", {O::ShortAnswer, D::Delivered, L::None}, K::ShortAnswer},
    {"short answer, not delivered", {O::ShortAnswer, D::NotDelivered, L::None}, K::ShortAnswer},
    {"cancelled by its lane", {O::Cancelled, D::Delivered, L::None}, K::None},
    {"withdrawn before sending", {O::Withdrawn, D::NotDelivered, L::None}, K::None},
    {"server stopped or died while at the host", {O::Interrupted, D::NotDelivered, L::None}, K::Interrupted},
};

// Both entry points are checked on every row, so IsInDoubt must be true exactly when InDoubtKind
// returns something other than None.
TEST(JournalRules, EveryWayARequestEnds) {
    for (const auto& ending : Endings) {
        EXPECT_EQ(InDoubtKind(ending.Facts), ending.Expected) << ending.Way;
        EXPECT_EQ(IsInDoubt(ending.Facts), ending.Expected != K::None) << ending.Way;
    }
}

// None is left out, since only a real doubt is shown with text and advice. OutcomeText is pinned
// for Withdrawn alone.
TEST(JournalRules, EveryDoubtHasTextAndAdvice) {
    for (const auto kind : {K::NoAnswer, K::Interrupted, K::ApprovedAfterTimeout, K::NotDelivered, K::ShortAnswer}) {
        EXPECT_STRNE(DoubtText(kind), "");
        EXPECT_STRNE(DoubtAdvice(kind), "");
    }
    EXPECT_STREQ(OutcomeText(O::Withdrawn), "withdrawn before sending");
}

}  // namespace
}  // namespace vornique
