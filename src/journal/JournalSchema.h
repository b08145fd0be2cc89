#pragma once

#include <cstdint>
#include <string>

#include "journal/JournalRules.h"

namespace vornique {

// The transaction journal's file in the server's working directory.
inline constexpr const char* JournalFileName = "Journal.db";
inline constexpr int JournalSchemaVersion = 1;

inline constexpr const char* JournalSchema = R"(
CREATE TABLE IF NOT EXISTS transactions(
    id INTEGER PRIMARY KEY,
    received_at TEXT NOT NULL,
    client_name TEXT NOT NULL,
    user_trace TEXT NOT NULL,
    tran_code TEXT NOT NULL,
    account TEXT NOT NULL,
    purchase_amount INTEGER NOT NULL,
    authorize_amount INTEGER NOT NULL,
    invoice_no TEXT NOT NULL,
    pos_ref_no TEXT NOT NULL,
    sequence_no INTEGER,
    sent_at TEXT,
    outcome INTEGER NOT NULL,
    delivery INTEGER NOT NULL DEFAULT 0,
    response_code TEXT,
    response_text TEXT,
    auth_code TEXT,
    host_ref_no TEXT,
    balance TEXT,
    late INTEGER NOT NULL DEFAULT 0,
    late_code TEXT,
    late_auth_code TEXT,
    late_balance TEXT,
    first_attempt_id INTEGER,
    written_late INTEGER NOT NULL DEFAULT 0,
    doubt INTEGER NOT NULL DEFAULT 0,
    resolved_at TEXT,
    resolution TEXT);
CREATE INDEX IF NOT EXISTS transactions_received ON transactions(received_at);
CREATE INDEX IF NOT EXISTS transactions_open_doubt ON transactions(doubt) WHERE doubt <> 0 AND resolved_at IS NULL;
CREATE TABLE IF NOT EXISTS outages(
    id INTEGER PRIMARY KEY,
    from_at TEXT NOT NULL,
    to_at TEXT NOT NULL,
    unrecorded INTEGER NOT NULL,
    reason TEXT NOT NULL);
)";

// The rows a server's run leaves open: not yet sent, at the host, or
// answered with the reply not yet written.
inline constexpr const char* OpenRowsCondition = "(outcome IN (0, 1) OR (delivery = 0 AND outcome IN (2, 6)))";

// What the next start makes of a row a stopped or killed server left open:
// never sent is withdrawn, sent was at the host when the server went, an
// answer not yet delivered never will be. Readers apply it while no server
// holds the journal, so they show what that start will show.
CJournalFacts SettledByNextStart(CJournalFacts facts);

// One row as the operator's commands and the window read it.
struct CJournalRow {
    std::int64_t Id = 0;
    std::string ReceivedAt;  // local time, "YYYY-MM-DD HH:MM:SS.mmm"
    std::string ClientName;
    std::string UserTraceData;
    std::string TranCode;
    std::string Account;  // masked
    std::int64_t PurchaseAmount = 0;   // cents
    std::int64_t AuthorizeAmount = 0;  // cents
    std::string InvoiceNo;
    std::string PosRefNo;
    std::int32_t SequenceNo = 0;
    std::string SentAt;
    JournalOutcome Outcome = JournalOutcome::Queued;
    JournalDelivery Delivery = JournalDelivery::Pending;
    std::string ResponseCode;
    std::string ResponseText;
    std::string AuthCode;
    std::string HostRefNo;
    std::string Balance;
    JournalLateAnswer Late = JournalLateAnswer::None;
    std::string LateCode;
    std::string LateAuthCode;
    std::string LateBalance;
    std::int64_t FirstAttemptId = 0;
    bool WrittenLate = false;
    DoubtKind Doubt = DoubtKind::None;
    std::string ResolvedAt;
    std::string Resolution;

    // Read while no server holds the journal: its doubt is the one the
    // server's next start will give the row ("server not running").
    bool ServerNotRunning = false;

    bool IsOpenDoubt() const { return Doubt != DoubtKind::None && ResolvedAt.empty(); }
};

// A span in which a running server could not write its journal: requests
// went on, so the list of rows in doubt is incomplete for it.
struct CJournalOutage {
    std::string FromAt;  // local time, as ReceivedAt
    std::string ToAt;
    std::int64_t Unrecorded = 0;  // requests accepted then whose rows are missing or incomplete
    std::string Reason;
};

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, now or `daysAgo` days back; and
// of a time in milliseconds of the system clock.
std::string JournalTimeText(int daysAgo = 0);
std::string JournalTimeTextOf(std::int64_t systemMs);
std::int64_t JournalNowMs();

}  // namespace vornique
