#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "journal/JournalHold.h"
#include "journal/JournalRules.h"
#include "platform/Timing.h"
#include "transaction/CRequest.h"

namespace vornique {

// Where and whether a server keeps its transaction journal.
struct CJournalSettings {
    bool Enabled = true;
    int RetentionDays = 400;  // 0 keeps every row
    // The row written ahead of a send is synced to disk before the send, so
    // that it survives a power cut; off only for comparisons.
    bool DurableSends = true;
    std::filesystem::path Directory = ".";
};

// The transaction journal: one row per request accepted for the host, in
// `Journal.db` (SQLite, WAL, owner-only). It is a second record, never a
// gate: every Record call returns at once (RecordSent within
// CTimings::JournalWriteBound), and a journal that cannot be opened or
// written only logs "Journal unavailable: <reason>" once and stops recording.
// After a failed write the writer thread tries again with a growing pause
// (CTimings::JournalRetryFirst up to JournalRetryLongest); when writing works
// again the journal records the outage (from, to, the requests it missed)
// and goes on. One writer thread applies the calls in the order they were
// made. While open, the server holds Journal.lock beside the file
// (CJournalHold), which tells readers that its "sent" rows are in progress.
// The owner (whoever starts the interfaces) opens it before the interfaces
// start and closes it after they stopped; the Record calls are safe from any
// thread while it is open.
class CTransactionJournal {
public:
    CTransactionJournal();
    ~CTransactionJournal();
    CTransactionJournal(const CTransactionJournal&) = delete;
    CTransactionJournal& operator=(const CTransactionJournal&) = delete;

    // Opens (or creates) the file in `directory`, sets a damaged file aside,
    // settles the rows an earlier run left open (sent ones become in doubt),
    // and removes rows older than `retentionDays` (0 keeps all), again once a
    // day while open, never an unresolved row in doubt and nothing at all
    // when the clock or a long stop would make every row look old (see
    // JournalRetention). False when the journal is unavailable (Problem()
    // says why); the gateway goes on without it. `durableSends`: the row
    // written ahead of a send is synced before RecordSent returns.
    bool Open(const std::filesystem::path& directory, int retentionDays, bool durableSends = true);
    // Writes what is queued and ends the writer.
    void Close();

    [[nodiscard]] bool IsAvailable() const { return m_available.load(); }
    // What the operator should be shown about the journal, empty when nothing.
    std::string Problem() const;
    // Open (unresolved) rows in doubt, as of the last write or Refresh().
    [[nodiscard]] int OpenInDoubtCount() const { return m_openInDoubt.load(); }
    // Counts again, for rows resolved from outside (the window, the setup tool).
    void Refresh();

    // Gives a request the number of its row (0 while unavailable) and its
    // received time, writing nothing yet.
    void AssignRow(CRequest& request);
    // Intake: the row of a request accepted for the host, numbered first by
    // AssignRow when it has no number yet.
    void RecordAccepted(CRequest& request, std::int64_t firstAttemptId = 0);
    // The host link, just before the library's send: writes the row itself,
    // on a connection of its own (no hand-over to the writer thread), waiting
    // for a busy database at most JournalWriteBound; past that the row goes
    // to the writer, is written as soon as the database allows and is marked
    // as written late. One thread at a time.
    void RecordSent(const CRequest& request);
    // A row written by RecordSent for a request that was then not sent (the
    // host link writes the next request's row ahead, while the host holds
    // the one before): queued again, or withdrawn when its lane has gone.
    void RecordNotSent(const CRequest& request);
    // How the host side ended the request (outcome plus the answer's fields).
    void RecordOutcome(const CRequest& request, JournalOutcome outcome);
    // An answer for sequence number `sequenceNo` that settles nothing (it
    // names no outstanding request: it came after the time-out, or carries
    // another request's number). Information for the operator, never proof:
    // noted on the timed-out row of that number, where it can raise the
    // row's doubt but never clear it; no outcome is ever written from it.
    void RecordLateAnswer(std::int32_t sequenceNo, const CHostAnswer& answer);
    // The answer to the request outstanding at the host whose lane has gone
    // (its entry left the table): the row, still "sent", takes its outcome.
    void RecordAnswerOfGoneLane(std::int32_t sequenceNo, const CHostAnswer& answer);
    // Reply delivery: whether the final reply's bytes were written to a
    // connection still open both ways.
    void RecordDelivery(std::int64_t journalId, bool delivered);
    // The lane left with this request unfinished: a queued one is withdrawn,
    // any other will never reach the lane. `neverSent`: the request was taken
    // out of the table before it went to the host, so even a row written
    // "sent" ahead of it (RecordSent for the next request) is withdrawn.
    void RecordLaneGone(std::int64_t journalId, bool neverSent = false);

    // Waits until every call made so far is written; false after `bound`.
    bool Flush(Ms bound);

    // The outcome an answered request has: approved, declined or short answer.
    static JournalOutcome AnswerOutcome(const CHostAnswer& answered);
    // The fields of a request that its row holds, and nothing else.
    static CRequest RowFields(const CRequest& request);

private:
    struct COp;
    class CWriter;

    // An urgent call is written at once; the others wait for the next urgent
    // one or at most LazyWritePeriod, so that the writer wakes about once
    // per send instead of once per call.
    // `opensRow`: the call opens the row of request `opensRow`, so losing it
    // loses that request's row.
    std::uint64_t Push(std::int64_t rowId, std::function<bool(CWriter&)> apply, bool urgent = false,
                       std::int64_t opensRow = 0);
    void WriterMain();
    // `lostRequests`: requests whose rows the failure lost.
    void SetUnavailable(const std::string& reason, std::int64_t lostRequests = 0);
    std::unique_ptr<CWriter> OpenSender(std::string& error);
    // The writer thread, in an outage: reopens and records the outage.
    bool TryRecover();
    // The writer thread: the retention pass of a running journal.
    void ApplyRetention();
    // The row sent in this run under `sequenceNo`; 0 when none is known.
    std::int64_t SentRow(std::int32_t sequenceNo);

    std::unique_ptr<CWriter> m_writer;
    std::thread m_thread;
    // The host link's own connection, for the row written ahead of a send.
    std::mutex m_senderMutex;
    std::unique_ptr<CWriter> m_sender;

    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_written;
    std::deque<std::unique_ptr<COp>> m_queue;
    std::uint64_t m_lastTicket = 0;
    std::uint64_t m_writtenTicket = 0;
    bool m_stopping = false;
    bool m_urgent = false;
    std::string m_problem;
    bool m_loggedUnavailable = false;
    // The current outage: when it began (0: none), why, and when to try again.
    std::int64_t m_outageFromMs = 0;
    std::string m_outageReason;
    std::chrono::steady_clock::time_point m_retryAt{};
    Ms m_retryPause{0};
    // Requests accepted since the outage began, or lost with the failed write.
    std::atomic<std::int64_t> m_unrecorded{0};

    std::atomic<bool> m_available{false};
    std::atomic<int> m_openInDoubt{0};
    std::atomic<std::int64_t> m_nextId{1};
    int m_retentionDays = 0;
    std::filesystem::path m_path;
    bool m_durableSends = true;
    CJournalHold m_hold;
    // The writer thread's retention: the clocks at the last pass, to notice
    // a step of the wall clock while the server runs.
    std::int64_t m_lastPassWallMs = 0;
    std::int64_t m_lastPassSteadyMs = 0;
    bool m_clockJumped = false;

    // Rows sent in this run by sequence number, for answers that no longer
    // find their table entry; bounded, oldest forgotten first.
    std::mutex m_sentMutex;
    std::unordered_map<std::int32_t, std::int64_t> m_sentRows;
    std::deque<std::int32_t> m_sentOrder;
};

}  // namespace vornique
