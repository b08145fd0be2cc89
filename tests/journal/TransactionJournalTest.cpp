// The transaction journal against real files: rows through their life,
// the previous run's open rows, a busy database, a damaged or unusable file,
// retention and resolving.
#include "journal/CTransactionJournal.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "JournalTestSupport.h"
#include "journal/CJournalReader.h"
#include "journal/SqliteHandle.h"
#include "transaction/TransactionKinds.h"

namespace vornique {
namespace {

using namespace std::chrono_literals;
using test::Answered;
using test::Sale;

// Timings is shared global state. SetUp saves it and TearDown restores it, so a test that shortens
// a bound cannot change the next test.
class TransactionJournal : public test::InTempDir {
protected:
    void SetUp() override { saved = Timings(); }
    void TearDown() override { Timings() = saved; }

    // Flushes first, so rows the journal still has queued are on file before a separate reader
    // opens it. A missing row fails the test and returns a default row, so later checks fail
    // instead of reading an empty optional.
    CJournalRow Row(std::int64_t id) {
        EXPECT_TRUE(journal.Flush(5000ms));
        CJournalReader reader;
        std::string error;
        EXPECT_TRUE(reader.Open(".", error)) << error;
        auto row = reader.Get(id);
        EXPECT_TRUE(row.has_value()) << "row " << id;
        return row.value_or(CJournalRow{});
    }

    CTimings saved;
    CTransactionJournal journal;
};

// Sale passes 19 digits and the amount "1111". The row keeps the amount as the number 1111 and the
// account as 15 X's plus the last four, "0123".
TEST_F(TransactionJournal, ARowFollowsItsRequestAndKeepsNoCardData) {
    ASSERT_TRUE(journal.Open(".", 400));
    CRequest sale = Sale("6006491234567890123", "1111", 41);
    journal.RecordAccepted(sale);
    ASSERT_NE(sale.JournalId, 0);
    journal.RecordSent(sale);
    journal.RecordOutcome(Answered(sale, true), JournalOutcome::Approved);
    journal.RecordDelivery(sale.JournalId, true);

    const CJournalRow row = Row(sale.JournalId);
    EXPECT_EQ(row.Outcome, JournalOutcome::Approved);
    EXPECT_EQ(row.Delivery, JournalDelivery::Delivered);
    EXPECT_EQ(row.AuthCode, "A1B2C3");
    EXPECT_EQ(row.AuthorizeAmount, 1111);
    EXPECT_EQ(row.SequenceNo, 41);
    EXPECT_EQ(row.PosRefNo, "R-77");
    EXPECT_EQ(row.UserTraceData, "lane 3 / 12");
    EXPECT_FALSE(row.SentAt.empty());
    EXPECT_EQ(row.Doubt, DoubtKind::None);
    EXPECT_EQ(row.Account, "XXXXXXXXXXXXXXX0123");
    journal.Close();

    // Nothing of the card beyond its last four digits, in any file.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        // Every file left in the directory is read whole and searched for the first twelve digits
        // and for the track tail that Sale appends to AccountData.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().find("600649123456"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.str().find("2912101"), std::string::npos) << entry.path();
    }
    // Mode 0600 means only the owner may read or write the journal file.
    struct stat st {};
    ASSERT_EQ(::stat(JournalFileName, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The rows the tool lists, read by a process of its own as an operator would.
int RowsSeenByTheTool() {
    const std::string command = std::string(VORNIQUE_BIN_DIR) + "/vornique-setup -C . journal --csv > tool.out 2>&1";
    if (std::system(command.c_str()) != 0) return -1;
    std::ifstream in("tool.out");
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("XXXX") != std::string::npos) ++rows;
    }
    return rows;
}

TEST_F(TransactionJournal, AnOperatorReadingWhileTheServerWritesLosesNoRow) {
    // The operator's reader closing its connection must not find itself the
    // last one and take the write-ahead file away from the running journal.
    ASSERT_TRUE(journal.Open(".", 400));
    // Each round flushes, then a separate process opens and closes its own reader. The count must
    // grow by exactly one each time, so closing that reader loses no earlier row.
    for (std::int32_t n = 1; n <= 6; ++n) {
        // Distinct 19-digit accounts, 6006491234567891001 through 6006491234567891006.
        CRequest sale = Sale("600649123456789" + std::to_string(1000 + n), "100", n);
        journal.RecordAccepted(sale);
        journal.RecordSent(sale);
        ASSERT_TRUE(journal.Flush(5000ms));
        EXPECT_EQ(RowsSeenByTheTool(), n);
    }
    journal.Close();
}

TEST_F(TransactionJournal, EachEndingSetsItsDoubt) {
    ASSERT_TRUE(journal.Open(".", 400));
    // Each case drives a freshly accepted Sale through Run and states the outcome and doubt the
    // stored row must end with.
    struct CCase {
        const char* Way;
        std::function<void(CRequest&)> Run;
        JournalOutcome Outcome;
        DoubtKind Doubt;
    };
    const CCase cases[] = {
        {"timed out", [&](CRequest& r) { journal.RecordSent(r); journal.RecordOutcome(r, JournalOutcome::TimedOut); },
         JournalOutcome::TimedOut, DoubtKind::NoAnswer},
        {"timed out, approved late",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordOutcome(r, JournalOutcome::TimedOut);
             // A late answer is matched by sequence number, not by journal id.
             journal.RecordLateAnswer(r.SequenceNo, Answered(r, true).Answer);
         },
         JournalOutcome::TimedOut, DoubtKind::ApprovedAfterTimeout},
        // Information, never proof: only the operator clears this doubt.
        {"timed out, declined late",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordOutcome(r, JournalOutcome::TimedOut);
             journal.RecordLateAnswer(r.SequenceNo, Answered(r, false).Answer);
         },
         JournalOutcome::TimedOut, DoubtKind::NoAnswer},
        // An answer that settles nothing writes no outcome, not even on a row
        // still "sent" (written ahead, or before its time-out was recorded).
        {"an unmatched decline naming a row still sent",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordLateAnswer(r.SequenceNo, Answered(r, false).Answer);
         },
         JournalOutcome::Sent, DoubtKind::None},
        {"an unmatched approval, then the time-out",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordLateAnswer(r.SequenceNo, Answered(r, true).Answer);
             // The approval arrives before the time-out is recorded, so it matches nothing. The
             // row ends NoAnswer, not ApprovedAfterTimeout.
             journal.RecordOutcome(r, JournalOutcome::TimedOut);
             journal.RecordDelivery(r.JournalId, true);
         },
         JournalOutcome::TimedOut, DoubtKind::NoAnswer},
        {"approved, reply failed",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordOutcome(Answered(r, true), JournalOutcome::Approved);
             journal.RecordDelivery(r.JournalId, false);
         },
         JournalOutcome::Approved, DoubtKind::NotDelivered},
        {"lane gone while at the host, then approved",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordLaneGone(r.JournalId);
             // Once the lane has gone, the host's answer is recorded by sequence number. An
             // approval that no lane received leaves NotDelivered doubt, while the decline in the
             // next case leaves none.
             journal.RecordAnswerOfGoneLane(r.SequenceNo, Answered(r, true).Answer);
         },
         JournalOutcome::Approved, DoubtKind::NotDelivered},
        {"lane gone while at the host, then declined",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordLaneGone(r.JournalId);
             journal.RecordAnswerOfGoneLane(r.SequenceNo, Answered(r, false).Answer);
         },
         JournalOutcome::Declined, DoubtKind::None},
        {"lane gone before sending", [&](CRequest& r) { journal.RecordLaneGone(r.JournalId); },
         JournalOutcome::Withdrawn, DoubtKind::None},
        {"cancelled", [&](CRequest& r) { journal.RecordOutcome(r, JournalOutcome::Cancelled); },
         JournalOutcome::Cancelled, DoubtKind::None},
        {"send failed",
         [&](CRequest& r) { journal.RecordSent(r); journal.RecordOutcome(r, JournalOutcome::SendFailed); },
         JournalOutcome::SendFailed, DoubtKind::None},
        {"short answer, delivered",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordOutcome(r, JournalOutcome::ShortAnswer);
             journal.RecordDelivery(r.JournalId, true);
         },
         JournalOutcome::ShortAnswer, DoubtKind::ShortAnswer},
        {"an answer after the outcome does not change it",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordOutcome(Answered(r, false), JournalOutcome::Declined);
             // The second outcome is ignored; the first recorded outcome, Declined, stays.
             journal.RecordOutcome(Answered(r, true), JournalOutcome::Approved);
             journal.RecordDelivery(r.JournalId, true);
         },
         JournalOutcome::Declined, DoubtKind::None},
        // The host link writes the next request's row while the host holds
        // the one before; a request that then does not go is undone.
        {"written ahead, then another request went first",
         [&](CRequest& r) { journal.RecordSent(r); journal.RecordNotSent(r); }, JournalOutcome::Queued,
         DoubtKind::None},
        {"written ahead, its lane gone before the send",
         [&](CRequest& r) { journal.RecordSent(r); journal.RecordLaneGone(r.JournalId, true); },
         JournalOutcome::Withdrawn, DoubtKind::None},
        {"written ahead, its lane gone, then undone by the link",
         [&](CRequest& r) {
             journal.RecordSent(r);
             // Passing true withdraws the written-ahead row, and the later RecordNotSent leaves it
             // Withdrawn. The last case calls RecordLaneGone without it, and that row stays Sent
             // with NoAnswer doubt.
             journal.RecordLaneGone(r.JournalId, true);
             journal.RecordNotSent(r);
         },
         JournalOutcome::Withdrawn, DoubtKind::None},
        {"written ahead, undone after its lane had gone",
         [&](CRequest& r) {
             journal.RecordSent(r);
             // A failed delivery recorded before the undo also ends Withdrawn, not NotDelivered.
             journal.RecordDelivery(r.JournalId, false);
             journal.RecordNotSent(r);
         },
         JournalOutcome::Withdrawn, DoubtKind::None},
        {"written ahead, cancelled", [&](CRequest& r) { journal.RecordSent(r); journal.RecordOutcome(r, JournalOutcome::Cancelled); },
         JournalOutcome::Cancelled, DoubtKind::None},
        {"undone after it was answered: the answer stays",
         [&](CRequest& r) {
             journal.RecordSent(r);
             journal.RecordOutcome(Answered(r, true), JournalOutcome::Approved);
             // Undoing after the answer keeps Approved, and the later delivery leaves no doubt.
             journal.RecordNotSent(r);
             journal.RecordDelivery(r.JournalId, true);
         },
         JournalOutcome::Approved, DoubtKind::None},
        {"sent and at the host when its lane left: still in doubt",
         [&](CRequest& r) { journal.RecordSent(r); journal.RecordLaneGone(r.JournalId); }, JournalOutcome::Sent,
         DoubtKind::NoAnswer},
    };
    // Numbers start at 101 and rise, so a late answer matched by sequence number reaches only its
    // own case's row.
    std::int32_t sequenceNo = 100;
    int inDoubt = 0;
    for (const auto& c : cases) {
        CRequest r = Sale("6006490000000000042", "500", ++sequenceNo);
        journal.RecordAccepted(r);
        c.Run(r);
        const CJournalRow row = Row(r.JournalId);
        EXPECT_EQ(row.Outcome, c.Outcome) << c.Way;
        EXPECT_EQ(row.Doubt, c.Doubt) << c.Way;
        if (c.Doubt != DoubtKind::None) ++inDoubt;
    }
    // The journal's own open-doubt count must agree with the rows: one for each case that expects
    // a doubt.
    EXPECT_EQ(journal.OpenInDoubtCount(), inDoubt);
}

// A late decline on a timed-out row is kept for the operator to see, and the
// row stays in doubt until the operator resolves it: the late answer names its
// request only by number, so it is no proof that no money moved.
TEST_F(TransactionJournal, ALateDeclineLeavesATimedOutRowInDoubtUntilResolved) {
    ASSERT_TRUE(journal.Open(".", 400));
    CRequest sale = Sale("6006490000000000077", "700", 7);
    journal.RecordAccepted(sale);
    journal.RecordSent(sale);
    journal.RecordOutcome(sale, JournalOutcome::TimedOut);
    journal.RecordDelivery(sale.JournalId, true);
    // The decline arrives after the time-out and its delivery. It is kept as Late with LateCode
    // "51" from Answered, but the doubt stays open.
    journal.RecordLateAnswer(sale.SequenceNo, Answered(sale, false).Answer);
    const CJournalRow row = Row(sale.JournalId);
    EXPECT_EQ(row.Late, JournalLateAnswer::Declined);
    EXPECT_EQ(row.LateCode, "51");
    EXPECT_TRUE(row.IsOpenDoubt());
    EXPECT_EQ(journal.OpenInDoubtCount(), 1);

    CJournalReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(".", error)) << error;
    ASSERT_TRUE(reader.Resolve(sale.JournalId, "balance checked: not charged", error)) << error;
    // The resolution was written by a separate reader, so the journal is refreshed before its
    // count is checked.
    journal.Refresh();
    EXPECT_FALSE(Row(sale.JournalId).IsOpenDoubt());
    EXPECT_EQ(journal.OpenInDoubtCount(), 0);
}

TEST_F(TransactionJournal, TheNextStartSettlesWhatAStoppedRunLeftOpen) {
    CRequest atHost = Sale("6006490000000000001", "700", 1);
    CRequest queued = Sale("6006490000000000002", "800", 2);
    CRequest undelivered = Sale("6006490000000000003", "900", 3);
    {
        // This journal ends with the block, leaving one row Sent, one Queued and one Approved but
        // never delivered.
        CTransactionJournal first;
        ASSERT_TRUE(first.Open(".", 400));
        first.RecordAccepted(atHost);
        first.RecordSent(atHost);
        first.RecordAccepted(queued);
        first.RecordAccepted(undelivered);
        first.RecordSent(undelivered);
        first.RecordOutcome(Answered(undelivered, true), JournalOutcome::Approved);
        ASSERT_TRUE(first.Flush(5000ms));
    }
    // Opening again settles them. Sent becomes Interrupted, Queued becomes Withdrawn, and the
    // undelivered approval is in NotDelivered doubt, so two rows are open.
    ASSERT_TRUE(journal.Open(".", 400));
    EXPECT_EQ(Row(atHost.JournalId).Outcome, JournalOutcome::Interrupted);
    EXPECT_EQ(Row(atHost.JournalId).Doubt, DoubtKind::Interrupted);
    EXPECT_EQ(Row(queued.JournalId).Outcome, JournalOutcome::Withdrawn);
    EXPECT_EQ(Row(queued.JournalId).Doubt, DoubtKind::None);
    EXPECT_EQ(Row(undelivered.JournalId).Doubt, DoubtKind::NotDelivered);
    EXPECT_EQ(journal.OpenInDoubtCount(), 2);

    // New rows never reuse a number.
    CRequest next = Sale("6006490000000000004", "100", 1);
    // Sequence number 1 repeats atHost's, yet the new id is larger than every earlier id.
    journal.RecordAccepted(next);
    EXPECT_GT(next.JournalId, undelivered.JournalId);
}

TEST_F(TransactionJournal, ABusyDatabaseHoldsTheSendOnlyForTheBoundAndTheRowIsMarkedLate) {
    Timings().JournalWriteBound = 20ms;
    ASSERT_TRUE(journal.Open(".", 400));
    CRequest sale = Sale("6006490000000000042", "500", 9);
    journal.RecordAccepted(sale);
    ASSERT_TRUE(journal.Flush(5000ms));

    std::string error;
    // A second connection to the same file; BEGIN IMMEDIATE takes the write lock the journal
    // needs.
    SqliteDb other = OpenSqlite(JournalFileName, SQLITE_OPEN_READWRITE, error);
    ASSERT_TRUE(other) << error;
    ASSERT_TRUE(ExecSqlite(other.get(), "BEGIN IMMEDIATE", error)) << error;
    // Returns although the row cannot be written while the lock is held.
    journal.RecordSent(sale);
    // The write is still pending while the lock is held, so a 50 ms flush cannot finish.
    EXPECT_FALSE(journal.Flush(50ms));
    ASSERT_TRUE(ExecSqlite(other.get(), "COMMIT", error)) << error;
    other.reset();

    // After the commit and close, the pending write goes through. The row ends Sent and marked
    // WrittenLate, and the journal stays available.
    const CJournalRow row = Row(sale.JournalId);
    EXPECT_EQ(row.Outcome, JournalOutcome::Sent);
    EXPECT_TRUE(row.WrittenLate);
    EXPECT_TRUE(journal.IsAvailable());
}

TEST_F(TransactionJournal, ADamagedFileIsSetAsideAndANewOneStarted) {
    const std::string garbage = "these bytes are not a database, but they are kept";
    {
        // Fills the journal's path with bytes that are not a SQLite database. The set-aside copy
        // must start with the same text.
        std::ofstream out(JournalFileName, std::ios::binary);
        out << garbage << std::string(5000, 'x');
    }
    ASSERT_TRUE(journal.Open(".", 400));
    EXPECT_NE(journal.Problem().find("damaged"), std::string::npos) << journal.Problem();
    int asides = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        // rfind at position 0 is a prefix test: only names beginning with the journal's name and
        // ".damaged-" count.
        if (name.rfind(std::string(JournalFileName) + ".damaged-", 0) != 0) continue;
        ++asides;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string start(garbage.size(), '\0');
        in.read(start.data(), static_cast<std::streamsize>(start.size()));
        EXPECT_EQ(start, garbage);
    }
    EXPECT_EQ(asides, 1);
    // The newly started file accepts rows: the sale's amount 500 reads back.
    CRequest sale = Sale("6006490000000000042", "500", 9);
    journal.RecordAccepted(sale);
    EXPECT_EQ(Row(sale.JournalId).AuthorizeAmount, 500);
}

TEST_F(TransactionJournal, AnUnusableFileLeavesTheJournalOffAndEveryCallHarmless) {
    // A directory where the file should be: refused even to root.
    ASSERT_TRUE(std::filesystem::create_directory(JournalFileName));
    EXPECT_FALSE(journal.Open(".", 400));
    EXPECT_FALSE(journal.IsAvailable());
    EXPECT_EQ(journal.Problem().rfind("Journal unavailable: ", 0), 0u) << journal.Problem();
    CRequest sale = Sale("6006490000000000042", "500", 9);
    // Every call after the failed Open does nothing. The sale gets journal id 0, Flush has nothing
    // pending, and no doubt is counted.
    journal.RecordAccepted(sale);
    EXPECT_EQ(sale.JournalId, 0);
    journal.RecordSent(sale);
    journal.RecordOutcome(sale, JournalOutcome::Approved);
    journal.RecordDelivery(sale.JournalId, true);
    EXPECT_TRUE(journal.Flush(1000ms));
    EXPECT_EQ(journal.OpenInDoubtCount(), 0);
}

TEST_F(TransactionJournal, RowsOlderThanTheRetentionGoAtStart) {
    {
        CTransactionJournal first;
        // Retention 0 at this first open removes nothing, as the first case below also shows.
        ASSERT_TRUE(first.Open(".", 0));
        for (int i = 1; i <= 3; ++i) {
            CRequest r = Sale("6006490000000000042", "500", i);
            first.RecordAccepted(r);
        }
        ASSERT_TRUE(first.Flush(5000ms));
    }
    std::string error;
    {
        SqliteDb db = OpenSqlite(JournalFileName, SQLITE_OPEN_READWRITE, error);
        ASSERT_TRUE(db);
        // Row 1 is dated 2001, row 2 is set through JournalTimeText(9), and row 3 keeps the time
        // it was written.
        const std::string sql =
            "UPDATE transactions SET received_at = '2001-01-01 10:00:00.000' WHERE id = 1;"
            "UPDATE transactions SET received_at = '" + JournalTimeText(9) + "' WHERE id = 2;";
        ASSERT_TRUE(ExecSqlite(db.get(), sql.c_str(), error))
            << error;
    }
    struct CCase {
        int Days;
        std::size_t Left;
    };
    // The cases run in order on the same file, so removals add up. 0 keeps all 3, 400 drops the
    // 2001 row, 10 keeps the other two, and 5 drops row 2 to leave 1, so row 2 lies between 5 and
    // 10 days back.
    for (const CCase c : {CCase{0, 3}, CCase{400, 2}, CCase{10, 2}, CCase{5, 1}}) {
        CTransactionJournal again;
        ASSERT_TRUE(again.Open(".", c.Days));
        again.Close();
        CJournalReader reader;
        ASSERT_TRUE(reader.Open(".", error)) << error;
        EXPECT_EQ(reader.All().size(), c.Left) << c.Days << " days";
    }
}

TEST_F(TransactionJournal, AResolvedRowLeavesTheOpenOnesWithItsTimeAndText) {
    ASSERT_TRUE(journal.Open(".", 400));
    CRequest sale = Sale("6006490000000000042", "500", 9);
    journal.RecordAccepted(sale);
    journal.RecordSent(sale);
    journal.RecordOutcome(sale, JournalOutcome::TimedOut);
    ASSERT_TRUE(journal.Flush(5000ms));
    ASSERT_EQ(journal.OpenInDoubtCount(), 1);

    CJournalReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(".", error)) << error;
    ASSERT_EQ(reader.OpenInDoubt().size(), 1u);
    // Empty text is refused, and so is a second resolution of a row that is already resolved.
    EXPECT_FALSE(reader.Resolve(sale.JournalId, "", error));
    ASSERT_TRUE(reader.Resolve(sale.JournalId, "voided at lane 3", error)) << error;
    EXPECT_FALSE(reader.Resolve(sale.JournalId, "twice", error));
    EXPECT_TRUE(reader.OpenInDoubt().empty());
    const auto row = reader.Get(sale.JournalId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Resolution, "voided at lane 3");
    EXPECT_FALSE(row->ResolvedAt.empty());

    // The row was resolved through another connection, so the journal is refreshed and flushed
    // before its count drops to 0.
    journal.Refresh();
    ASSERT_TRUE(journal.Flush(5000ms));
    EXPECT_EQ(journal.OpenInDoubtCount(), 0);
}

TEST_F(TransactionJournal, ASecondAttemptHasItsOwnRowLinkedToTheFirst) {
    ASSERT_TRUE(journal.Open(".", 400));
    CRequest first = Sale("6006490000000000042", "2000", 9);
    // The first attempt is a NoNSFSale of 2000 that the host declines; Answered gives it the
    // balance "000000500".
    first.Fields.TranCodeId = TranNoNSFSale;
    first.Fields.TranCode = "NoNSFSale";
    journal.RecordAccepted(first);
    journal.RecordSent(first);
    journal.RecordOutcome(Answered(first, false), JournalOutcome::Declined);
    // MakeSecondAttempt builds the retry for that balance. Recorded with the first row's id, it
    // gets its own row with amount 500 and the code of TranNoNSFSecond.
    CRequest second = MakeSecondAttempt(Answered(first, false));
    journal.RecordAccepted(second, first.JournalId);
    ASSERT_NE(second.JournalId, first.JournalId);
    const CJournalRow row = Row(second.JournalId);
    EXPECT_EQ(row.FirstAttemptId, first.JournalId);
    EXPECT_EQ(row.AuthorizeAmount, 500);
    EXPECT_EQ(row.TranCode, TranCodeText(TranNoNSFSecond));

    CJournalReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(".", error));
    std::int64_t declined = 0;
    // Only the first row has an outcome, Declined. The second row is only accepted, so it adds
    // nothing to the declined total.
    for (const auto& total : reader.Totals({})) {
        if (total.Outcome == JournalOutcome::Declined) declined += total.Count;
    }
    EXPECT_EQ(declined, 1);
}

// The end-of-day totals count an amount only for a kind that moves money:
// a Balance asked for with a Purchase keeps that amount on its row (its reply
// says Authorize with it) but must not add it to what the host settles.
TEST_F(TransactionJournal, TotalsCountAmountsOnlyForKindsThatMoveMoney) {
    ASSERT_TRUE(journal.Open(".", 400));
    std::int32_t sequenceNo = 0;
    // One approved row of 500 for each kind of the Transaction stream, each stored under its own
    // word.
    for (const CTranKind& kind : TranKinds) {
        if (kind.Stream != ETranStream::Transaction) continue;
        CRequest r = Sale("6006490000000000042", "500", ++sequenceNo);
        r.Fields.TranCodeId = kind.Id;
        r.Fields.TranCode = std::string(kind.Word);
        journal.RecordAccepted(r);
        journal.RecordSent(r);
        journal.RecordOutcome(Answered(r, true), JournalOutcome::Approved);
        EXPECT_EQ(Row(r.JournalId).AuthorizeAmount, 500) << kind.Word << ": the row keeps its amount";
    }
    CJournalReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(".", error)) << error;
    std::map<std::string, std::int64_t> cents;
    for (const auto& total : reader.Totals({})) {
        ASSERT_EQ(total.Outcome, JournalOutcome::Approved);
        // Totals are grouped by TranCode. A kind that moves money sums 500 per row and any other
        // sums 0, although its rows keep 500; with one row each, Balance gives 0 and Sale gives
        // 500.
        cents[total.TranCode] = total.AuthorizeCents;
        // Each word in the totals must map back to a kind of the Transaction stream.
        const CTranKind* kind = FindTranKind(ETranStream::Transaction, total.TranCode);
        ASSERT_NE(kind, nullptr) << total.TranCode;
        EXPECT_EQ(total.AuthorizeCents, kind->MovesMoney() ? 500 * total.Count : 0) << total.TranCode;
    }
    EXPECT_EQ(cents.at("Balance"), 0);
    EXPECT_EQ(cents.at("Sale"), 500);
}

}  // namespace
}  // namespace vornique
