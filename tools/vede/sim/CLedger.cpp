/*
 * Keeps the simulated host's cards and journal in one SQLite database reached through a single
 * connection. Open configures the connection and creates the schema. Every later query goes
 * through Prepared, which compiles each statement once and keeps it for reuse; each helper resets
 * its statement after stepping so the next call can bind again. Callers group a request's writes
 * between Begin and Commit, or call Rollback after any false return. The connection is opened
 * without SQLite's own mutex, so calls must come from one thread at a time.
 */
#include "vede/sim/CLedger.h"

#include <sqlite3.h>

namespace vornique::vede {

namespace {

constexpr int SchemaVersion = 1;
// Passed to sqlite3_busy_timeout, so a locked database is retried for up to this many milliseconds
// before a statement fails with SQLITE_BUSY.
constexpr int BusyWaitMs = 5000;  // another process may hold the write lock briefly

// Every statement uses IF NOT EXISTS, so running the schema on an existing file changes nothing.
// journal_open is a partial index whose condition matches the search in MarkVoided, which lets
// that query use it.
constexpr const char* Schema = R"(
CREATE TABLE IF NOT EXISTS cards(
    account TEXT PRIMARY KEY,
    balance INTEGER NOT NULL,
    active INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS journal(
    id INTEGER PRIMARY KEY,
    at TEXT NOT NULL,
    account TEXT NOT NULL,
    code TEXT NOT NULL,
    kind TEXT NOT NULL,
    amount INTEGER NOT NULL,
    sequence TEXT NOT NULL,
    merchant TEXT NOT NULL,
    response_code TEXT NOT NULL,
    ref_no TEXT,
    auth_code TEXT,
    balance_after INTEGER,
    voided INTEGER NOT NULL DEFAULT 0,
    voids INTEGER REFERENCES journal(id));
CREATE INDEX IF NOT EXISTS journal_account ON journal(account, amount);
CREATE INDEX IF NOT EXISTS journal_open ON journal(account, amount, code) WHERE voided = 0 AND response_code = 'AA';
)";

// NULL columns, such as ref_no and auth_code before SetApproval runs, come back as empty strings.
std::string Column(sqlite3_stmt* stmt, int index) {
    const unsigned char* text = sqlite3_column_text(stmt, index);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

// Keeps NULL distinct from 0, which matters for balance_after and voids.
std::optional<std::int64_t> OptionalInt(sqlite3_stmt* stmt, int index) {
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt, index);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view only has to live until this call
// returns. The explicit length means the view needs no terminating zero.
bool BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Runs a statement that returns no rows and leaves it ready for reuse.
bool StepDone(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    // Resetting even after a failed step keeps the cached statement usable for the next call.
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
}

}  // namespace

void CLedger::CDbClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void CLedger::CStmtFinalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

CLedger::CLedger() = default;
CLedger::~CLedger() = default;

bool CLedger::Open(const std::string& path, std::string& error) {
    // Statements are finalized before the old connection is closed; the member declaration order
    // gives the same order on destruction.
    m_statements.clear();
    m_db.reset();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // sqlite3_open_v2 can return a connection even when it fails. Owning it here closes it on
    // every return path, and its error message is read while it is still alive.
    std::unique_ptr<sqlite3, CDbClose> db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return false;
    }
    sqlite3_busy_timeout(db.get(), BusyWaitMs);
    m_db = std::move(db);
    // NORMAL: a commit reaches the write-ahead log before the answer leaves,
    // so a crash of the process loses nothing; only a power cut may lose the
    // last commits. That is enough for a stand-in host, and an fsync per
    // request would make the disk, not the gateway, what a load run measures.
    if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=NORMAL") || !Exec("PRAGMA foreign_keys=ON") ||
        !Exec(Schema) || !Exec(("PRAGMA user_version=" + std::to_string(SchemaVersion)).c_str())) {
        // LastError is read before the connection is reset, because afterwards it would only
        // report that the ledger is not open.
        error = LastError();
        m_db.reset();
        return false;
    }
    return true;
}

bool CLedger::Exec(const char* sql) {
    if (!m_db) return false;
    return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The cache is a linear list keyed by the SQL pointer rather than its text, so each call site's
// string literal gets its own entry. Returns null when the ledger is closed or the SQL fails to
// compile; the statement stays owned by m_statements.
sqlite3_stmt* CLedger::Prepared(const char* sql) {
    if (!m_db) return nullptr;
    for (auto& [text, stmt] : m_statements)
        if (text == sql) return stmt.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
    m_statements.emplace_back(sql, CStatement(raw));
    return raw;
}

// IMMEDIATE takes the write lock at the start, so a transaction that reads a card and then writes
// cannot fail halfway because another process holds the lock. The wait is bounded by the busy
// timeout.
bool CLedger::Begin() { return Exec("BEGIN IMMEDIATE"); }
bool CLedger::Commit() { return Exec("COMMIT"); }
void CLedger::Rollback() {
    // Rolls back only while a transaction is open, so calling this after a failed Begin issues
    // nothing.
    if (m_db && !sqlite3_get_autocommit(m_db.get())) (void)Exec("ROLLBACK");
}

bool CLedger::FindCard(std::string_view account, std::optional<CCard>& card) {
    card.reset();
    sqlite3_stmt* stmt = Prepared("SELECT balance, active FROM cards WHERE account = ?1");
    if (!stmt || !BindText(stmt, 1, account)) return false;
    const int rc = sqlite3_step(stmt);
    // When no row is found, card stays empty and the method still returns true; only a failing
    // step returns false.
    if (rc == SQLITE_ROW) card = CCard{std::string(account), sqlite3_column_int64(stmt, 0), sqlite3_column_int(stmt, 1) != 0};
    sqlite3_reset(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool CLedger::PutCard(const CCard& card) {
    // An upsert: a known account has its balance and active flag overwritten, and a new account is
    // inserted.
    sqlite3_stmt* stmt = Prepared(
        "INSERT INTO cards(account, balance, active) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(account) DO UPDATE SET balance = excluded.balance, active = excluded.active");
    if (!stmt || !BindText(stmt, 1, card.Account) || sqlite3_bind_int64(stmt, 2, card.Balance) != SQLITE_OK ||
        sqlite3_bind_int(stmt, 3, card.Active ? 1 : 0) != SQLITE_OK)
        return false;
    return StepDone(stmt);
}

bool CLedger::AddEntry(const CJournalEntry& entry, std::int64_t& id) {
    sqlite3_stmt* stmt = Prepared(
        "INSERT INTO journal(at, account, code, kind, amount, sequence, merchant, response_code, balance_after) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!stmt) return false;
    bool bound = BindText(stmt, 1, entry.At) && BindText(stmt, 2, entry.Account) && BindText(stmt, 3, entry.Code) &&
                 BindText(stmt, 4, entry.Kind) && sqlite3_bind_int64(stmt, 5, entry.Amount) == SQLITE_OK &&
                 BindText(stmt, 6, entry.Sequence) && BindText(stmt, 7, entry.MerchantId) &&
                 BindText(stmt, 8, entry.ResponseCode);
    // A missing BalanceAfter is stored as NULL. ref_no, auth_code, voided and voids start at their
    // column defaults.
    bound = bound && (entry.BalanceAfter ? sqlite3_bind_int64(stmt, 9, *entry.BalanceAfter)
                                         : sqlite3_bind_null(stmt, 9)) == SQLITE_OK;
    if (!bound || !StepDone(stmt)) return false;
    // This read is correct because the connection is used by one caller at a time, so no other
    // insert can come between the step and the read.
    id = sqlite3_last_insert_rowid(m_db.get());
    return true;
}

bool CLedger::SetApproval(std::int64_t id, std::string_view refNo, std::string_view authCode) {
    sqlite3_stmt* stmt = Prepared("UPDATE journal SET ref_no = ?1, auth_code = ?2 WHERE id = ?3");
    if (!stmt || !BindText(stmt, 1, refNo) || !BindText(stmt, 2, authCode) ||
        sqlite3_bind_int64(stmt, 3, id) != SQLITE_OK)
        return false;
    return StepDone(stmt);
}

bool CLedger::MarkVoided(std::string_view account, std::int64_t amount, const std::vector<std::string>& codes,
                         std::int64_t by, std::optional<std::int64_t>& voided) {
    voided.reset();
    // An empty code list means the movement reverses nothing.
    if (codes.empty()) return true;
    // One index probe per code (journal_open holds only approved, un-voided
    // entries), instead of a walk over every entry of the card and amount.
    sqlite3_stmt* find = Prepared(
        "SELECT id FROM journal WHERE account = ?1 AND amount = ?2 AND code = ?3 AND voided = 0 "
        "AND response_code = 'AA' AND id <> ?4 ORDER BY id DESC LIMIT 1");
    if (!find) return false;
    // For each code, the newest matching entry is taken, skipping the entry given by `by`; across
    // codes, the largest id wins. Example: codes {"02", "03"} that find ids 41 and 57 void entry
    // 57.
    for (const auto& code : codes) {
        if (!BindText(find, 1, account) || sqlite3_bind_int64(find, 2, amount) != SQLITE_OK ||
            !BindText(find, 3, code) || sqlite3_bind_int64(find, 4, by) != SQLITE_OK)
            return false;
        const int rc = sqlite3_step(find);
        if (rc == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(find, 0);
            if (!voided || id > *voided) voided = id;
        }
        sqlite3_reset(find);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    }
    if (!voided) return true;

    // Both updates run inside the caller's transaction, so the voided flag and the back link in
    // entry `by` are written together or rolled back together.
    sqlite3_stmt* mark = Prepared("UPDATE journal SET voided = 1 WHERE id = ?1");
    sqlite3_stmt* link = Prepared("UPDATE journal SET voids = ?1 WHERE id = ?2");
    if (!mark || !link || sqlite3_bind_int64(mark, 1, *voided) != SQLITE_OK ||
        sqlite3_bind_int64(link, 1, *voided) != SQLITE_OK || sqlite3_bind_int64(link, 2, by) != SQLITE_OK)
        return false;
    return StepDone(mark) && StepDone(link);
}

bool CLedger::Journal(std::string_view account, std::vector<CJournalEntry>& entries) {
    entries.clear();
    sqlite3_stmt* stmt = Prepared(
        "SELECT id, at, account, code, kind, amount, sequence, merchant, response_code, ref_no, auth_code, "
        "balance_after, voided, voids FROM journal WHERE account = ?1 ORDER BY id");
    if (!stmt || !BindText(stmt, 1, account)) return false;
    int rc;
    // Rows come in id order, which is insertion order. Any final step result other than
    // SQLITE_DONE is reported as failure.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        CJournalEntry e;
        e.Id = sqlite3_column_int64(stmt, 0);
        e.At = Column(stmt, 1);
        e.Account = Column(stmt, 2);
        e.Code = Column(stmt, 3);
        e.Kind = Column(stmt, 4);
        e.Amount = sqlite3_column_int64(stmt, 5);
        e.Sequence = Column(stmt, 6);
        e.MerchantId = Column(stmt, 7);
        e.ResponseCode = Column(stmt, 8);
        e.RefNo = Column(stmt, 9);
        e.AuthCode = Column(stmt, 10);
        e.BalanceAfter = OptionalInt(stmt, 11);
        e.Voided = sqlite3_column_int(stmt, 12) != 0;
        e.Voids = OptionalInt(stmt, 13);
        entries.push_back(std::move(e));
    }
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
}

std::string CLedger::LastError() const {
    return m_db ? sqlite3_errmsg(m_db.get()) : std::string("ledger not open");
}

}  // namespace vornique::vede
