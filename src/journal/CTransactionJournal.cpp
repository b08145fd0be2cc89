/*
 * Keeps a SQLite journal of transactions, written beside the server. Record* calls queue small
 * closures through Push, and one writer thread (WriterMain) applies each batch of them in a single
 * transaction on its own connection, recomputing the doubt of every row it touches. The row marked
 * "sent" ahead of a send is written at once by RecordSent on a second connection, guarded by
 * m_senderMutex, within a time bound. A failed write starts an outage (SetUnavailable) that counts
 * the requests left unrecorded; the writer thread retries with a growing pause (TryRecover) and
 * runs the daily retention pass (ApplyRetention). Open must run before any Record* call, and Close
 * stops the thread after it drains the queue.
 */
#include "journal/CTransactionJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "journal/CJournalReader.h"
#include "journal/JournalSchema.h"
#include "journal/SqliteHandle.h"
#include "log/CTrafficLog.h"
#include "platform/Tick.h"
#include "transaction/HostMessage.h"
#include "transaction/ResponseDocuments.h"

namespace vornique {

namespace {

// Logged once per outage. m_loggedUnavailable holds back repeats until Open or TryRecover clears
// it.
constexpr const char* UnavailableLine = "Journal unavailable: %s";
// Filled by TryRecover with the outage's start and end times, the count of requests left
// unrecorded and the first reason seen.
constexpr const char* BackLine = "Journal available again: it was off from %s to %s; %lld request(s) not recorded (%s)";
// Arguments are the rows deleted, the cut-off text, the retention in days and the unresolved
// in-doubt rows older than the cut-off that were kept.
constexpr const char* PurgedLine =
    "Journal retention: removed %lld row(s) received before %s (older than %d days); "
    "%lld unresolved row(s) in doubt kept";
// Written when the newest row's received_at sorts before the cut-off. The last argument is
// HeldAtStart or HeldWhileRunning, whichever matches the caller.
constexpr const char* HeldLine =
    "Journal retention held: the newest row (%s) is older than the cut-off (%s, %d days back): %s; nothing removed";
// The day count is rounded to the nearest day. A 36-hour jump gives (129600000 + 43200000) /
// 86400000 = 2.
constexpr const char* JumpLine =
    "Journal retention held: the wall clock jumped ahead by about %lld day(s) while the server ran; "
    "nothing removed until the next start";
// Why every row looks older than the retention, by when it is seen.
constexpr const char* HeldAtStart =
    "the server was off longer than the retention, or the clock was set ahead while it was off";
constexpr const char* HeldWhileRunning = "no request came for longer than the retention";
// A step of the wall clock against the steady clock larger than this, seen
// between two retention passes, is a clock jump (not drift or a slow pass).
constexpr std::int64_t ClockJumpToleranceMs = 3600 * 1000;
// sequence_no is read through coalesce(..., 0), so a row never sent shows sequence 000000.
constexpr const char* InDoubtLine = "Transaction in doubt: journal row %lld, %s %s %s for %s (sequence %06d): %s";
// Each try to begin a write waits this long for another connection's lock.
constexpr int BusyWaitMs = 20;
// While closing, a database that stays locked is given up after this.
constexpr std::chrono::milliseconds CloseBound{3000};
// Measured on the steady clock from lastPurge in WriterMain; the idle wait also ends at lastPurge
// + PurgePeriod when no outage is running.
constexpr std::chrono::hours PurgePeriod{24};
// Longest a call that nobody waits for stays unwritten.
constexpr std::chrono::milliseconds LazyWritePeriod{20};
// Sequence numbers remembered for answers that come after their entry left.
constexpr std::size_t SentRowsKept = 4096;

// The card number without anything a track carries after it.
std::string LeadingDigits(const std::string& account) {
    // Counts digits from the start and stops at the first non-digit. "1234=5678" gives "1234", and
    // a value that starts with a non-digit gives an empty string.
    std::size_t end = 0;
    while (end < account.size() && account[end] >= '0' && account[end] <= '9') ++end;
    return account.substr(0, end);
}

// Callers pass the extended error code masked with 0xff, which is the primary result code that
// these two constants name.
bool IsDamage(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

// A local-time name suffix for a damaged journal set aside by Open: year, month, day, a dash, then
// hour, minute and second, all as digits.
std::string StampText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

// The wall clock with the tests' step (WallClockMs), so that retention can
// be tried on a clock far ahead.
std::int64_t JournalNowMs() { return WallClockMs(); }

// A day counts as 86,400,000 ms of wall clock, so daysAgo 30 gives the time exactly 720 hours
// before now, and 0 gives now.
std::string JournalTimeText(int daysAgo) { return JournalTimeTextOf(JournalNowMs() - std::int64_t{86400000} * daysAgo); }

// Produces fixed-width local time, "YYYY-MM-DD HH:MM:SS.mmm", so that Purge can compare these
// texts with < in the same order as the times. The milliseconds come from the remainder of
// systemMs / 1000.
std::string JournalTimeTextOf(std::int64_t systemMs) {
    const std::time_t seconds = static_cast<std::time_t>(systemMs / 1000);
    const auto millis = systemMs % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03lld", static_cast<long long>(millis));
    return text;
}

// Ticket orders the ops for Flush. RowId names the row whose doubt is recomputed after Apply (0
// for none). OpensRow names the row the op creates, counted as a lost request if its batch fails.
// Apply runs inside the batch's transaction and returns false to fail the whole batch.
struct CTransactionJournal::COp {
    std::uint64_t Ticket = 0;
    std::int64_t RowId = 0;
    std::int64_t OpensRow = 0;
    std::function<bool(CWriter&)> Apply;
};

// The writer thread's connection and statements.
class CTransactionJournal::CWriter {
public:
    // Damaged lets Open set the file aside and start a new one. Failed leaves the file untouched
    // and makes the journal unavailable.
    enum class OpenResult { Ok, Damaged, Failed };

    OpenResult Open(const std::filesystem::path& path, std::string& error) {
        // Created owner-only before SQLite sees it; its -wal and -shm files
        // take the same permissions. Only a file that does not exist yet is
        // opened here: closing a descriptor of a file that a connection of
        // this process already has open would drop that connection's locks,
        // and another process could then take the WAL away under it.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::fchmod(fd, 0600);
            ::close(fd);
        } else if (struct stat st{}; errno == EEXIST && ::stat(path.c_str(), &st) == 0) {
            // Refuses a directory, FIFO or link target that is not a regular file rather than
            // handing it to SQLite.
            if (!S_ISREG(st.st_mode)) {
                error = "cannot open " + path.string() + ": not a regular file";
                return OpenResult::Failed;
            }
            (void)::chmod(path.c_str(), 0600);
        } else {
            error = "cannot open " + path.string() + ": " + std::strerror(errno);
            return OpenResult::Failed;
        }
        // NOMUTEX: each connection is used by one thread at a time. The writer is used by Open
        // before the thread starts and by the writer thread afterwards; the sender is used under
        // m_senderMutex.
        m_db = OpenSqlite(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, error);
        if (!m_db) return OpenResult::Failed;
        // Each lock attempt waits at most 20 ms, and Begin and Commit loop on SQLITE_BUSY. On the
        // sender connection, WaitWhileBusy's handler later takes the place of this timeout.
        sqlite3_busy_timeout(m_db.get(), BusyWaitMs);
        if (!ExecSqlite(m_db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error) ||
            !ExecSqlite(m_db.get(), JournalSchema, error) ||
            !ExecSqlite(m_db.get(), ("PRAGMA user_version=" + std::to_string(JournalSchemaVersion)).c_str(), error)) {
            // The extended code is masked to its primary code so that SQLITE_NOTADB or
            // SQLITE_CORRUPT, seen while setting WAL mode or applying the schema, marks the file
            // as damaged.
            return IsDamage(sqlite3_extended_errcode(m_db.get()) & 0xff) ? OpenResult::Damaged : OpenResult::Failed;
        }
        if (!Prepare(error)) {
            return IsDamage(sqlite3_extended_errcode(m_db.get()) & 0xff) ? OpenResult::Damaged : OpenResult::Failed;
        }
        return OpenResult::Ok;
    }

    // Statements are released before the connection, because SQLite does not fully close a
    // connection that still has prepared statements.
    void CloseDb() {
        m_insert.reset();
        m_sent.reset();
        m_outcome.reset();
        m_answerOfSent.reset();
        m_late.reset();
        m_delivery.reset();
        m_withdraw.reset();
        m_withdrawUnsent.reset();
        m_notSent.reset();
        m_facts.reset();
        m_doubt.reset();
        m_writtenLate.reset();
        m_count.reset();
        m_db.reset();
    }

    sqlite3* Db() const { return m_db.get(); }
    // Both fall back when no connection is open, so callers can always report an error after a
    // failed Open.
    std::string Error() const { return m_db ? sqlite3_errmsg(m_db.get()) : "not open"; }
    int ErrorCode() const { return m_db ? sqlite3_errcode(m_db.get()) : SQLITE_ERROR; }

    // BEGIN IMMEDIATE, tried again while another connection holds the lock.
    // False on any other failure, or when `giveUp` says so.
    bool Begin(const std::function<bool()>& giveUp) {
        // Retries only on SQLITE_BUSY. The writer thread's giveUp returns false until Close, so it
        // waits for the lock indefinitely while running. The sender passes a function that returns
        // true, so a lock still held once its busy handler gives up fails at once.
        for (;;) {
            const int rc = sqlite3_exec(m_db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return true;
            if (rc != SQLITE_BUSY || giveUp()) return false;
        }
    }
    bool Commit(const std::function<bool()>& giveUp) {
        for (;;) {
            const int rc = sqlite3_exec(m_db.get(), "COMMIT", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return true;
            if (rc != SQLITE_BUSY || giveUp()) return false;
        }
    }
    // Its result is ignored: it runs after failures, when a transaction may or may not be open.
    void Rollback() { (void)sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr); }

    // The row as intake opened it. When the send wrote it first, that row
    // stays as it is but for the link to a first try.
    bool Insert(const CRequest& r, std::int64_t firstAttemptId) {
        // When firstAttemptId is 0, parameter 12 stays NULL, because Reset cleared every binding.
        sqlite3_stmt* s = Reset(m_insert);
        BindRow(s, r);
        sqlite3_bind_int(s, 11, static_cast<int>(JournalOutcome::Queued));
        if (firstAttemptId > 0) sqlite3_bind_int64(s, 12, firstAttemptId);
        return Done(s);
    }

    // The row marked sent, written whole when intake's insert is still queued.
    bool Sent(const CRequest& r, const std::string& sentAt) {
        // The SQL fixes outcome at 1. On conflict with a row that intake already wrote, only
        // outcome, sequence_no and sent_at change.
        sqlite3_stmt* s = Reset(m_sent);
        BindRow(s, r);
        sqlite3_bind_int(s, 11, r.SequenceNo);
        BindText(s, 12, sentAt);
        return Done(s);
    }

    // While `deadline` has not passed, a locked database is waited for in
    // short steps instead of failing at once.
    void WaitWhileBusy(std::chrono::steady_clock::time_point deadline) {
        // The deadline is stored for OnBusy. The handler stays installed on this connection, so
        // each RecordSent sets a fresh deadline before it begins.
        m_deadline = deadline;
        sqlite3_busy_handler(m_db.get(), &CWriter::OnBusy, this);
    }

    // m_outcome changes only rows with outcome 0 or 1; m_answerOfSent changes only rows with
    // outcome 1. A row in any other state is left alone and the call still succeeds, because Done
    // sees SQLITE_DONE. For SendFailed, the error text is stored in place of the host's text.
    bool Outcome(std::int64_t id, JournalOutcome outcome, const CHostAnswer& a, const std::string& errorText,
                 bool onlyIfSent) {
        sqlite3_stmt* s = Reset(onlyIfSent ? m_answerOfSent : m_outcome);
        sqlite3_bind_int(s, 1, static_cast<int>(outcome));
        BindText(s, 2, a.ResponseCode);
        BindText(s, 3, outcome == JournalOutcome::SendFailed ? errorText : a.Text);
        BindText(s, 4, a.AuthCode);
        BindText(s, 5, a.RefNo);
        BindText(s, 6, a.Balance);
        sqlite3_bind_int64(s, 7, id);
        return Done(s);
    }

    // Applies only where outcome is 4 and late is still 0, so only the first late answer is kept.
    bool Late(std::int64_t id, JournalLateAnswer late, const CHostAnswer& a) {
        sqlite3_stmt* s = Reset(m_late);
        sqlite3_bind_int(s, 1, static_cast<int>(late));
        BindText(s, 2, a.ResponseCode);
        BindText(s, 3, a.AuthCode);
        BindText(s, 4, a.Balance);
        sqlite3_bind_int64(s, 5, id);
        return Done(s);
    }

    // Only the first delivery result is stored; later calls match no row.
    bool Delivery(std::int64_t id, JournalDelivery delivery) {
        sqlite3_stmt* s = Reset(m_delivery);
        sqlite3_bind_int(s, 1, static_cast<int>(delivery));
        sqlite3_bind_int64(s, 2, id);
        return Done(s);
    }

    // A row written "sent" ahead of a send that did not come: queued again,
    // or withdrawn when its lane has gone meanwhile.
    bool NotSent(std::int64_t id) { return OnRow(m_notSent, id); }

    // A queued row becomes withdrawn; with `neverSent` also one written
    // "sent" ahead of a send that did not come.
    bool Withdraw(std::int64_t id, bool neverSent) { return OnRow(neverSent ? m_withdrawUnsent : m_withdraw, id); }

    // Unconditional, so the flag stays set on a row that was written by the writer thread after
    // the sender missed its bound.
    bool MarkWrittenLate(std::int64_t id) { return OnRow(m_writtenLate, id); }

    // Sets the row's doubt from the rule; the log line when it becomes in doubt.
    bool UpdateDoubt(std::int64_t id, std::vector<std::string>& newlyInDoubt) {
        // Reads the row's facts and compares InDoubtKind's result with the stored doubt. A row
        // that moves from None to a kind while unresolved yields one log line. A row that is
        // already in doubt, or was resolved, yields none, and the column is written only when the
        // kind changes.
        sqlite3_stmt* s = Reset(m_facts);
        sqlite3_bind_int64(s, 1, id);
        const int rc = sqlite3_step(s);
        // No row means the id was deleted, for example by retention; that is not an error.
        if (rc == SQLITE_DONE) return true;  // removed meanwhile
        if (rc != SQLITE_ROW) return false;
        CJournalFacts facts;
        facts.Outcome = static_cast<JournalOutcome>(sqlite3_column_int(s, 0));
        facts.Delivery = static_cast<JournalDelivery>(sqlite3_column_int(s, 1));
        facts.Late = static_cast<JournalLateAnswer>(sqlite3_column_int(s, 2));
        const auto before = static_cast<DoubtKind>(sqlite3_column_int(s, 3));
        const bool unresolved = sqlite3_column_type(s, 4) == SQLITE_NULL;
        const DoubtKind kind = InDoubtKind(facts);
        // Example: stored doubt None and unresolved, new kind not None: a line is logged. Stored
        // kind already set: no line, even if the kind changes.
        if (kind != before && kind != DoubtKind::None && before == DoubtKind::None && unresolved) {
            char line[512];
            std::snprintf(line, sizeof line, InDoubtLine, static_cast<long long>(id), ColumnText(s, 5).c_str(),
                          ColumnText(s, 6).c_str(), AmountText(sqlite3_column_int64(s, 7)).c_str(),
                          ColumnText(s, 8).c_str(), sqlite3_column_int(s, 9), DoubtText(kind));
            newlyInDoubt.emplace_back(line);
        }
        // A statement left running would keep this connection's snapshot.
        sqlite3_reset(s);
        if (kind == before) return true;
        sqlite3_stmt* u = Reset(m_doubt);
        sqlite3_bind_int(u, 1, static_cast<int>(kind));
        sqlite3_bind_int64(u, 2, id);
        return Done(u);
    }

    // Returns 0 if the count cannot be read, so a failure shows as no open doubt.
    int CountOpenDoubt() {
        sqlite3_stmt* s = Reset(m_count);
        const int count = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
        sqlite3_reset(s);
        return count;
    }

    // An empty table gives 0, so Open hands out ids from 1.
    std::int64_t MaxId() {
        std::string error;
        auto s = PrepareSqlite(m_db.get(), "SELECT coalesce(max(id), 0) FROM transactions", error);
        return s && sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
    }

    // Rows an earlier run left open, settled as SettledByNextStart says.
    bool SettleEarlierRun(std::vector<std::string>& newlyInDoubt) {
        // All open rows are read and the reading statement is finished before the transaction
        // begins. Then every row is settled, with its doubt recomputed, in one transaction, and
        // any failure rolls all of them back.
        std::string error;
        std::vector<std::pair<std::int64_t, CJournalFacts>> rows;
        {
            const std::string sql = std::string("SELECT id, outcome, delivery, late FROM transactions WHERE ") +
                                    OpenRowsCondition;
            auto s = PrepareSqlite(m_db.get(), sql.c_str(), error);
            if (!s) return false;
            while (sqlite3_step(s.get()) == SQLITE_ROW) {
                CJournalFacts facts;
                facts.Outcome = static_cast<JournalOutcome>(sqlite3_column_int(s.get(), 1));
                facts.Delivery = static_cast<JournalDelivery>(sqlite3_column_int(s.get(), 2));
                facts.Late = static_cast<JournalLateAnswer>(sqlite3_column_int(s.get(), 3));
                rows.emplace_back(sqlite3_column_int64(s.get(), 0), SettledByNextStart(facts));
            }
        }
        // Nothing was left open, so no transaction is needed.
        if (rows.empty()) return true;
        auto settle = PrepareSqlite(m_db.get(), "UPDATE transactions SET outcome = ?, delivery = ? WHERE id = ?", error);
        if (!settle || !ExecSqlite(m_db.get(), "BEGIN IMMEDIATE", error)) return false;
        for (const auto& [id, facts] : rows) {
            sqlite3_reset(settle.get());
            sqlite3_bind_int(settle.get(), 1, static_cast<int>(facts.Outcome));
            sqlite3_bind_int(settle.get(), 2, static_cast<int>(facts.Delivery));
            sqlite3_bind_int64(settle.get(), 3, id);
            if (!Done(settle.get()) || !UpdateDoubt(id, newlyInDoubt)) {
                Rollback();
                return false;
            }
        }
        settle.reset();
        return ExecSqlite(m_db.get(), "COMMIT", error);
    }

    // Removes the rows received before the cut-off `retentionDays` back,
    // never an unresolved row in doubt (it may be the only record of money
    // moved), and nothing when the cut-off lies after the newest row: then
    // every row only looks old (`heldCause` says why) and removing would
    // empty the journal. `line` tells the log what was done.
    bool Purge(int retentionDays, const char* heldCause, std::string& line) {
        // A retention of zero or less turns removal off.
        line.clear();
        if (retentionDays <= 0) return true;
        const std::string cutoff = JournalTimeText(retentionDays);
        std::string error;
        auto newest = PrepareSqlite(m_db.get(), "SELECT max(received_at) FROM transactions", error);
        if (!newest || sqlite3_step(newest.get()) != SQLITE_ROW) return false;
        // max() over an empty table is NULL: there is nothing to remove or hold.
        if (sqlite3_column_type(newest.get(), 0) == SQLITE_NULL) return true;  // no rows
        const std::string newestAt = ColumnText(newest.get(), 0);
        newest.reset();
        char text[512];
        // A text comparison, valid because JournalTimeTextOf is fixed-width. With a 30-day
        // retention and a newest row 40 days old, every row would go, so the pass is held.
        if (newestAt < cutoff) {
            std::snprintf(text, sizeof text, HeldLine, newestAt.c_str(), cutoff.c_str(), retentionDays, heldCause);
            line = text;
            return true;
        }
        // The delete, the count of kept rows and the outage delete share one transaction, so the
        // logged counts match what was committed.
        if (!ExecSqlite(m_db.get(), "BEGIN IMMEDIATE", error)) return false;
        auto remove = PrepareSqlite(m_db.get(),
                                    "DELETE FROM transactions WHERE received_at < ?1 "
                                    "AND NOT (doubt <> 0 AND resolved_at IS NULL)",
                                    error);
        auto kept = PrepareSqlite(m_db.get(),
                                  "SELECT count(*) FROM transactions WHERE received_at < ?1 "
                                  "AND doubt <> 0 AND resolved_at IS NULL",
                                  error);
        // Outages are removed by their end time, so an outage still ongoing at the cut-off is
        // kept.
        auto outages = PrepareSqlite(m_db.get(), "DELETE FROM outages WHERE to_at < ?1", error);
        bool ok = remove && kept && outages;
        if (ok) {
            BindText(remove.get(), 1, cutoff);
            BindText(kept.get(), 1, cutoff);
            BindText(outages.get(), 1, cutoff);
            ok = sqlite3_step(remove.get()) == SQLITE_DONE;
        }
        // sqlite3_changes reports the rows deleted by the last statement, which here is the
        // transaction delete.
        const long long removed = ok ? sqlite3_changes(m_db.get()) : 0;
        // Counted after the delete, so the rows still older than the cut-off are exactly the
        // unresolved in-doubt rows that were kept.
        ok = ok && sqlite3_step(kept.get()) == SQLITE_ROW;
        const long long inDoubt = ok ? sqlite3_column_int64(kept.get(), 0) : 0;
        ok = ok && sqlite3_step(outages.get()) == SQLITE_DONE;
        remove.reset();
        kept.reset();
        outages.reset();
        // A failed step or commit rolls back and reports failure; the caller then starts an
        // outage.
        if (!ok || !ExecSqlite(m_db.get(), "COMMIT", error)) {
            Rollback();
            return false;
        }
        std::snprintf(text, sizeof text, PurgedLine, removed, cutoff.c_str(), retentionDays, inDoubt);
        line = text;
        return true;
    }

    // The outage that just ended, for `journal --in-doubt` and the window.
    bool InsertOutage(std::int64_t fromMs, std::int64_t toMs, std::int64_t unrecorded, const std::string& reason,
                      std::int64_t& id) {
        // The row id is returned so that TryRecover can correct the unrecorded count afterwards.
        std::string error;
        auto s = PrepareSqlite(m_db.get(), "INSERT INTO outages(from_at, to_at, unrecorded, reason) VALUES(?, ?, ?, ?)",
                               error);
        if (!s) return false;
        BindText(s.get(), 1, JournalTimeTextOf(fromMs));
        BindText(s.get(), 2, JournalTimeTextOf(toMs));
        sqlite3_bind_int64(s.get(), 3, unrecorded);
        BindText(s.get(), 4, reason);
        if (!Done(s.get())) return false;
        id = sqlite3_last_insert_rowid(m_db.get());
        return true;
    }

    bool SetOutageCount(std::int64_t id, std::int64_t unrecorded) {
        std::string error;
        auto s = PrepareSqlite(m_db.get(), "UPDATE outages SET unrecorded = ? WHERE id = ?", error);
        if (!s) return false;
        sqlite3_bind_int64(s.get(), 1, unrecorded);
        sqlite3_bind_int64(s.get(), 2, id);
        return Done(s.get());
    }

private:
    // Returning 0 makes SQLite give up with SQLITE_BUSY. Returning 1 retries after a 100 µs sleep,
    // until the deadline set by WaitWhileBusy.
    static int OnBusy(void* self, int) {
        if (std::chrono::steady_clock::now() >= static_cast<CWriter*>(self)->m_deadline) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return 1;
    }

    // Columns 1 to 10 of both statements that open a row.
    static void BindRow(sqlite3_stmt* s, const CRequest& r) {
        // The account is cut to its leading digits before MaskAccount, so track data after the
        // number never reaches the column. Parameter numbers 1 to 10 match the column order of
        // both INSERTs in Prepare.
        sqlite3_bind_int64(s, 1, r.JournalId);
        BindText(s, 2, JournalTimeTextOf(r.JournalReceivedMs));
        BindText(s, 3, r.ClientName);
        BindText(s, 4, r.Envelope.UserTraceData);
        BindText(s, 5, r.Fields.TranCode);
        BindText(s, 6, MaskAccount(LeadingDigits(r.Fields.AcctNo)));
        sqlite3_bind_int64(s, 7, AmountValue(r.Fields.PurchaseAmount));
        sqlite3_bind_int64(s, 8, AmountValue(r.Fields.AuthorizeAmount));
        BindText(s, 9, r.Fields.InvoiceNo);
        BindText(s, 10, r.Fields.PosRefNo);
    }

    // Stops at the first statement that fails to prepare, leaving its message in `error` and the
    // remaining statements unset.
    bool Prepare(std::string& error) {
        const auto prepare = [&](SqliteStatement& statement, const char* sql) {
            statement = PrepareSqlite(m_db.get(), sql, error);
            return statement != nullptr;
        };
        return prepare(m_insert,
                       "INSERT INTO transactions(id, received_at, client_name, user_trace, tran_code, account, "
                       "purchase_amount, authorize_amount, invoice_no, pos_ref_no, outcome, first_attempt_id) "
                       "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET first_attempt_id = excluded.first_attempt_id") &&
               prepare(m_sent,
                       "INSERT INTO transactions(id, received_at, client_name, user_trace, tran_code, account, "
                       "purchase_amount, authorize_amount, invoice_no, pos_ref_no, outcome, sequence_no, sent_at) "
                       "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET outcome = 1, sequence_no = excluded.sequence_no, "
                       "sent_at = excluded.sent_at") &&
               prepare(m_outcome,
                       "UPDATE transactions SET outcome = ?, response_code = ?, response_text = ?, auth_code = ?, "
                       "host_ref_no = ?, balance = ? WHERE id = ? AND outcome IN (0, 1)") &&
               prepare(m_answerOfSent,
                       "UPDATE transactions SET outcome = ?, response_code = ?, response_text = ?, auth_code = ?, "
                       "host_ref_no = ?, balance = ? WHERE id = ? AND outcome = 1") &&
               prepare(m_late,
                       "UPDATE transactions SET late = ?, late_code = ?, late_auth_code = ?, late_balance = ? "
                       "WHERE id = ? AND outcome = 4 AND late = 0") &&
               prepare(m_delivery, "UPDATE transactions SET delivery = ? WHERE id = ? AND delivery = 0") &&
               prepare(m_withdraw, "UPDATE transactions SET outcome = 8 WHERE id = ? AND outcome = 0") &&
               prepare(m_withdrawUnsent, "UPDATE transactions SET outcome = 8 WHERE id = ? AND outcome IN (0, 1)") &&
               prepare(m_notSent,
                       "UPDATE transactions SET outcome = CASE WHEN delivery = 2 THEN 8 ELSE 0 END, "
                       "sequence_no = NULL, sent_at = NULL WHERE id = ? AND outcome = 1") &&
               prepare(m_facts,
                       "SELECT outcome, delivery, late, doubt, resolved_at, tran_code, account, authorize_amount, "
                       "client_name, coalesce(sequence_no, 0) FROM transactions WHERE id = ?") &&
               prepare(m_doubt, "UPDATE transactions SET doubt = ? WHERE id = ?") &&
               prepare(m_writtenLate, "UPDATE transactions SET written_late = 1 WHERE id = ?") &&
               prepare(m_count,
                       "SELECT count(*) FROM transactions WHERE doubt <> 0 AND resolved_at IS NULL");
    }

    // Clearing the bindings makes every parameter left unbound NULL. Insert relies on this for
    // first_attempt_id.
    static sqlite3_stmt* Reset(const SqliteStatement& statement) {
        sqlite3_reset(statement.get());
        sqlite3_clear_bindings(statement.get());
        return statement.get();
    }
    // An UPDATE whose WHERE clause matches no row still returns SQLITE_DONE, so it counts as
    // success.
    static bool Done(sqlite3_stmt* statement) { return sqlite3_step(statement) == SQLITE_DONE; }
    // Runs a statement whose one parameter is a row id.
    static bool OnRow(const SqliteStatement& statement, std::int64_t id) {
        sqlite3_stmt* s = Reset(statement);
        sqlite3_bind_int64(s, 1, id);
        return Done(s);
    }

    // One connection per CWriter; CTransactionJournal holds two of them, m_writer and m_sender.
    SqliteDb m_db;
    // Read by OnBusy; set only by WaitWhileBusy.
    std::chrono::steady_clock::time_point m_deadline{};
    SqliteStatement m_insert, m_sent, m_outcome, m_answerOfSent, m_late, m_delivery, m_withdraw, m_withdrawUnsent, m_notSent,
        m_facts,
        m_doubt, m_writtenLate, m_count;
};

CTransactionJournal::CTransactionJournal() = default;

// Close joins the writer thread, so queued work is drained or given up (CloseBound) before the
// object goes.
CTransactionJournal::~CTransactionJournal() { Close(); }

std::string CTransactionJournal::Problem() const {
    std::lock_guard lock(m_mutex);
    return m_problem;
}

// The first call of an outage records its start, its reason and the first retry time, and wakes
// the writer thread so its wait ends at that retry. Later calls only add lost requests and replace
// the problem text. m_written is notified so that Flush waiters return, because their predicate
// accepts !m_available. The log line is written once per outage and outside the lock.
void CTransactionJournal::SetUnavailable(const std::string& reason, std::int64_t lostRequests) {
    {
        std::lock_guard lock(m_mutex);
        m_available = false;
        m_unrecorded += lostRequests;
        if (m_outageFromMs == 0) {
            m_outageFromMs = JournalNowMs();
            m_outageReason = reason;
            m_retryPause = Timings().JournalRetryFirst;
            m_retryAt = std::chrono::steady_clock::now() + m_retryPause;
            // The writer thread's wait now ends at the first retry.
            m_work.notify_all();
        }
        m_problem = std::string("Journal unavailable: ") + reason;
        if (m_loggedUnavailable) {
            m_written.notify_all();
            return;
        }
        m_loggedUnavailable = true;
        m_written.notify_all();
    }
    (void)CTrafficLog::Instance().Write(UnavailableLine, reason.c_str());
}

// A second call while the thread runs only reports availability. The order is: create and open the
// file, set aside a damaged one, take the hold, settle the earlier run and purge, count, open the
// sender, then start the thread.
bool CTransactionJournal::Open(const std::filesystem::path& directory, int retentionDays, bool durableSends) {
    if (m_thread.joinable()) return IsAvailable();
    {
        std::lock_guard lock(m_mutex);
        m_problem.clear();
        m_loggedUnavailable = false;
        m_stopping = false;
        m_queue.clear();
        m_lastTicket = m_writtenTicket = 0;
        m_outageFromMs = 0;
        m_unrecorded = 0;
    }
    // Plain members, set before the thread starts; only the writer thread uses them afterwards.
    m_retentionDays = retentionDays;
    m_durableSends = durableSends;
    m_clockJumped = false;
    const std::filesystem::path path = directory / JournalFileName;
    m_path = path;

    std::string error;
    auto writer = std::make_unique<CWriter>();
    auto result = writer->Open(path, error);
    std::string notice;
    // The renamed file keeps a local-time suffix, and a fresh file is created at the same path.
    if (result == CWriter::OpenResult::Damaged) {
        // Kept aside, never deleted: it may be the only record of money moved.
        writer->CloseDb();
        const std::string aside = path.string() + ".damaged-" + StampText();
        if (std::rename(path.c_str(), aside.c_str()) != 0) {
            SetUnavailable(JournalFileName + std::string(" is damaged (") + error + ") and cannot be set aside: " +
                           std::strerror(errno));
            return false;
        }
        // The -wal and -shm files are moved with the same suffix, so any WAL content stays with
        // its database.
        for (const char* suffix : {"-wal", "-shm"}) {
            const std::string side = path.string() + suffix;
            if (::access(side.c_str(), F_OK) == 0) (void)std::rename(side.c_str(), (aside + suffix).c_str());
        }
        notice = std::string("The transaction journal ") + JournalFileName + " was damaged (" + error + "); kept as " +
                 std::filesystem::path(aside).filename().string() + ", a new one started.";
        (void)CTrafficLog::Instance().Write("%s", notice.c_str());
        writer = std::make_unique<CWriter>();
        error.clear();
        result = writer->Open(path, error);
    }
    if (result != CWriter::OpenResult::Ok) {
        SetUnavailable(error);
        return false;
    }
    // Held before the earlier run's rows are settled, so that a reader never
    // sees this run's "sent" rows without it. Without the hold readers list
    // them in doubt: the safe side, so the journal goes on.
    if (std::string holdError; !m_hold.Take(directory, holdError)) {
        (void)CTrafficLog::Instance().Write("Journal: %s; readers will list its sent rows in doubt", holdError.c_str());
    }
    // Runs on the writer connection before the thread exists. A failure here releases the hold and
    // leaves the journal unavailable.
    std::vector<std::string> newlyInDoubt;
    std::string purged;
    // HeldAtStart explains a held purge at start: only a long stop or a clock set ahead while
    // stopped can make every row older than the retention.
    if (!writer->SettleEarlierRun(newlyInDoubt) || !writer->Purge(retentionDays, HeldAtStart, purged)) {
        SetUnavailable(writer->Error());
        m_hold.Release();
        return false;
    }
    for (const auto& line : newlyInDoubt) (void)CTrafficLog::Instance().Write("%s", line.c_str());
    if (!purged.empty()) (void)CTrafficLog::Instance().Write("%s", purged.c_str());
    // These are the baselines that ApplyRetention compares against to spot a wall clock that
    // stepped while running.
    m_lastPassWallMs = JournalNowMs();
    m_lastPassSteadyMs = SteadyClockMs();
    // Ids are handed out in memory by AssignRow, continuing after the largest id in the file.
    m_nextId = writer->MaxId() + 1;
    m_openInDoubt = writer->CountOpenDoubt();
    // The sender is opened only after the earlier run's rows are settled, so no "sent" row of this
    // run is settled as the earlier run's.
    auto sender = OpenSender(error);
    if (!sender) {
        SetUnavailable(error);
        m_hold.Release();
        return false;
    }
    {
        std::lock_guard lock(m_senderMutex);
        m_sender = std::move(sender);
    }
    m_writer = std::move(writer);
    {
        std::lock_guard lock(m_mutex);
        // Holds the damage notice if a file was set aside; otherwise it clears the problem.
        m_problem = notice;
    }
    // Set before the thread starts, so Record* calls can queue from here on.
    m_available = true;
    m_thread = std::thread([this] { WriterMain(); });
    return true;
}

// Setting m_stopping first makes Push refuse new ops. The thread drains the queue, giving up on a
// lock after CloseBound, and only after the join are the connections and the sequence map
// released.
void CTransactionJournal::Close() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_all();
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard lock(m_senderMutex);
        m_sender.reset();
    }
    m_writer.reset();
    m_available = false;
    m_hold.Release();
    {
        std::lock_guard lock(m_sentMutex);
        m_sentRows.clear();
        m_sentOrder.clear();
    }
}

// Push returns 0 and does nothing while the journal is unavailable.
void CTransactionJournal::Refresh() {
    // The writer counts after its next batch; an empty batch asks for it.
    (void)Push(0, [](CWriter&) { return true; }, true);
}

// Returns nullptr with `error` filled when the file cannot be opened or the settings cannot be
// applied.
std::unique_ptr<CTransactionJournal::CWriter> CTransactionJournal::OpenSender(std::string& error) {
    auto sender = std::make_unique<CWriter>();
    // Checkpoints are the writer thread's: never on the host link's time.
    // FULL makes each commit of this connection (the rows written ahead of
    // a send) wait for the disk; the writer's commits stay NORMAL.
    const char* settings = m_durableSends ? "PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=FULL;"
                                          : "PRAGMA wal_autocheckpoint=0;";
    if (sender->Open(m_path, error) != CWriter::OpenResult::Ok || !ExecSqlite(sender->Db(), settings, error)) {
        return nullptr;
    }
    return sender;
}

// Returns the op's ticket, or 0 when the journal is unavailable or stopping; a refused op is
// dropped. Example: an empty queue wakes the writer to start its lazy wait, a second ordinary op
// does not notify, and the first urgent op in a pending batch notifies again to end that wait.
std::uint64_t CTransactionJournal::Push(std::int64_t rowId, std::function<bool(CWriter&)> apply, bool urgent,
                                        std::int64_t opensRow) {
    auto op = std::make_unique<COp>();
    op->RowId = rowId;
    op->OpensRow = opensRow;
    op->Apply = std::move(apply);
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_available || m_stopping) return 0;
        ticket = op->Ticket = ++m_lastTicket;
        // The first call of a batch starts the writer's lazy wait; an urgent
        // one ends it.
        const bool wake = m_queue.empty() || (urgent && !m_urgent);
        m_queue.push_back(std::move(op));
        if (urgent) m_urgent = true;
        if (!wake) return ticket;
    }
    m_work.notify_one();
    return ticket;
}

// Each turn collects every queued op into one batch, applies it in one transaction, publishes the
// last ticket, then handles an outage retry and the daily retention pass.
void CTransactionJournal::WriterMain() {
    auto lastPurge = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<COp>> batch;
    std::vector<std::string> newlyInDoubt;
    std::chrono::steady_clock::time_point stopSeen{};
    for (;;) {
        bool stopping = false;
        bool retry = false;
        {
            std::unique_lock lock(m_mutex);
            // Work, the next retry in an outage, or the day's retention pass;
            // an outage that begins meanwhile moves the wake-up.
            while (!m_stopping && m_queue.empty()) {
                // During an outage the wait ends at m_retryAt; otherwise it ends one PurgePeriod
                // after the last pass.
                const auto wakeAt = m_outageFromMs != 0 ? m_retryAt : lastPurge + PurgePeriod;
                if (std::chrono::steady_clock::now() >= wakeAt) break;
                m_work.wait_until(lock, wakeAt);
            }
            if (!m_queue.empty()) {
                // Waits up to LazyWritePeriod for more ops, unless an urgent op or Close cuts it
                // short.
                m_work.wait_for(lock, LazyWritePeriod, [this] { return m_stopping || m_urgent; });
            }
            m_urgent = false;
            stopping = m_stopping;
            // Stops only once the queue is empty, so ops queued before Close are still written.
            if (stopping && m_queue.empty()) break;
            while (!m_queue.empty()) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            // Decided under the lock, together with the batch, so the retry runs after this batch
            // is handled.
            retry = m_outageFromMs != 0 && std::chrono::steady_clock::now() >= m_retryAt;
        }
        if (stopping && stopSeen == std::chrono::steady_clock::time_point{}) stopSeen = std::chrono::steady_clock::now();
        // While not stopping this returns false, so Begin and Commit keep retrying on a busy lock.
        // After Close, they give up once CloseBound has passed since the stop was first seen.
        const auto giveUp = [&] {
            std::lock_guard lock(m_mutex);
            if (!m_stopping) return false;
            if (stopSeen == std::chrono::steady_clock::time_point{}) stopSeen = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - stopSeen > CloseBound;
        };
        // The requests whose rows a failed or skipped batch loses.
        const auto lostRequests = [&batch] {
            std::vector<std::int64_t> ids;
            for (const auto& op : batch) {
                if (const std::int64_t id = op->OpensRow != 0 ? op->OpensRow : op->RowId; id != 0) ids.push_back(id);
            }
            std::sort(ids.begin(), ids.end());
            return static_cast<std::int64_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
        };

        bool ok = true;
        // One transaction for the whole batch: one failed op rolls back every op in it, and all
        // its rows count as lost.
        if (!batch.empty() && m_available) {
            newlyInDoubt.clear();
            ok = m_writer->Begin(giveUp);
            for (std::size_t i = 0; ok && i < batch.size(); ++i) {
                // The doubt is recomputed right after each op that names a row, inside the same
                // transaction.
                ok = batch[i]->Apply(*m_writer) && (batch[i]->RowId == 0 || m_writer->UpdateDoubt(batch[i]->RowId, newlyInDoubt));
            }
            if (ok) ok = m_writer->Commit(giveUp);
            if (!ok) {
                const std::string error = m_writer->Error();
                m_writer->Rollback();
                SetUnavailable(error, lostRequests());
            }
        } else if (!batch.empty()) {
            // Queued just before an outage began.
            std::lock_guard lock(m_mutex);
            // These ops are dropped, but their requests are added to the outage's count.
            m_unrecorded += lostRequests();
        }
        // The open-doubt count and the new in-doubt log lines are published only after a
        // successful commit.
        if (ok && !batch.empty() && m_available) {
            m_openInDoubt = m_writer->CountOpenDoubt();
            for (const auto& line : newlyInDoubt) (void)CTrafficLog::Instance().Write("%s", line.c_str());
        }
        if (!batch.empty()) {
            std::lock_guard lock(m_mutex);
            // Advanced even when the batch failed, so Flush waiters stop waiting. Tickets rise in
            // queue order, so the batch's last op has the highest ticket.
            m_writtenTicket = batch.back()->Ticket;
        }
        m_written.notify_all();
        batch.clear();

        // Each failed recovery doubles the pause, up to JournalRetryLongest: first, 2×first,
        // 4×first, and so on.
        if (retry && !stopping && !TryRecover()) {
            std::lock_guard lock(m_mutex);
            m_retryPause = std::min(m_retryPause * 2, Timings().JournalRetryLongest);
            m_retryAt = std::chrono::steady_clock::now() + m_retryPause;
        }
        // lastPurge starts when the thread starts, so the first pass here comes one PurgePeriod
        // after Open's own purge.
        if (std::chrono::steady_clock::now() - lastPurge >= PurgePeriod) {
            lastPurge = std::chrono::steady_clock::now();
            if (m_available) ApplyRetention();
        }
    }
}

void CTransactionJournal::ApplyRetention() {
    // A wall clock that moved ahead of the steady clock since the last pass
    // stepped while the server ran: rows written before the step look older
    // than they are, and so would the rows of the next passes. Nothing is
    // removed until a start looks again.
    const std::int64_t wallMs = JournalNowMs();
    const std::int64_t steadyMs = SteadyClockMs();
    // Wall time gained minus steady time gained. Example: 24h on the steady clock and 26h on the
    // wall clock gives 7,200,000 ms, over the 3,600,000 ms tolerance, so the pass is held.
    const std::int64_t jumpMs = (wallMs - m_lastPassWallMs) - (steadyMs - m_lastPassSteadyMs);
    m_lastPassWallMs = wallMs;
    m_lastPassSteadyMs = steadyMs;
    // The baselines are updated even with retention off, so turning it on later does not read old
    // time as a jump.
    if (m_retentionDays <= 0) return;
    if (jumpMs > ClockJumpToleranceMs && !m_clockJumped) {
        m_clockJumped = true;
        (void)CTrafficLog::Instance().Write(JumpLine, static_cast<long long>((jumpMs + 43200000) / 86400000));
    }
    // Stays held until the next Open clears m_clockJumped.
    if (m_clockJumped) return;
    std::string line;
    if (!m_writer->Purge(m_retentionDays, HeldWhileRunning, line)) {
        SetUnavailable(m_writer->Error());
        return;
    }
    if (!line.empty()) (void)CTrafficLog::Instance().Write("%s", line.c_str());
}

// Runs on the writer thread, the only thread that uses m_writer while the thread runs. It returns
// false, and the outage continues, if either connection or the outage row fails.
bool CTransactionJournal::TryRecover() {
    std::string error;
    auto writer = std::make_unique<CWriter>();
    if (writer->Open(m_path, error) != CWriter::OpenResult::Ok) return false;
    auto sender = OpenSender(error);
    if (!sender) return false;
    std::int64_t fromMs = 0;
    std::string reason;
    {
        std::lock_guard lock(m_mutex);
        fromMs = m_outageFromMs;
        reason = m_outageReason;
    }
    // The outage's row is the write that shows writing works again; its
    // count is made exact once requests get rows again.
    const std::int64_t toMs = JournalNowMs();
    std::int64_t outageId = 0;
    // The count read here can still grow before the exchange below; SetOutageCount then stores the
    // exact value.
    if (!writer->InsertOutage(fromMs, toMs, m_unrecorded.load(), reason, outageId)) return false;
    // Counted on the new connection before it replaces the old one.
    m_openInDoubt = writer->CountOpenDoubt();
    {
        std::lock_guard lock(m_senderMutex);
        m_sender = std::move(sender);
    }
    m_writer = std::move(writer);
    std::int64_t unrecorded = 0;
    {
        std::lock_guard lock(m_mutex);
        // Taken under the same lock that makes the journal available again, so requests counted
        // before this point go into this outage.
        unrecorded = m_unrecorded.exchange(0);
        m_outageFromMs = 0;
        m_outageReason.clear();
        m_problem.clear();
        m_loggedUnavailable = false;
        m_available = true;
    }
    (void)m_writer->SetOutageCount(outageId, unrecorded);
    (void)CTrafficLog::Instance().Write(BackLine, JournalTimeTextOf(fromMs).c_str(), JournalTimeTextOf(toMs).c_str(),
                                        static_cast<long long>(unrecorded), reason.c_str());
    return true;
}

// Copies only the fields that the row's columns and its sequence number use, so queued closures do
// not hold the whole request.
CRequest CTransactionJournal::RowFields(const CRequest& request) {
    CRequest row;
    row.JournalId = request.JournalId;
    row.JournalReceivedMs = request.JournalReceivedMs;
    row.ClientName = request.ClientName;
    row.Envelope.UserTraceData = request.Envelope.UserTraceData;
    row.Fields = request.Fields;
    row.SequenceNo = request.SequenceNo;
    return row;
}

// TooShort takes precedence over Approved.
JournalOutcome CTransactionJournal::AnswerOutcome(const CHostAnswer& answered) {
    if (answered.TooShort) return JournalOutcome::ShortAnswer;
    return answered.Approved ? JournalOutcome::Approved : JournalOutcome::Declined;
}

// The received time is stamped even during an outage. Ids come from m_nextId only while available;
// otherwise the id stays 0, and every later Record* call skips this request.
void CTransactionJournal::AssignRow(CRequest& request) {
    request.JournalReceivedMs = JournalNowMs();
    if (m_available) {
        request.JournalId = m_nextId++;
        return;
    }
    request.JournalId = 0;
    // For the outage's record (Open starts the count afresh).
    ++m_unrecorded;
}

// firstAttemptId links this row to an earlier try. The op is not urgent, and OpensRow makes a
// failed batch count this request as lost.
void CTransactionJournal::RecordAccepted(CRequest& request, std::int64_t firstAttemptId) {
    if (request.JournalId == 0) AssignRow(request);
    if (request.JournalId == 0 || !m_available) return;
    // Opening a row changes nobody's doubt: no row id to look at again.
    (void)Push(0, [row = RowFields(request), firstAttemptId](CWriter& w) { return w.Insert(row, firstAttemptId); },
               false, request.JournalId);
}

void CTransactionJournal::RecordSent(const CRequest& request) {
    const std::int64_t id = request.JournalId;
    if (id == 0 || !m_available) return;
    {
        std::lock_guard lock(m_sentMutex);
        // A sequence number that is reused points to its newest row without adding a second entry
        // to the order list. Past 4096 entries, the oldest number is forgotten, and a late answer
        // for it is no longer recorded.
        if (m_sentRows.insert_or_assign(request.SequenceNo, id).second) m_sentOrder.push_back(request.SequenceNo);
        while (m_sentOrder.size() > SentRowsKept) {
            m_sentRows.erase(m_sentOrder.front());
            m_sentOrder.pop_front();
        }
    }
    const CRequest row = RowFields(request);
    const std::string sentAt = JournalTimeText();
    std::vector<std::string> newlyInDoubt;
    bool written = false;
    {
        std::lock_guard lock(m_senderMutex);
        if (!m_sender) return;
        // The sender waits for a locked database no longer than JournalWriteBound, so the send
        // itself is held up at most by that bound.
        m_sender->WaitWhileBusy(std::chrono::steady_clock::now() + Timings().JournalWriteBound);
        // Makes Begin and Commit fail on the first SQLITE_BUSY once the busy handler has given up.
        const auto never = [] { return true; };
        written = m_sender->Begin(never);
        if (written) written = m_sender->Sent(row, sentAt) && m_sender->UpdateDoubt(id, newlyInDoubt);
        if (written) written = m_sender->Commit(never);
        if (!written) {
            const int code = m_sender->ErrorCode();
            const std::string error = m_sender->Error();
            m_sender->Rollback();
            // Anything but a lock held past the bound is an outage.
            if (code != SQLITE_BUSY) SetUnavailable(error, 1);
        }
    }
    for (const auto& line : newlyInDoubt) (void)CTrafficLog::Instance().Write("%s", line.c_str());
    // The sender changed a row's doubt outside the writer, so the writer is asked to recount
    // m_openInDoubt.
    if (!newlyInDoubt.empty()) Refresh();
    // A row written here, or an outage just started, ends the call. Only a lock held past the
    // bound reaches the queued write.
    if (written || !m_available) return;
    // The send goes ahead; the row is written as soon as the database allows.
    (void)Push(id, [row, sentAt](CWriter& w) { return w.Sent(row, sentAt) && w.MarkWrittenLate(row.JournalId); }, true);
}

// The row goes back to queued, or to withdrawn if its delivery already failed.
void CTransactionJournal::RecordNotSent(const CRequest& request) {
    const std::int64_t id = request.JournalId;
    if (id == 0 || !m_available) return;
    // Its number stays among the sent rows: a late answer's writes apply
    // only to a row still "sent" or timed out, which this one is no longer.
    (void)Push(id, [id](CWriter& w) { return w.NotSent(id); });
}

// The answer and error text are copied into the closure, so the request may change or go before
// the write.
void CTransactionJournal::RecordOutcome(const CRequest& request, JournalOutcome outcome) {
    const std::int64_t id = request.JournalId;
    if (id == 0 || !m_available) return;
    (void)Push(id, [id, outcome, answer = request.Answer, error = request.HostErrorText](CWriter& w) {
        return w.Outcome(id, outcome, answer, error, false);
    });
}

// 0 when the journal is unavailable or the number is not among the sent rows remembered.
std::int64_t CTransactionJournal::SentRow(std::int32_t sequenceNo) {
    if (!m_available) return 0;
    std::lock_guard lock(m_sentMutex);
    const auto it = m_sentRows.find(sequenceNo);
    return it == m_sentRows.end() ? 0 : it->second;
}

// Approved and Declined map to their late kinds. Late applies only to a row in outcome 4 with no
// late answer yet.
void CTransactionJournal::RecordLateAnswer(std::int32_t sequenceNo, const CHostAnswer& answer) {
    const std::int64_t id = SentRow(sequenceNo);
    const JournalOutcome outcome = AnswerOutcome(answer);
    // A short answer says nothing a time-out did not.
    if (id == 0 || outcome == JournalOutcome::ShortAnswer) return;
    const JournalLateAnswer late =
        outcome == JournalOutcome::Approved ? JournalLateAnswer::Approved : JournalLateAnswer::Declined;
    (void)Push(id, [id, late, fields = answer](CWriter& w) { return w.Late(id, late, fields); });
}

// onlyIfSent: only a row still in outcome 1 takes the answer, so a row already settled keeps its
// outcome.
void CTransactionJournal::RecordAnswerOfGoneLane(std::int32_t sequenceNo, const CHostAnswer& answer) {
    const std::int64_t id = SentRow(sequenceNo);
    if (id == 0) return;
    (void)Push(id, [id, outcome = AnswerOutcome(answer), fields = answer](CWriter& w) {
        return w.Outcome(id, outcome, fields, std::string(), true);
    });
}

// Only the first delivery result of a row is stored (delivery = 0 in its SQL).
void CTransactionJournal::RecordDelivery(std::int64_t journalId, bool delivered) {
    if (journalId == 0 || !m_available) return;
    (void)Push(journalId, [journalId, delivered](CWriter& w) {
        return w.Delivery(journalId, delivered ? JournalDelivery::Delivered : JournalDelivery::NotDelivered);
    });
}

// Both steps run in one op, so they commit or fail together in the same batch.
void CTransactionJournal::RecordLaneGone(std::int64_t journalId, bool neverSent) {
    if (journalId == 0 || !m_available) return;
    (void)Push(journalId, [journalId, neverSent](CWriter& w) {
        return w.Withdraw(journalId, neverSent) && w.Delivery(journalId, JournalDelivery::NotDelivered);
    });
}

// Waits for every op pushed before this call. It marks the queue urgent to cut the lazy wait and
// returns true once those ops are written or the journal becomes unavailable, and false when
// `bound` passes first.
bool CTransactionJournal::Flush(Ms bound) {
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_lastTicket;
    if (m_writtenTicket < ticket && !m_urgent) {
        m_urgent = true;
        m_work.notify_all();
    }
    return m_written.wait_for(lock, bound, [&] { return m_writtenTicket >= ticket || !m_available; });
}

}  // namespace vornique
