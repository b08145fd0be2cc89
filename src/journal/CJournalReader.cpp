/*
 * Reads the transaction journal, an SQLite database, for an operator: it lists rows, outages and
 * per-kind totals, fetches one row, records a resolution for a row in doubt, and formats rows as
 * CSV, one-line and multi-line text. Open must succeed first; until then every reader method
 * returns empty, zero, nullopt or an error. Each read asks CJournalHold whether the journal is
 * held at that moment. When it is not, ApplyServerState shows queued, sent or undelivered rows as
 * the next start would settle them, so they count as in doubt.
 */
#include "journal/CJournalReader.h"

#include "journal/JournalHold.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "transaction/TransactionKinds.h"

namespace vornique {

namespace {

// How long a statement waits on a locked database before it fails.
constexpr int ReaderBusyMs = 2000;
// The column order here must match ReadRow exactly. The coalesce calls turn NULLs into '' or 0, so
// an empty ResolvedAt later means unresolved and a SequenceNo of 0 means none.
constexpr const char* RowColumns =
    "id, received_at, client_name, user_trace, tran_code, account, purchase_amount, authorize_amount, invoice_no, "
    "pos_ref_no, coalesce(sequence_no, 0), coalesce(sent_at, ''), outcome, delivery, coalesce(response_code, ''), "
    "coalesce(response_text, ''), coalesce(auth_code, ''), coalesce(host_ref_no, ''), coalesce(balance, ''), late, "
    "coalesce(late_code, ''), coalesce(late_auth_code, ''), coalesce(late_balance, ''), "
    "coalesce(first_attempt_id, 0), written_late, doubt, coalesce(resolved_at, ''), coalesce(resolution, '')";

// Reads the 28 columns of RowColumns in order through one running index, so adding a column means
// adding it in both places at the same position.
CJournalRow ReadRow(sqlite3_stmt* s) {
    CJournalRow row;
    int c = 0;
    row.Id = sqlite3_column_int64(s, c++);
    row.ReceivedAt = ColumnText(s, c++);
    row.ClientName = ColumnText(s, c++);
    row.UserTraceData = ColumnText(s, c++);
    row.TranCode = ColumnText(s, c++);
    row.Account = ColumnText(s, c++);
    row.PurchaseAmount = sqlite3_column_int64(s, c++);
    row.AuthorizeAmount = sqlite3_column_int64(s, c++);
    row.InvoiceNo = ColumnText(s, c++);
    row.PosRefNo = ColumnText(s, c++);
    row.SequenceNo = sqlite3_column_int(s, c++);
    row.SentAt = ColumnText(s, c++);
    row.Outcome = static_cast<JournalOutcome>(sqlite3_column_int(s, c++));
    row.Delivery = static_cast<JournalDelivery>(sqlite3_column_int(s, c++));
    row.ResponseCode = ColumnText(s, c++);
    row.ResponseText = ColumnText(s, c++);
    row.AuthCode = ColumnText(s, c++);
    row.HostRefNo = ColumnText(s, c++);
    row.Balance = ColumnText(s, c++);
    row.Late = static_cast<JournalLateAnswer>(sqlite3_column_int(s, c++));
    row.LateCode = ColumnText(s, c++);
    row.LateAuthCode = ColumnText(s, c++);
    row.LateBalance = ColumnText(s, c++);
    row.FirstAttemptId = sqlite3_column_int64(s, c++);
    row.WrittenLate = sqlite3_column_int(s, c++) != 0;
    row.Doubt = static_cast<DoubtKind>(sqlite3_column_int(s, c++));
    row.ResolvedAt = ColumnText(s, c++);
    row.Resolution = ColumnText(s, c++);
    return row;
}

// Quotes a field only when it holds a comma, a quote, CR or LF, and doubles each inner quote: a"b
// becomes "a""b", while abc stays as it is.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char ch : text) {
        if (ch == '"') quoted += '"';
        quoted += ch;
    }
    return quoted + "\"";
}

}  // namespace

// Gives the facts a row would end with if it were settled at the next start: Queued becomes
// Withdrawn, Sent becomes Interrupted, and Approved or ShortAnswer with Pending delivery becomes
// NotDelivered. Any other facts come back unchanged, Late included.
CJournalFacts SettledByNextStart(CJournalFacts facts) {
    if (facts.Outcome == JournalOutcome::Queued) facts.Outcome = JournalOutcome::Withdrawn;
    else if (facts.Outcome == JournalOutcome::Sent) facts.Outcome = JournalOutcome::Interrupted;
    else if (facts.Delivery == JournalDelivery::Pending &&
             (facts.Outcome == JournalOutcome::Approved || facts.Outcome == JournalOutcome::ShortAnswer)) {
        facts.Delivery = JournalDelivery::NotDelivered;
    }
    return facts;
}

// Formats cents with two decimals and the sign in front: 12345 gives 123.45, -5 gives -0.05 and 0
// gives 0.00.
std::string AmountText(std::int64_t cents) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "", std::llabs(cents) / 100,
                  std::llabs(cents) % 100);
    return text;
}

// Opens an existing journal read-write. On failure error says why, and the reader stays closed.
bool CJournalReader::Open(const std::filesystem::path& directory, std::string& error) {
    const std::filesystem::path path = directory / JournalFileName;
    std::error_code ec;
    // The file must already exist. The open below does not ask SQLite to create it, and this check
    // gives a clearer message than SQLite's own.
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "no transaction journal at " + path.string();
        return false;
    }
    m_directory = directory;
    m_db = OpenSqlite(path.string(), SQLITE_OPEN_READWRITE, error);
    if (!m_db) return false;
    // Lets reads and the Resolve update wait up to ReaderBusyMs for a lock held by another
    // connection before failing.
    sqlite3_busy_timeout(m_db.get(), ReaderBusyMs);
    // Confirms that the transactions table can be read. Otherwise the handle is dropped, so later
    // calls behave as if nothing had been opened.
    auto check = PrepareSqlite(m_db.get(), "SELECT count(*) FROM transactions", error);
    if (!check || sqlite3_step(check.get()) != SQLITE_ROW) {
        if (error.empty()) error = sqlite3_errmsg(m_db.get());
        m_db.reset();
        return false;
    }
    return true;
}

// When the journal is not held, a row whose facts the next start would change is marked
// ServerNotRunning. It also gets the doubt kind of its settled facts, unless it already had a
// doubt recorded.
void CJournalReader::ApplyServerState(CJournalRow& row, bool serverHolds) {
    if (serverHolds) return;
    const CJournalFacts open{row.Outcome, row.Delivery, row.Late};
    const CJournalFacts settled = SettledByNextStart(open);
    if (settled.Outcome == open.Outcome && settled.Delivery == open.Delivery) return;
    row.ServerNotRunning = true;
    if (row.Doubt == DoubtKind::None) row.Doubt = InDoubtKind(settled);
}

// An empty date lists every row. With openInDoubtOnly, SQL first narrows to unresolved rows that
// are in doubt or, when the journal is not held, still open. IsOpenDoubt then filters again after
// ApplyServerState has adjusted each row.
std::vector<CJournalRow> CJournalReader::List(const std::string& date, bool openInDoubtOnly) {
    std::vector<CJournalRow> rows;
    if (!m_db) return rows;
    // Asked each time: the server may have started or stopped meanwhile.
    const bool serverHolds = CJournalHold::IsHeld(m_directory);
    std::string sql = std::string("SELECT ") + RowColumns + " FROM transactions WHERE 1";
    // Keeps received_at texts from the date prefix up to, but not including, that prefix followed
    // by 'Z'. This picks the rows stamped on that date as long as the characters after the prefix
    // sort below 'Z'.
    if (!date.empty()) sql += " AND received_at >= ?1 AND received_at < ?1 || 'Z'";
    if (openInDoubtOnly) {
        sql += " AND resolved_at IS NULL AND (doubt <> 0";
        // Open rows have no doubt recorded yet; they become doubtful only through
        // ApplyServerState, so they have to be fetched here too.
        if (!serverHolds) sql += std::string(" OR ") + OpenRowsCondition;
        sql += ")";
    }
    sql += " ORDER BY id";
    std::string error;
    auto s = PrepareSqlite(m_db.get(), sql.c_str(), error);
    if (!s) return rows;
    if (!date.empty()) BindText(s.get(), 1, date);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        CJournalRow row = ReadRow(s.get());
        ApplyServerState(row, serverHolds);
        // A prepare or step error simply ends the list early; nothing is reported.
        if (!openInDoubtOnly || row.IsOpenDoubt()) rows.push_back(std::move(row));
    }
    return rows;
}

// Returns the journal's recorded outages in id order, or, when a date is given, those that overlap
// it.
std::vector<CJournalOutage> CJournalReader::Outages(const std::string& date) {
    std::vector<CJournalOutage> outages;
    if (!m_db) return outages;
    std::string sql = "SELECT from_at, to_at, unrecorded, reason FROM outages";
    // An outage overlaps the date when it starts before the prefix followed by 'Z' and ends at or
    // after the prefix.
    if (!date.empty()) sql += " WHERE from_at < ?1 || 'Z' AND to_at >= ?1";
    sql += " ORDER BY id";
    std::string error;
    // A journal written before outages were kept has no such table: none.
    auto s = PrepareSqlite(m_db.get(), sql.c_str(), error);
    if (!s) return outages;
    if (!date.empty()) BindText(s.get(), 1, date);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        CJournalOutage outage;
        outage.FromAt = ColumnText(s.get(), 0);
        outage.ToAt = ColumnText(s.get(), 1);
        outage.Unrecorded = sqlite3_column_int64(s.get(), 2);
        outage.Reason = ColumnText(s.get(), 3);
        outages.push_back(outage);
    }
    return outages;
}

// Returns nullopt when no journal is open or no row has that id; otherwise the row is adjusted
// like List's rows.
std::optional<CJournalRow> CJournalReader::Get(std::int64_t id) {
    if (!m_db) return std::nullopt;
    std::string error;
    auto s = PrepareSqlite(m_db.get(), (std::string("SELECT ") + RowColumns + " FROM transactions WHERE id = ?").c_str(),
                           error);
    if (!s) return std::nullopt;
    sqlite3_bind_int64(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    CJournalRow row = ReadRow(s.get());
    ApplyServerState(row, CJournalHold::IsHeld(m_directory));
    return row;
}

// Returns 0 on any failure.
int CJournalReader::OpenInDoubtCount() {
    if (!m_db) return 0;
    // When the journal is not held, open rows count as in doubt only after adjustment, so they are
    // counted through the full list. When it is held, a plain SQL count is enough.
    if (!CJournalHold::IsHeld(m_directory)) return static_cast<int>(OpenInDoubt().size());
    std::string error;
    auto s = PrepareSqlite(m_db.get(), "SELECT count(*) FROM transactions WHERE doubt <> 0 AND resolved_at IS NULL",
                           error);
    return s && sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
}

// Records a resolution only for a row that is not yet resolved, stamping it with the current
// journal time. An empty text is refused.
bool CJournalReader::Resolve(std::int64_t id, const std::string& text, std::string& error) {
    if (!m_db) {
        error = "the transaction journal is not open";
        return false;
    }
    if (text.empty()) {
        error = "a resolution needs a text saying what was done";
        return false;
    }
    auto s = PrepareSqlite(m_db.get(),
                           "UPDATE transactions SET resolved_at = ?, resolution = ? WHERE id = ? AND resolved_at IS NULL",
                           error);
    if (!s) return false;
    BindText(s.get(), 1, JournalTimeText());
    BindText(s.get(), 2, text);
    sqlite3_bind_int64(s.get(), 3, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db.get());
        return false;
    }
    // A change count other than one means no such id or a row that was already resolved; the first
    // resolution is never overwritten.
    if (sqlite3_changes(m_db.get()) != 1) {
        error = "no unresolved row " + std::to_string(id);
        return false;
    }
    return true;
}

// Returns the count and authorized total per transaction code and outcome, for one date prefix or
// for all rows.
std::vector<CJournalTotal> CJournalReader::Totals(const std::string& date) {
    std::vector<CJournalTotal> totals;
    if (!m_db) return totals;
    std::string sql = "SELECT tran_code, outcome, count(*), sum(authorize_amount) FROM transactions";
    if (!date.empty()) sql += " WHERE received_at >= ?1 AND received_at < ?1 || 'Z'";
    sql += " GROUP BY tran_code, outcome ORDER BY tran_code, outcome";
    std::string error;
    auto s = PrepareSqlite(m_db.get(), sql.c_str(), error);
    if (!s) return totals;
    if (!date.empty()) BindText(s.get(), 1, date);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        CJournalTotal total;
        total.TranCode = ColumnText(s.get(), 0);
        total.Outcome = static_cast<JournalOutcome>(sqlite3_column_int(s.get(), 1));
        total.Count = sqlite3_column_int64(s.get(), 2);
        total.AuthorizeCents = sqlite3_column_int64(s.get(), 3);
        // A kind that moves no money counts none, whatever amount its rows
        // keep (a Balance asked for with a Purchase is answered with it).
        const CTranKind* kind = FindTranKind(ETranStream::Transaction, total.TranCode);
        // A code that FindTranKind does not know keeps its summed amount.
        if (kind != nullptr && !kind->MovesMoney()) total.AuthorizeCents = 0;
        totals.push_back(total);
    }
    return totals;
}

// The 27 names follow CsvLine's fields in the same order. The late answer kind has no column of
// its own.
std::string CsvHeader() {
    return "id,received,client,user_trace,tran_code,account,purchase,authorize,invoice,pos_ref_no,sequence,sent,"
           "outcome,delivery,response_code,response_text,auth_code,host_ref_no,balance,late_code,late_auth_code,"
           "late_balance,first_attempt,written_late,in_doubt,resolved,resolution";
}

// Builds one CSV record in CsvHeader's order. Amounts are written as AmountText and WrittenLate as
// 1 or 0.
std::string CsvLine(const CJournalRow& r) {
    std::ostringstream out;
    out << r.Id << ',' << CsvField(r.ReceivedAt) << ',' << CsvField(r.ClientName) << ',' << CsvField(r.UserTraceData)
        << ',' << CsvField(r.TranCode) << ',' << CsvField(r.Account) << ',' << AmountText(r.PurchaseAmount) << ','
        << AmountText(r.AuthorizeAmount) << ',' << CsvField(r.InvoiceNo) << ',' << CsvField(r.PosRefNo) << ','
        << r.SequenceNo << ',' << CsvField(r.SentAt) << ',' << OutcomeText(r.Outcome) << ','
        << DeliveryText(r.Delivery) << ',' << CsvField(r.ResponseCode) << ',' << CsvField(r.ResponseText) << ','
        << CsvField(r.AuthCode) << ',' << CsvField(r.HostRefNo) << ',' << CsvField(r.Balance) << ','
        << CsvField(r.LateCode) << ',' << CsvField(r.LateAuthCode) << ',' << CsvField(r.LateBalance) << ','
        << r.FirstAttemptId << ',' << (r.WrittenLate ? 1 : 0) << ',' << CsvField(DoubtText(r.Doubt)) << ','
        << CsvField(r.ResolvedAt) << ',' << CsvField(r.Resolution);
    return out.str();
}

// Builds one fixed-width listing line. The received time is cut to 19 characters, and the whole
// line cannot exceed 511 characters.
std::string RowLine(const CJournalRow& r) {
    char line[512];
    std::snprintf(line, sizeof line, "%6lld  %s  %-15s %-12s %-19s %10s  %-24s %-7s", static_cast<long long>(r.Id),
                  r.ReceivedAt.substr(0, 19).c_str(), r.ClientName.c_str(), r.TranCode.c_str(), r.Account.c_str(),
                  AmountText(r.AuthorizeAmount).c_str(), OutcomeText(r.Outcome), r.AuthCode.c_str());
    std::string text = line;
    // An unresolved doubt shows its kind; a resolved one shows its resolution text instead.
    if (r.Doubt != DoubtKind::None) {
        text += r.ResolvedAt.empty() ? "  IN DOUBT: " : "  resolved: ";
        text += r.ResolvedAt.empty() ? DoubtText(r.Doubt) : r.Resolution;
        if (r.ServerNotRunning && r.ResolvedAt.empty()) text += " (server not running)";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Writes 1 request in the singular and any other count in the plural.
std::string OutageLine(const CJournalOutage& o) {
    return "Journal off from " + o.FromAt.substr(0, 19) + " to " + o.ToAt.substr(0, 19) + ": " +
           std::to_string(o.Unrecorded) + (o.Unrecorded == 1 ? " request" : " requests") +
           " not recorded, the list of rows in doubt is incomplete for that time (" + o.Reason + ")";
}

// Builds one "name: value" line per field. The lambda skips empty values, so fields that are not
// set are left out, while amounts always appear because AmountText never returns empty.
std::string RowDetails(const CJournalRow& r) {
    std::ostringstream out;
    const auto line = [&out](const char* name, const std::string& value) {
        if (!value.empty()) out << name << ": " << value << "\n";
    };
    line("Row", std::to_string(r.Id));
    line("Received", r.ReceivedAt);
    line("Client", r.ClientName);
    line("UserTraceData", r.UserTraceData);
    line("TranCode", r.TranCode);
    line("Account", r.Account);
    line("Purchase", AmountText(r.PurchaseAmount));
    line("Authorize", AmountText(r.AuthorizeAmount));
    line("InvoiceNo", r.InvoiceNo);
    line("RefNo (POS)", r.PosRefNo);
    // A sequence number of 0 comes from a NULL in the journal and is not shown.
    if (r.SequenceNo != 0) line("Sequence", std::to_string(r.SequenceNo));
    line("Sent", r.SentAt);
    line("Outcome", OutcomeText(r.Outcome));
    line("Response code", r.ResponseCode);
    line("Response text", r.ResponseText);
    line("AuthCode", r.AuthCode);
    line("RefNo (host)", r.HostRefNo);
    line("Balance", r.Balance);
    line("Reply to the lane", DeliveryText(r.Delivery));
    // The late answer lines appear only when a late answer was recorded, and a declined one is
    // marked as information only.
    if (r.Late != JournalLateAnswer::None) {
        line("Late answer",
             r.Late == JournalLateAnswer::Approved ? "approved" : "declined (information only: it clears no doubt)");
        line("Late code", r.LateCode);
        line("Late AuthCode", r.LateAuthCode);
        line("Late balance", r.LateBalance);
    }
    // A first attempt id of 0 means the row is not a second attempt.
    if (r.FirstAttemptId != 0) line("Second attempt of row", std::to_string(r.FirstAttemptId));
    if (r.WrittenLate) line("Written late", "yes (the database was busy when it was sent)");
    if (r.Doubt != DoubtKind::None) {
        line("In doubt", std::string(DoubtText(r.Doubt)) + (r.ServerNotRunning ? " (server not running)" : ""));
        line("What to do", DoubtAdvice(r.Doubt));
        line("Resolved", r.ResolvedAt.empty() ? "no" : r.ResolvedAt);
        line("Resolution", r.Resolution);
    }
    return out.str();
}

}  // namespace vornique
