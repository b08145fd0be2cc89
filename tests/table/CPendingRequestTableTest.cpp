/*
 * Unit tests for CPendingRequestTable as the client side uses it. They cover sequence numbering
 * with the wrap after 999999, storage by copy, conditional writes keyed on the state the writer
 * read, per-connection withdrawal and removal, intake gating, ordered snapshots, the added event,
 * and per-client watchers that fire on selected state changes. Each test builds its own table or
 * the five-entry fixture through MakeRequest, so numbering starts at one unless a starting value
 * is passed to the constructor. The race tests run an updater thread against Unwatch to show that
 * a running callback is waited out and that no callback starts after Unwatch.
 */
#include "client/CPendingRequestTable.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vornique {
namespace {

// Builds a queued sale in accepted mode and leaves SequenceNo for Add to fill in; later tests
// check for the default invoice INV1 to tell whether a write reached the table.
CRequest MakeRequest(const std::string& client, const std::string& invoice = "INV1") {
    CRequest r;
    r.ClientName = client;
    r.Fields.InvoiceNo = invoice;
    r.ResponseMode = ModeAccepted;
    r.Fields.TranCodeId = TranSale;
    r.State = Queued;
    return r;
}

// Reduces a list to its sequence numbers in list order, so order expectations compare as plain
// vectors.
std::vector<std::int32_t> Numbers(const std::vector<CRequest>& list) {
    std::vector<std::int32_t> out;
    for (const auto& r : list) out.push_back(r.SequenceNo);
    return out;
}

// --- numbering ---------------------------------------------------------------

TEST(PendingTableNumbering, StartsAtOneAndCounts) {
    // Add writes the number it assigns back into the caller's request, and Find by that number
    // returns a copy carrying the same number.
    CPendingRequestTable table;
    for (std::int32_t expected = 1; expected <= 3; ++expected) {
        CRequest r = MakeRequest("c");
        table.Add(r);
        EXPECT_EQ(r.SequenceNo, expected);
        CRequest stored;
        ASSERT_TRUE(table.Find(expected, stored));
        EXPECT_EQ(stored.SequenceNo, expected);
    }
    EXPECT_EQ(table.Count(), 3);
}

TEST(PendingTableNumbering, WrapsFrom999999ToOne) {
    // The constructor argument acts as the last number issued. 999998 gives 999999 to the first
    // Add, and the second Add wraps to 1, not 0.
    CPendingRequestTable table(999998);
    CRequest a = MakeRequest("c");
    CRequest b = MakeRequest("c");
    table.Add(a);
    table.Add(b);
    EXPECT_EQ(a.SequenceNo, 999999);
    EXPECT_EQ(b.SequenceNo, 1);
}

TEST(PendingTableNumbering, RemovalDoesNotResetTheCounter) {
    // Removing entry 1 does not free its number for reuse; the counter stays at 1, so the next Add
    // gets 2.
    CPendingRequestTable table;
    CRequest a = MakeRequest("c");
    table.Add(a);
    ASSERT_TRUE(table.Remove(a.SequenceNo));
    CRequest b = MakeRequest("c");
    table.Add(b);
    EXPECT_EQ(b.SequenceNo, 2);
}

// After a wrap, a number still held by a left-over entry is passed over, so
// matching by number never reaches the wrong request.
TEST(PendingTableNumbering, WrapSkipsNumbersStillInTheTable) {
    // Add gives this entry 999998. Update then stores SequenceNo 1 in it, and from then on Find
    // reaches it under 1.
    CPendingRequestTable table(999997);
    CRequest stale = MakeRequest("gone");
    table.Add(stale);  // 999998
    stale.SequenceNo = 1;
    ASSERT_TRUE(table.Update(999998, stale));  // the entry now holds 1

    // a takes 999999. The wrap would give b the number 1, but 1 is still held, so b gets 2.
    CRequest a = MakeRequest("c");
    CRequest b = MakeRequest("c");
    table.Add(a);
    table.Add(b);
    EXPECT_EQ(a.SequenceNo, 999999);
    EXPECT_EQ(b.SequenceNo, 2);

    // The left-over entry is still found under 1 and was not overwritten by b.
    CRequest found;
    ASSERT_TRUE(table.Find(1, found));
    EXPECT_EQ(found.ClientName, "gone");
}

// --- copies ------------------------------------------------------------------

TEST(PendingTableCopies, CallerChangesDoNotReachTheTable) {
    // Add stores its own copy, so changing r afterwards leaves the stored invoice at FIRST.
    CPendingRequestTable table;
    CRequest r = MakeRequest("c", "FIRST");
    table.Add(r);
    r.Fields.InvoiceNo = "CHANGED";

    std::vector<CRequest> snap;
    table.SnapshotAll(snap);
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].Fields.InvoiceNo, "FIRST");
    // Editing the snapshot copy must not reach the table either; the Find below checks this.
    snap[0].Fields.InvoiceNo = "ALSO CHANGED";

    CRequest found;
    ASSERT_TRUE(table.Find(r.SequenceNo, found));
    EXPECT_EQ(found.Fields.InvoiceNo, "FIRST");
}

TEST(PendingTableCopies, UpdateReplacesEveryField) {
    CPendingRequestTable table;
    CRequest r = MakeRequest("c");
    table.Add(r);

    CRequest changed = r;
    changed.State = AnsweredApproved;
    // The raw answer holds an embedded NUL (its length of 12 is given explicitly) and the host
    // request is 4000 bytes, so the check fails if Update cuts strings at a NUL or truncates long
    // fields.
    changed.Answer.Raw = std::string("AA\0with zero", 12);
    changed.HostRequest = std::string(4000, 'R');
    changed.Answer.Approved = true;
    ASSERT_TRUE(table.Update(r.SequenceNo, changed));

    CRequest found;
    ASSERT_TRUE(table.Find(r.SequenceNo, found));
    EXPECT_EQ(found.State, AnsweredApproved);
    EXPECT_EQ(found.Answer.Raw, changed.Answer.Raw);
    EXPECT_EQ(found.HostRequest, changed.HostRequest);
    EXPECT_TRUE(found.Answer.Approved);
    // ClientName was not changed in the copy, so it must keep its value, because changed started
    // as a copy of r.
    EXPECT_EQ(found.ClientName, "c");
}

// --- conditional writes --------------------------------------------------------

// Each writer names the state it read; a write from a stale copy fails and
// leaves the entry as the other writer left it.
struct ConditionalCase {
    const char* Name;
    std::int32_t Stored;    // state in the table when the write comes
    std::int32_t Expected;  // state the writer read
    // The expected return of UpdateIf, and whether the stored entry should show the write.
    bool Written;
};

class PendingTableConditional : public ::testing::TestWithParam<ConditionalCase> {};

TEST_P(PendingTableConditional, WritesOnlyFromTheStateItRead) {
    CPendingRequestTable table;
    CRequest r = MakeRequest("c");
    // The entry starts in the case's Stored state. The write always carries TimedOut and invoice
    // WRITTEN, so a refused write shows up as the Stored state with invoice INV1.
    r.State = GetParam().Stored;
    table.Add(r);
    CRequest write = r;
    write.State = TimedOut;
    write.Fields.InvoiceNo = "WRITTEN";
    EXPECT_EQ(table.UpdateIf(r.SequenceNo, GetParam().Expected, write), GetParam().Written);
    CRequest found;
    ASSERT_TRUE(table.Find(r.SequenceNo, found));
    EXPECT_EQ(found.State, GetParam().Written ? TimedOut : GetParam().Stored);
    EXPECT_EQ(found.Fields.InvoiceNo, GetParam().Written ? "WRITTEN" : "INV1");
}

// Only the first case names the state actually stored; in the other three the expected state
// differs, so UpdateIf must refuse them. The lambda turns each case's Name into the test name.
INSTANTIATE_TEST_SUITE_P(
    States, PendingTableConditional,
    ::testing::Values(ConditionalCase{"ExpiryOfAStillSentRequest", SentToHost, SentToHost, true},
                      // An answer came between the expiry's read and its write.
                      ConditionalCase{"ExpiryAfterTheAnswer", AnsweredApproved, SentToHost, false},
                      // The request was cancelled between the send's read and its write.
                      ConditionalCase{"SendOfACancelledRequest", Cancelled, Queued, false},
                      ConditionalCase{"WriteToAFinishedEntry", Finished, AnsweredDeclined, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// UpdateIf on a removed number returns false and does not bring the entry back.
TEST(PendingTableConditional, WriteToARemovedEntryFails) {
    CPendingRequestTable table;
    CRequest r = MakeRequest("c");
    table.Add(r);
    ASSERT_TRUE(table.Remove(r.SequenceNo));
    EXPECT_FALSE(table.UpdateIf(r.SequenceNo, Queued, r));
    EXPECT_EQ(table.Count(), 0);
}

// --- a connection's entries ----------------------------------------------------

TEST(PendingTableConnection, WithdrawTakesOnlyWhatNeverWentToTheHost) {
    // Entries of connection 1 in several phases, plus two of connection 2 under the same client
    // name, show that WithdrawUnsent and RemoveClient select by ClientId, not by name.
    CPendingRequestTable table;
    const auto add = [&table](std::uint64_t id, std::int32_t state, std::int32_t mode = ModeAccepted) {
        CRequest r = MakeRequest("10.0.0.1:0007");
        r.ClientId = id;
        r.State = state;
        r.ResponseMode = mode;
        table.Add(r);
        return r.SequenceNo;
    };
    const auto queued = add(1, Queued);
    const auto sent = add(1, SentToHost);
    const auto answered = add(1, AnsweredApproved);
    const auto marker = add(1, Finished, ModeCancelMarker);
    // Same name, another connection: the socket number was reused.
    const auto otherQueued = add(2, Queued);
    const auto otherMarker = add(2, Queued, ModeCancelMarker);
    const auto queuedLater = add(1, Queued);

    // WithdrawUnsent(1) returns, oldest first, connection 1's queued entries and its cancel-marker
    // entry, even though that marker is Finished. Sent and answered entries stay, as do both
    // entries of connection 2.
    EXPECT_EQ(Numbers(table.WithdrawUnsent(1)), (std::vector<std::int32_t>{queued, marker, queuedLater}));
    std::vector<CRequest> left;
    table.SnapshotAll(left);
    EXPECT_EQ(Numbers(left), (std::vector<std::int32_t>{sent, answered, otherQueued, otherMarker}));

    // RemoveClient takes the rest of connection 1 whatever their state, and afterwards
    // WithdrawUnsent finds nothing left for it.
    EXPECT_EQ(Numbers(table.RemoveClient(1)), (std::vector<std::int32_t>{sent, answered}));
    table.SnapshotAll(left);
    EXPECT_EQ(Numbers(left), (std::vector<std::int32_t>{otherQueued, otherMarker}));
    EXPECT_EQ(table.Count(), 2);
    EXPECT_TRUE(table.WithdrawUnsent(1).empty());
}

// AddIfOpen reports in before how many entries the table held before the add: 0 for first, 1 for
// second. While intake is closed it returns false and uses no number, so second gets first's
// number plus one.
TEST(PendingTableIntake, ClosedIntakeAddsNothing) {
    CPendingRequestTable table;
    CRequest first = MakeRequest("c");
    int before = -1;
    ASSERT_TRUE(table.AddIfOpen(first, before));
    EXPECT_EQ(before, 0);
    table.SetIntakeOpen(false);
    CRequest refused = MakeRequest("c");
    EXPECT_FALSE(table.AddIfOpen(refused, before));
    EXPECT_EQ(table.Count(), 1);
    table.SetIntakeOpen(true);
    CRequest second = MakeRequest("c");
    ASSERT_TRUE(table.AddIfOpen(second, before));
    EXPECT_EQ(before, 1);
    EXPECT_EQ(second.SequenceNo, first.SequenceNo + 1);
}

// --- snapshots -----------------------------------------------------------------

class PendingTableFive : public ::testing::Test {
protected:
    // Five entries numbered 1 to 5 with invoices INV1 to INV5; even loop indexes use client even
    // and odd ones use odd.
    void SetUp() override {
        for (int i = 0; i < 5; ++i) {
            CRequest r = MakeRequest(i % 2 ? "odd" : "even", "INV" + std::to_string(i + 1));
            table.Add(r);
        }
    }
    CPendingRequestTable table;
};

TEST_F(PendingTableFive, SnapshotAllIsOldestFirstAndEmptiesTheCallersList) {
    // Starting from nine leftover entries checks that SnapshotAll replaces the caller's list
    // instead of appending to it.
    std::vector<CRequest> snap(9, MakeRequest("leftover"));
    table.SnapshotAll(snap);
    EXPECT_EQ(Numbers(snap), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(snap[2].Fields.InvoiceNo, "INV3");

    // After number 3 is removed, the snapshot skips the gap and keeps the rest in order.
    ASSERT_TRUE(table.Remove(3));
    table.SnapshotAll(snap);
    EXPECT_EQ(Numbers(snap), (std::vector<std::int32_t>{1, 2, 4, 5}));
}

TEST_F(PendingTableFive, SnapshotByIds) {
    // With 2 and 4 removed the table holds 1, 3 and 5. Each case starts from an output list of
    // three leftovers, which must be replaced.
    ASSERT_TRUE(table.Remove(2));
    ASSERT_TRUE(table.Remove(4));
    struct Case {
        const char* name;
        std::vector<std::uint32_t> ids;
        std::vector<std::int32_t> expected;
    };
    // Results come in table order, not in the order of ids. Missing ids are skipped, and a
    // repeated id yields one copy per occurrence, so {3, 3} gives two copies of 3.
    const Case cases[] = {
        {"missing ids leave only the found, oldest first", {4, 5, 1, 2}, {1, 5}},
        {"all missing", {2, 4, 77}, {}},
        {"no ids", {}, {}},
        {"one copy per equal id", {3, 3}, {3, 3}},
        {"stops once it holds as many as ids", {5, 1}, {1, 5}},
    };
    for (const Case& c : cases) {
        std::vector<CRequest> out(3, MakeRequest("leftover"));
        table.SnapshotByIds(c.ids, out);
        EXPECT_EQ(Numbers(out), c.expected) << c.name;
    }
}

// --- operations on missing numbers -------------------------------------------------

TEST_F(PendingTableFive, UpdateAfterRemoveFailsAndDoesNotRecreate) {
    // Update on a removed number returns false without recreating the entry; Find and a second
    // Remove also fail, and the count stays at 4.
    CRequest copy;
    ASSERT_TRUE(table.Find(3, copy));
    ASSERT_TRUE(table.Remove(3));
    copy.State = Finished;
    EXPECT_FALSE(table.Update(3, copy));
    EXPECT_FALSE(table.Find(3, copy));
    EXPECT_FALSE(table.Remove(3));
    EXPECT_EQ(table.Count(), 4);
    std::vector<CRequest> snap;
    table.SnapshotAll(snap);
    EXPECT_EQ(Numbers(snap), (std::vector<std::int32_t>{1, 2, 4, 5}));
}

TEST_F(PendingTableFive, FindOfMissingLeavesTheCallersRequest) {
    // Number 0 is never issued and 6 has not been issued yet. A failed Find leaves the caller's
    // request untouched.
    CRequest out = MakeRequest("mine", "KEEP");
    EXPECT_FALSE(table.Find(0, out));
    EXPECT_FALSE(table.Find(6, out));
    EXPECT_EQ(out.Fields.InvoiceNo, "KEEP");
}

TEST_F(PendingTableFive, RemovingEveryEntryLeavesCountZero) {
    // The entries are removed out of order. Emptying the table does not reset numbering, so the
    // next Add gets 6.
    for (std::int32_t n : {5, 1, 3, 2, 4}) EXPECT_TRUE(table.Remove(n));
    EXPECT_EQ(table.Count(), 0);
    std::vector<CRequest> snap(2);
    table.SnapshotAll(snap);
    EXPECT_TRUE(snap.empty());
    CRequest next = MakeRequest("c");
    table.Add(next);
    EXPECT_EQ(next.SequenceNo, 6);
    EXPECT_EQ(table.Count(), 1);
}

// --- wake-ups --------------------------------------------------------------------

TEST(PendingTableWakeUps, AddSetsTheAddedEventOnce) {
    CPendingRequestTable table;
    // The event acts as auto-reset. A zero wait sees it set once after Add, and that successful
    // wait clears it.
    EXPECT_FALSE(table.AddedEvent().Wait(std::chrono::milliseconds(0)));
    CRequest r = MakeRequest("c");
    table.Add(r);
    EXPECT_TRUE(table.AddedEvent().Wait(std::chrono::milliseconds(0)));
    EXPECT_FALSE(table.AddedEvent().Wait(std::chrono::milliseconds(0)));
}

class PendingTableWatchers : public ::testing::Test {
protected:
    // Watchers for A and B only count their calls. a gets number 1 and b gets 2, and the fixture
    // keeps both requests so the tests can change and Update them.
    void SetUp() override {
        table.Watch("A", [this] { ++callsA; });
        table.Watch("B", [this] { ++callsB; });
        a = MakeRequest("A");
        b = MakeRequest("B");
        table.Add(a);
        table.Add(b);
    }
    CPendingRequestTable table;
    std::atomic<int> callsA{0};
    std::atomic<int> callsB{0};
    CRequest a, b;
};

TEST_F(PendingTableWatchers, CalledOnlyForAStateChangeOfItsOwnClient) {
    EXPECT_EQ(callsA, 0);  // Add is no state change

    // Update with an unchanged state calls no watcher, even though another field changed.
    a.Answer.Text = "same state";
    ASSERT_TRUE(table.Update(a.SequenceNo, a));
    EXPECT_EQ(callsA, 0);

    a.State = AnsweredApproved;
    ASSERT_TRUE(table.Update(a.SequenceNo, a));
    EXPECT_EQ(callsA, 1);
    EXPECT_EQ(callsB, 0);

    b.State = TimedOut;
    ASSERT_TRUE(table.Update(b.SequenceNo, b));
    EXPECT_EQ(callsA, 1);
    EXPECT_EQ(callsB, 1);

    // Update of a missing number returns false and calls no watcher.
    EXPECT_FALSE(table.Update(999, a));  // no entry, no wake-up
    EXPECT_EQ(callsA, 1);
}

// A client is woken only when its entry needs it: the host side's own steps
// (queued, sent) would wake it for nothing.
TEST_F(PendingTableWatchers, CalledOnlyForStatesItsClientActsOn) {
    // Each row's state differs from the previous one, so every Update is a state change. The count
    // grows for answered, cancelled, failed, timed-out and finished states, and stays the same for
    // Queued and SentToHost.
    const struct {
        RequestState State;
        bool Wakes;
    } cases[] = {
        {SentToHost, false},     {Queued, false},   {AnsweredApproved, true}, {SentToHost, false},
        {AnsweredDeclined, true}, {Cancelled, true}, {SendFailed, true},       {Queued, false},
        {TimedOut, true},        {Finished, true},
    };
    int expected = 0;
    for (const auto& c : cases) {
        a.State = c.State;
        ASSERT_TRUE(table.Update(a.SequenceNo, a));
        if (c.Wakes) ++expected;
        EXPECT_EQ(callsA, expected) << "state " << c.State;
    }
}

TEST_F(PendingTableWatchers, NeverCalledAfterUnwatch) {
    // After Unwatch the change brings no call. A repeated Unwatch, or one for an unknown name,
    // returns without effect.
    table.Unwatch("A");
    a.State = AnsweredApproved;
    ASSERT_TRUE(table.Update(a.SequenceNo, a));
    EXPECT_EQ(callsA, 0);
    table.Unwatch("A");  // a second Unwatch is harmless
    table.Unwatch("nobody");
}

TEST_F(PendingTableWatchers, AReusedNameKeepsTheNewerWatchAfterTheOlderLeaves) {
    std::atomic<int> callsNewA{0};
    // Two watches under one name, then one Unwatch: the older registration goes and the newer one
    // still fires.
    table.Watch("A", [&] { ++callsNewA; });
    table.Unwatch("A");  // the older connection of that name leaves
    a.State = AnsweredApproved;
    ASSERT_TRUE(table.Update(a.SequenceNo, a));
    EXPECT_EQ(callsA, 0);
    EXPECT_EQ(callsNewA, 1);
    table.Unwatch("A");
}

// Unwatch must wait out a call in progress: the client thread destroys what
// its watcher touches right after Unwatch returns.
TEST(PendingTableWatchRace, UnwatchWaitsForARunningCallback) {
    CPendingRequestTable table;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> unwatchReturned{false};
    std::atomic<bool> ranAfterUnwatch{false};
    table.Watch("A", [&] {
        entered.set_value();
        released.wait();
        if (unwatchReturned) ranAfterUnwatch = true;
    });
    CRequest r = MakeRequest("A");
    table.Add(r);
    r.State = AnsweredApproved;

    std::thread updater([&] { EXPECT_TRUE(table.Update(r.SequenceNo, r)); });
    // If the callback does not start within 30 seconds, the test releases the callback and joins
    // the updater before failing, so no thread outlives the test.
    if (entered.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        release.set_value();
        updater.join();
        FAIL() << "the watcher was never called";
    }
    std::thread leaver([&] {
        table.Unwatch("A");
        unwatchReturned = true;
    });
    // Give the leaver time to reach the wait; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // While the callback is held inside, Unwatch on the leaver thread must still be blocked. The
    // callback reads unwatchReturned only after release, so ranAfterUnwatch shows whether Unwatch
    // returned too early.
    EXPECT_FALSE(unwatchReturned);
    release.set_value();
    updater.join();
    leaver.join();
    EXPECT_FALSE(ranAfterUnwatch);
}

TEST(PendingTableWatchRace, NoCallAfterUnwatchUnderConcurrentUpdates) {
    CPendingRequestTable table;
    for (int round = 0; round < 50; ++round) {
        // alive is captured through a shared_ptr, and late counts callbacks that see it cleared,
        // which means they ran after Unwatch had returned.
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::atomic<int> late{0};
        table.Watch("A", [alive, &late] {
            if (!*alive) ++late;
        });
        CRequest r = MakeRequest("A");
        table.Add(r);
        std::atomic<bool> stop{false};
        // The updater alternates two states that both wake the watcher, so every Update is a state
        // change that would call it.
        std::thread updater([&] {
            CRequest copy = r;
            for (int i = 0; !stop; ++i) {
                copy.State = i % 2 ? AnsweredApproved : TimedOut;
                EXPECT_TRUE(table.Update(copy.SequenceNo, copy));
            }
        });
        std::this_thread::yield();
        // Unwatch happens while updates run. alive is cleared only after Unwatch returns, so any
        // later callback counts as late.
        table.Unwatch("A");
        *alive = false;
        stop = true;
        updater.join();
        EXPECT_EQ(late, 0) << "round " << round;
        // Each round's entry is removed so the next round starts from an empty table under the
        // same name.
        ASSERT_TRUE(table.Remove(r.SequenceNo));
    }
}

TEST(PendingTableInstance, IsOneProcessWideTable) {
    // Instance returns the same object on every call.
    EXPECT_EQ(&CPendingRequestTable::Instance(), &CPendingRequestTable::Instance());
}

}  // namespace
}  // namespace vornique
