/*
 * Drives load against a gateway through CPosClient connections and reports latency, throughput and
 * outcome counts. CLoadRunner::Run starts one CClientWorker thread per client. Each worker logs in
 * and, if asked, issues its own card, then counts down SetupDone and waits on Go, which Run
 * releases after stamping the start time. Workers pick request kinds from the weighted mix, pace
 * them or send them back to back, and keep their counts in a private CClientStats, sharing only
 * the atomics, latches and journal in CShared. A CReporter thread prints progress from those
 * atomics; after the threads join, Merge folds each worker's stats into a CLoadResult, which
 * PrintSummary and WriteJson render.
 */
#include "client/CLoadRunner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "client/CPosClient.h"

namespace vornique::client {

namespace {

using Clock = std::chrono::steady_clock;

// Kind-to-name pairs, searched by LoadKindName and ParseLoadMix.
struct CKindName {
    ELoadKind Kind;
    const char* Name;
};

// Setup is listed so that setup records get a name in the journal. ParseLoadMix skips it, so a mix
// can't request it.
constexpr CKindName KindNames[] = {
    {ELoadKind::Sale, "Sale"},       {ELoadKind::Balance, "Balance"},     {ELoadKind::Issue, "Issue"},
    {ELoadKind::Reload, "Reload"},   {ELoadKind::Return, "Return"},       {ELoadKind::NoNSFSale, "NoNSFSale"},
    {ELoadKind::VoidSale, "VoidSale"}, {ELoadKind::Refused, "Refused"},   {ELoadKind::Cancel, "Cancel"},
    {ELoadKind::ServerVersion, "ServerVersion"}, {ELoadKind::Setup, "Setup"},
};

// OutcomeName, PrintSummary and WriteJson index this array by the EOutcome value, so the order
// must follow the enum.
constexpr const char* OutcomeNames[OutcomeCount] = {
    "approved",  "declined",    "success",      "refused",          "timeout-1007",     "cancelled-1010",
    "sendfail-4003", "short-4001", "error",     "connection-error", "no-final-reply",   "bad-reply",
};

// The client's own card starts with enough for any run; every other amount
// is small so that the card never runs dry.
constexpr const char* OwnCardAmount = "500000.00";
// The amount put on each extra card created by the Issue kind.
constexpr const char* IssuedCardAmount = "10.00";
constexpr const char* ExpiryDate = "1230";
// A first reply with this return code and CmdStatus Success counts as Success rather than as an
// unexpected reply.
constexpr int ServerVersionCode = 500000;
// Return codes that FinalOutcome maps to their own outcomes. Any other code on a final reply that
// is neither approved nor declined becomes OtherError.
constexpr int CodeHostTimeout = 1007;
constexpr int CodeUserAbort = 1010;
constexpr int CodeShortAnswer = 4001;
constexpr int CodeSendFailed = 4003;
// The reply shows the host's text, not its code: the one decline the setup
// accepts (a card left active by an earlier run with the same numbers).
constexpr const char* CardAlreadyActiveText = "CARD ALREADY ACTIVE";
// The client index enters the card number modulo this value, as four digits, so clients 0 and
// 10000 share a card stem.
constexpr int MaxClientsInCardNumber = 10000;

// Negative when to comes before from.
double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Whole units, then two digits of cents: 1234 gives "12.34" and 5 gives "0.05". Callers always
// pass at least 1.
std::string Amount(int cents) {
    char text[24];
    std::snprintf(text, sizeof text, "%d.%02d", cents / 100, cents % 100);
    return text;
}

// Sorts the caller's vector in place. Empty input gives Count 0 and the summary's default values.
CLatencySummary Summarise(std::vector<double>& values) {
    CLatencySummary s;
    s.Count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least p of the samples at or below it.
    const auto rank = [&values](double p) {
        const auto n = static_cast<double>(values.size());
        // Example with 4 samples: p50 is ceil(2)=2, which is index 1, the second smallest. p90 is
        // ceil(3.6)=4, which is index 3, the largest. The min keeps the index inside the vector.
        auto index = static_cast<std::size_t>(std::ceil(p * n));
        index = index == 0 ? 0 : index - 1;
        return values[std::min(index, values.size() - 1)];
    };
    s.P50 = rank(0.50);
    s.P90 = rank(0.90);
    s.P99 = rank(0.99);
    s.Max = values.back();
    return s;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One journal line per request, written whole under a lock.
class CJournal {
public:
    // An empty path succeeds without opening a file, so IsOpen stays false and Record skips
    // journaling. When a file is opened, it starts with a '#' line naming the columns.
    bool Open(const std::string& path, std::string& error) {
        if (path.empty()) return true;
        m_out.open(path, std::ios::out | std::ios::trunc);
        if (!m_out) {
            error = "cannot write the journal " + path;
            return false;
        }
        m_out << "# " << CLoadRunner::JournalFormat() << '\n';
        return true;
    }
    bool IsOpen() const { return m_out.is_open(); }
    // Each line is written whole under the lock, so lines from different client threads never
    // interleave.
    void Write(const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_out << line << '\n';
    }
    void Close() {
        std::lock_guard lock(m_mutex);
        if (m_out.is_open()) m_out.close();
    }

private:
    std::mutex m_mutex;
    std::ofstream m_out;
};

// What one request was and how it ended.
struct CRecord {
    // Kind is how the request was planned, and Tran is the TranCode actually sent. The two differ
    // for Cancel (sent as Sale) and for Setup (sent as Issue).
    ELoadKind Kind = ELoadKind::Sale;
    std::string Tran;
    std::string Account;
    std::string AmountText;
    EOutcome Outcome = EOutcome::NoFinalReply;
    std::string Code;
    std::string AuthCode, RefNo, Balance;
    std::string Text;  // TextResponse of the last reply
    // -1 means not measured. AckMs stays -1 when the first reply was already final, both stay -1
    // when no reply was read, and the journal prints "-" for either.
    double AckMs = -1;
    double FinalMs = -1;
};

// Counts of one client thread, merged after the run.
struct CClientStats {
    // Owned by one worker thread and read only after that thread joins, so no locking is needed.
    // Ack and Final hold milliseconds.
    std::vector<double> Ack, Final;
    std::uint64_t Outcomes[OutcomeCount] = {};
    std::map<std::string, std::uint64_t> RefusedCodes, ErrorCodes;
    std::map<std::string, CKindCounts> ByKind;
    std::uint64_t Requests = 0, FinalReplies = 0, SetupRequests = 0, SetupFailures = 0;
    std::uint64_t ConnectFailures = 0, Reconnects = 0, StrayFrames = 0, LateStarts = 0;
    bool LoggedIn = false;
    std::string FirstProblem;

    // Keeps only the first text, which Merge may carry into the result.
    void Problem(const std::string& text) {
        if (FirstProblem.empty()) FirstProblem = text;
    }
};

// State the client threads share with the reporter.
struct CShared {
    // Done counts finished non-setup requests for the reporter. Failures counts failures of every
    // kind, and Ready counts the workers that passed setup.
    std::atomic<std::uint64_t> Done{0};
    std::atomic<std::uint64_t> Failures{0};
    std::atomic<int> Ready{0};
    std::atomic<bool> Started{false};
    std::atomic<bool> Finished{false};
    Clock::time_point Start;  // written before Go is released
    // Each worker counts this down once, whether or not its setup worked, so Run's wait always
    // ends. Go is counted down once by Run, which releases all workers together.
    std::latch SetupDone;
    std::latch Go{1};
    CJournal Journal;
    std::mutex ReporterMutex;
    std::condition_variable ReporterWake;

    explicit CShared(int clients) : SetupDone(clients) {}
};

class CClientWorker {
public:
    // Each worker is seeded with Seed*1000003+index, so a given Seed gives every client its own
    // repeatable stream. The card stem is 9, then the six-character tag, then a four-digit index,
    // and the own card adds 000. Example: tag 123456 and index 7 give stem 91234560007 and card
    // 91234560007000.
    CClientWorker(const CLoadOptions& options, CShared& shared, int index, const std::string& cardTag)
        : m_options(options), m_shared(shared), m_index(index), m_random(options.Seed * 1000003ULL + static_cast<std::uint64_t>(index)) {
        char card[32];
        std::snprintf(card, sizeof card, "9%s%04d", cardTag.c_str(), index % MaxClientsInCardNumber);
        m_cardStem = card;
        m_ownCard = m_cardStem + "000";
        int total = 0;
        for (const auto& [kind, weight] : options.Mix) total += weight;
        m_totalWeight = total;
    }

    void Run() {
        // Setup runs only after a successful login, and only when IssueCards is set.
        const bool ready = Open() && (!m_options.IssueCards || SetupCard());
        // Counted down even on failure; otherwise Run would wait forever on SetupDone.
        m_shared.SetupDone.count_down();
        if (ready) m_shared.Ready.fetch_add(1);
        // A failed worker still waits for Go, then returns without sending anything.
        m_shared.Go.wait();
        if (!ready) return;
        Measure();
        // Stray frames are watched for only on a connection that is still open, after the measured
        // requests.
        if (m_options.Linger.count() > 0 && m_pos.IsOpen()) WatchForStrays(m_options.Linger);
        m_pos.Close();
    }

    CClientStats& Stats() { return m_stats; }

private:
    bool Open() {
        if (m_pos.Open(m_options.Host, m_options.Port, m_options.Password, m_options.Timeout)) {
            m_stats.LoggedIn = true;
            return true;
        }
        ++m_stats.ConnectFailures;
        m_shared.Failures.fetch_add(1);
        m_stats.Problem("client " + std::to_string(m_index) + ": " + m_pos.FailureText());
        return false;
    }

    // Each successful reopen is counted. If it fails, Measure stops this client.
    bool Reopen() {
        m_pos.Close();
        if (!m_pos.Open(m_options.Host, m_options.Port, m_options.Password, m_options.Timeout)) {
            ++m_stats.ConnectFailures;
            m_shared.Failures.fetch_add(1);
            m_stats.Problem("client " + std::to_string(m_index) + ": reconnect failed: " + m_pos.FailureText());
            return false;
        }
        ++m_stats.Reconnects;
        return true;
    }

    // The client's own card, before the clock starts (journaled as sequence 0).
    bool SetupCard() {
        // Under host faults the Issue may time out, be refused or be answered
        // short; a retry then finds the card active if the host applied it.
        constexpr int SetupAttempts = 5;
        // Each attempt is journaled as sequence 0 but kept out of the request counts. Setup ends
        // on an approval, or on a decline whose text is exactly CardAlreadyActiveText. A timeout,
        // send failure or short answer is retried on the same connection, up to five attempts in
        // all. Any other outcome, or a fifth fault, fails the client.
        for (int attempt = 1;; ++attempt) {
            CRecord record;
            record.Kind = ELoadKind::Setup;
            record.Tran = "Issue";
            record.Account = m_ownCard;
            record.AmountText = OwnCardAmount;
            Transact(record, Items(record), false);
            Record(0, record);
            ++m_stats.SetupRequests;
            const bool ok = record.Outcome == EOutcome::Approved ||
                            (record.Outcome == EOutcome::Declined && record.Text == CardAlreadyActiveText);
            if (ok) return true;
            const bool hostFault = record.Outcome == EOutcome::TimedOut || record.Outcome == EOutcome::SendFailed ||
                                   record.Outcome == EOutcome::ShortAnswer;
            if (hostFault && attempt < SetupAttempts) continue;
            ++m_stats.SetupFailures;
            m_shared.Failures.fetch_add(1);
            m_stats.Problem("client " + std::to_string(m_index) + ": the Issue of its card ended " +
                            OutcomeName(record.Outcome) + (record.Code.empty() ? "" : " " + record.Code));
            return false;
        }
    }

    ELoadKind PickKind() {
        // Reached only when the mix weights sum to zero or less.
        if (m_totalWeight <= 0) return ELoadKind::Sale;
        // Weighted pick: with Sale=3 and Balance=1, the draw is 0 to 3, where 0 to 2 give Sale and
        // 3 gives Balance.
        std::uniform_int_distribution<int> pick(0, m_totalWeight - 1);
        int at = pick(m_random);
        for (const auto& [kind, weight] : m_options.Mix) {
            if (at < weight) return kind;
            at -= weight;
        }
        return m_options.Mix.back().first;
    }

    int SmallCents() {
        // A configured amount is used for every request. Otherwise the amount is a random 1 to 999
        // cents, that is 0.01 to 9.99.
        if (m_options.AmountCents > 0) return m_options.AmountCents;
        return std::uniform_int_distribution<int>(1, 999)(m_random);
    }

    CRecord Plan(ELoadKind kind) {
        CRecord r;
        r.Kind = kind;
        r.Account = m_ownCard;
        switch (kind) {
            case ELoadKind::Sale:
            // Cancel is sent as an ordinary Sale, and Measure asks Transact to cancel it after its
            // acknowledgement.
            case ELoadKind::Cancel:
                r.Tran = "Sale";
                r.AmountText = Amount(SmallCents());
                break;
            case ELoadKind::Refused:
                r.Tran = "Sale";
                r.Account.clear();  // no account: refused on the spot
                r.AmountText = Amount(SmallCents());
                break;
            case ELoadKind::Balance:
                r.Tran = "Balance";
                break;
            case ELoadKind::Issue: {
                r.Tran = "Issue";
                char suffix[8];
                // The suffix counts up from 001 per worker and wraps every 1000, so the 1000th
                // issue uses 000.
                std::snprintf(suffix, sizeof suffix, "%03d", ++m_issued % 1000);
                r.Account = m_cardStem + suffix;
                r.AmountText = IssuedCardAmount;
                break;
            }
            case ELoadKind::Reload:
                r.Tran = "Reload";
                r.AmountText = Amount(SmallCents());
                break;
            case ELoadKind::Return:
                r.Tran = "Return";
                r.AmountText = Amount(SmallCents());
                break;
            case ELoadKind::NoNSFSale:
                r.Tran = "NoNSFSale";
                r.AmountText = Amount(SmallCents());
                break;
            case ELoadKind::VoidSale:
                r.Tran = "VoidSale";
                // Voids the last approved Sale's amount and authorisation code, then forgets them,
                // so each sale is voided at most once. With no sale pending, it sends a random
                // amount and 000000.
                r.AmountText = m_lastSaleAmount.empty() ? Amount(SmallCents()) : m_lastSaleAmount;
                r.AuthCode = m_lastSaleAuth.empty() ? "000000" : m_lastSaleAuth;
                m_lastSaleAmount.clear();
                m_lastSaleAuth.clear();
                break;
            case ELoadKind::ServerVersion:
            case ELoadKind::Setup:
                // Neither ServerVersion nor Setup carries an account or an amount here.
                r.Tran = kind == ELoadKind::Setup ? "Issue" : "ServerVersion";
                break;
        }
        return r;
    }

    std::vector<std::pair<std::string, std::string>> Items(const CRecord& r) {
        // ServerVersion goes as an Admin request and takes no invoice number.
        if (r.Kind == ELoadKind::ServerVersion) {
            return {{"TStream", "Admin"}, {"TranCode", "ServerVersion"}, {"MerchantID", "1"}};
        }
        // Every other request takes the next invoice number, setup attempts included.
        ++m_invoice;
        // InvoiceNo is index*1000000 plus the counter, so client 3's fifth request is 3000005.
        // These stay unique across clients until one client passes 999999 requests.
        std::vector<std::pair<std::string, std::string>> items = {
            {"TStream", "Transaction"},
            {"TranType", "PrePaid"},
            {"TranCode", r.Tran},
            {"MerchantID", "1"},
            {"InvoiceNo", std::to_string(m_index * 1000000LL + m_invoice)},
            {"RefNo", std::to_string(m_invoice)},
        };
        // The Refused kind has no account, so neither AcctNo nor ExpDate is sent.
        if (!r.Account.empty()) {
            items.emplace_back("AcctNo", r.Account);
            items.emplace_back("ExpDate", ExpiryDate);
        }
        if (!r.AmountText.empty()) items.emplace_back("Purchase", r.AmountText);
        // A void names what it reverses by its authorisation code.
        if (r.Kind == ELoadKind::VoidSale) items.emplace_back("AuthCode", r.AuthCode);
        return items;
    }

    static EOutcome FinalOutcome(const CReplyDocument& reply) {
        // CmdStatus decides first; the return code is used only for other statuses.
        if (reply.CmdStatus == "Approved") return EOutcome::Approved;
        if (reply.CmdStatus == "Declined") return EOutcome::Declined;
        switch (reply.ReturnCodeValue()) {
            case CodeHostTimeout: return EOutcome::TimedOut;
            case CodeUserAbort: return EOutcome::Cancelled;
            case CodeSendFailed: return EOutcome::SendFailed;
            case CodeShortAnswer: return EOutcome::ShortAnswer;
            default: return EOutcome::OtherError;
        }
    }

    EOutcome ReadFailure() const {
        // A timeout means no final reply, framing and decryption problems mean a bad reply, and
        // every other failure counts as a connection error.
        switch (m_pos.Failure()) {
            case ClientFailure::Timeout: return EOutcome::NoFinalReply;
            case ClientFailure::BadFrame:
            case ClientFailure::Crypto: return EOutcome::BadReply;
            default: return EOutcome::ConnectionError;
        }
    }

    // The next reply, opened with the request's key. `arrived` is when its
    // last byte came in: latencies are taken on the wire, so the client's own
    // decryption and XML parsing are not counted as the gateway's time.
    bool ReadReply(const CRequestKey& key, CReplyDocument& reply, Clock::time_point& arrived, EOutcome& failure) {
        // Sets failure only when returning false. On success, reply and arrived are filled.
        CFrame frame;
        if (!m_pos.ReadFrame(frame, m_options.Timeout)) {
            failure = ReadFailure();
            return false;
        }
        arrived = Clock::now();
        std::string document;
        if (!m_pos.OpenFrame(frame, &key, document) || !ParseReplyDocument(document, reply)) {
            failure = EOutcome::BadReply;
            return false;
        }
        return true;
    }

    // Sends one request and reads its acknowledgement and final reply.
    void Transact(CRecord& r, const std::vector<std::pair<std::string, std::string>>& items, bool cancelAfterAck) {
        // The trace, such as L3-12 for client 3's twelfth request, is matched against
        // UserTraceData to tie each reply to this request.
        const std::string trace = "L" + std::to_string(m_index) + "-" + std::to_string(++m_traceNo);
        CRequestKey key;
        std::string envelope;
        // Built before the clock starts, like the bytes a terminal has ready.
        if (!m_pos.Crypto().BuildRequest(trace, BuildBody(items), key, envelope)) {
            r.Outcome = EOutcome::BadReply;
            m_stats.Problem("client " + std::to_string(m_index) + ": cannot encrypt a request");
            return;
        }
        // Both latencies are measured from this point, so FinalMs includes the wait for the
        // acknowledgement.
        const Clock::time_point sent = Clock::now();
        if (!m_pos.SendMessage(envelope)) {
            r.Outcome = EOutcome::ConnectionError;
            m_stats.Problem("client " + std::to_string(m_index) + ": " + m_pos.FailureText());
            return;
        }
        CReplyDocument reply;
        Clock::time_point arrived;
        if (!ReadReply(key, reply, arrived, r.Outcome)) {
            m_stats.Problem("client " + std::to_string(m_index) + " " + trace + ": " +
                            (r.Outcome == EOutcome::BadReply ? std::string("a reply that cannot be read")
                                                              : m_pos.FailureText()));
            return;
        }
        if (reply.UserTraceData != trace) {
            r.Outcome = EOutcome::BadReply;
            m_stats.Problem("client " + std::to_string(m_index) + ": reply for \"" + reply.UserTraceData +
                            "\" while waiting for " + trace);
            return;
        }
        // A first reply counts as an acknowledgement only with return code 0, CmdStatus Success
        // and text starting with Queued:. Anything else is taken as the final reply.
        const bool acknowledged = reply.ReturnCodeValue() == 0 && reply.CmdStatus == "Success" &&
                                  reply.TextResponse.rfind("Queued:", 0) == 0;
        r.Text = reply.TextResponse;
        if (!acknowledged) {
            // Answered at once, so the final latency is this reply's and AckMs stays -1.
            r.FinalMs = MsBetween(sent, arrived);
            r.Code = reply.ReturnCode;
            if (reply.ReturnCodeValue() == ServerVersionCode && reply.CmdStatus == "Success") {
                r.Outcome = EOutcome::Success;
            } else if (reply.CmdStatus == "Error") {
                r.Outcome = EOutcome::Refused;
            } else {
                r.Outcome = EOutcome::BadReply;
                m_stats.Problem("client " + std::to_string(m_index) + " " + trace + ": unexpected first reply \"" +
                                reply.TextResponse + "\"");
            }
            return;
        }
        r.AckMs = MsBetween(sent, arrived);
        // The cancel is sent after the acknowledgement, under the same trace, and the final reply
        // is then read as usual.
        if (cancelAfterAck && !m_pos.SendCancel(trace)) {
            r.Outcome = EOutcome::ConnectionError;
            m_stats.Problem("client " + std::to_string(m_index) + ": " + m_pos.FailureText());
            return;
        }
        // The second read reuses the key of the same request.
        if (!ReadReply(key, reply, arrived, r.Outcome)) {
            m_stats.Problem("client " + std::to_string(m_index) + " " + trace + " (acknowledged): " +
                            (r.Outcome == EOutcome::BadReply ? std::string("a reply that cannot be read")
                                                              : m_pos.FailureText()));
            return;
        }
        r.FinalMs = MsBetween(sent, arrived);
        if (reply.UserTraceData != trace) {
            r.Outcome = EOutcome::BadReply;
            m_stats.Problem("client " + std::to_string(m_index) + ": final reply for \"" + reply.UserTraceData +
                            "\" while waiting for " + trace);
            return;
        }
        r.Outcome = FinalOutcome(reply);
        r.Code = reply.ReturnCode;
        // Text is overwritten here, so the record keeps the final reply's text instead of the
        // acknowledgement's.
        r.Text = reply.TextResponse;
        r.AuthCode = reply.Tran("AuthCode");
        r.RefNo = reply.Tran("RefNo");
        r.Balance = reply.Tran("Balance");
    }

    void Record(std::uint64_t sequence, const CRecord& r) {
        // Setup records are only journaled; the counts below cover measured requests.
        const auto outcome = static_cast<std::size_t>(r.Outcome);
        if (r.Kind != ELoadKind::Setup) {
            ++m_stats.Requests;
            ++m_stats.Outcomes[outcome];
            CKindCounts& kind = m_stats.ByKind[LoadKindName(r.Kind)];
            ++kind.Sent;
            ++kind.Outcomes[outcome];
            if (r.AckMs >= 0) m_stats.Ack.push_back(r.AckMs);
            // Final latencies include declined, refused and timed-out requests, but none of the
            // three failure outcomes.
            if (r.FinalMs >= 0 && !IsFailure(r.Outcome)) {
                m_stats.Final.push_back(r.FinalMs);
                ++m_stats.FinalReplies;
            }
            if (r.Outcome == EOutcome::Refused) ++m_stats.RefusedCodes[r.Code];
            if (r.Outcome == EOutcome::OtherError) ++m_stats.ErrorCodes[r.Code];
            if (IsFailure(r.Outcome)) m_shared.Failures.fetch_add(1);
            // Relaxed ordering is enough, because the reporter only displays this number.
            m_shared.Done.fetch_add(1, std::memory_order_relaxed);
        }
        if (!m_shared.Journal.IsOpen()) return;
        const auto field = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
        const auto ms = [](double value) {
            if (value < 0) return std::string("-");
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", value);
            return std::string(text);
        };
        // Columns are tab-separated in JournalFormat order. Empty text becomes -, and latencies
        // have three decimals.
        std::string line = std::to_string(m_index);
        for (const std::string& part :
             {std::to_string(sequence), std::string(LoadKindName(r.Kind)), field(r.Tran), field(r.Account),
              field(r.AmountText), std::string(OutcomeName(r.Outcome)), field(r.Code), field(r.AuthCode),
              field(r.RefNo), field(r.Balance), ms(r.AckMs), ms(r.FinalMs)}) {
            line += '\t';
            line += part;
        }
        m_shared.Journal.Write(line);
    }

    void Measure() {
        const Clock::time_point start = m_shared.Start;
        // Paced mode fixes every start time from the shared Start: interval is the gap between one
        // client's requests, and offset staggers the clients. Example: 4 clients at 100/s give an
        // interval of 0.04 s, so client 2 starts at 0.02, 0.06, 0.10 s and so on. Slow replies
        // don't move these times, so the offered rate holds. A start more than 1 ms late is
        // counted and sent at once.
        const bool paced = m_options.Rate > 0;
        const double interval = paced ? static_cast<double>(m_options.Clients) / m_options.Rate : 0;
        const double offset = paced ? static_cast<double>(m_index) / m_options.Rate : 0;
        const bool timed = m_options.DurationSeconds > 0;
        const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(m_options.DurationSeconds));
        for (std::int64_t k = 0;; ++k) {
            // A set duration takes precedence over RequestsPerClient. The end is checked only
            // before a request starts, so the last request may finish after it.
            if (!timed && k >= m_options.RequestsPerClient) break;
            // Closed loop: the next request starts as soon as the last one has ended.
            Clock::time_point planned = Clock::now();
            if (paced) {
                planned = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(offset + static_cast<double>(k) * interval));
                if (timed && planned >= end) break;
                const auto now = Clock::now();
                if (planned > now) {
                    std::this_thread::sleep_until(planned);
                } else if (now - planned > std::chrono::milliseconds(1)) {
                    ++m_stats.LateStarts;
                }
            } else if (timed && planned >= end) {
                break;
            }

            CRecord r = Plan(PickKind());
            Transact(r, Items(r), r.Kind == ELoadKind::Cancel);
            // Only approved Sales feed VoidSale. Cancel records keep kind Cancel and are left out.
            if (r.Kind == ELoadKind::Sale && r.Outcome == EOutcome::Approved) {
                m_lastSaleAmount = r.AmountText;
                m_lastSaleAuth = r.AuthCode;
            }
            Record(++m_sequence, r);
            // After a broken or silent exchange the connection's state is
            // unknown: a late reply would be taken for the next one's.
            if (r.Outcome == EOutcome::ConnectionError || r.Outcome == EOutcome::NoFinalReply ||
                r.Outcome == EOutcome::BadReply) {
                // A failed reconnect ends this client's measuring.
                if (!Reopen()) return;
            }
        }
    }

    // Any frame after the last reply is one no request asked for.
    void WatchForStrays(std::chrono::milliseconds window) {
        // Returns when the window ends and on any read failure alike. Every frame read before then
        // counts as a stray and as a failure.
        const auto end = Clock::now() + window;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return;
            CFrame frame;
            if (!m_pos.ReadFrame(frame, left)) return;
            ++m_stats.StrayFrames;
            m_shared.Failures.fetch_add(1);
            m_stats.Problem("client " + std::to_string(m_index) + ": a frame came after the last reply");
        }
    }

    // References to the options and shared state of CLoadRunner::Run, which outlive every worker.
    const CLoadOptions& m_options;
    CShared& m_shared;
    const int m_index;
    std::mt19937_64 m_random;
    CPosClient m_pos;
    CClientStats m_stats;
    std::string m_cardStem;
    std::string m_ownCard;
    int m_totalWeight = 0;
    int m_issued = 0;
    // Also feeds RefNo. It counts separately from m_traceNo and m_sequence, so the three differ
    // once setup or ServerVersion requests have been sent.
    std::int64_t m_invoice = 0;
    std::uint64_t m_traceNo = 0;
    std::uint64_t m_sequence = 0;
    std::string m_lastSaleAmount, m_lastSaleAuth;
};

std::string DefaultCardTag() {
    // Six digits: the last three of the seconds, then the last three of the process id. Seconds
    // ending 123 and pid 4567 give 123567, and two runs share a tag when both parts match.
    const auto now = static_cast<unsigned long long>(std::time(nullptr));
    const auto mixed = (now * 1000ULL + static_cast<unsigned long long>(::getpid()) % 1000ULL) % 1000000ULL;
    char text[16];
    std::snprintf(text, sizeof text, "%06llu", mixed);
    return text;
}

// Progress on standard error: a bar on a terminal, a line every few seconds otherwise.
class CReporter {
public:
    CReporter(const CLoadOptions& options, CShared& shared)
        : m_options(options), m_shared(shared) {
        using P = CLoadOptions::EProgress;
        // Auto becomes a bar when standard error is a terminal, and lines otherwise. None starts
        // no thread.
        m_mode = options.Progress;
        if (m_mode == P::Auto) m_mode = ::isatty(STDERR_FILENO) ? P::Bar : P::Lines;
        if (m_mode != P::None) m_thread = std::thread([this] { Loop(); });
    }
    ~CReporter() { Stop(); }
    CReporter(const CReporter&) = delete;
    CReporter& operator=(const CReporter&) = delete;

    // Finished is set under the reporter's mutex so the loop can't miss the wake. A second call
    // finds the thread already joined.
    void Stop() {
        {
            std::lock_guard lock(m_shared.ReporterMutex);
            m_shared.Finished = true;
        }
        m_shared.ReporterWake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Loop() {
        using P = CLoadOptions::EProgress;
        const auto period = m_mode == P::Bar ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000);
        // The lock is held while printing; wait_for releases it between prints.
        std::unique_lock lock(m_shared.ReporterMutex);
        while (!m_shared.Finished) {
            m_shared.ReporterWake.wait_for(lock, period, [this] { return m_shared.Finished.load(); });
            // After Finished it prints once more with last set, so the final line shows 100%.
            Print(m_shared.Finished);
        }
        if (m_mode == P::Bar) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    void Print(bool last) {
        using P = CLoadOptions::EProgress;
        char text[256];
        // Until Start is stamped, only setup progress is shown.
        if (!m_shared.Started) {
            std::snprintf(text, sizeof text, "setting up: %d of %d clients logged in with a card",
                          m_shared.Ready.load(), m_options.Clients);
        } else {
            const double elapsed = MsBetween(m_shared.Start, Clock::now()) / 1000.0;
            const std::uint64_t done = m_shared.Done.load();
            double fraction = 0;
            if (m_options.DurationSeconds > 0) {
                fraction = elapsed / m_options.DurationSeconds;
            } else {
                // Example: 2 ready clients with 100 requests each and 50 done give 25%. With no
                // ready client, the fraction is 1.
                const double total = static_cast<double>(m_options.RequestsPerClient) * m_shared.Ready.load();
                fraction = total > 0 ? static_cast<double>(done) / total : 1.0;
            }
            fraction = std::clamp(last ? 1.0 : fraction, 0.0, 1.0);
            const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
            if (m_mode == P::Bar) {
                constexpr int Width = 30;
                // The bar has 30 cells: 0.5 fills 15 with # and 15 with -.
                const int filled = static_cast<int>(fraction * Width);
                std::string bar(static_cast<std::size_t>(filled), '#');
                bar.append(static_cast<std::size_t>(Width - filled), '-');
                std::snprintf(text, sizeof text, "[%s] %3d%%  %llu requests  %.0f/s  %.1f s  failures %llu",
                              bar.c_str(), static_cast<int>(fraction * 100), static_cast<unsigned long long>(done),
                              rate, elapsed, static_cast<unsigned long long>(m_shared.Failures.load()));
            } else {
                std::snprintf(text, sizeof text, "progress: %3d%%, %llu requests, %.0f/s, %.1f s, failures %llu",
                              static_cast<int>(fraction * 100), static_cast<unsigned long long>(done), rate, elapsed,
                              static_cast<unsigned long long>(m_shared.Failures.load()));
            }
        }
        if (m_mode == P::Bar) {
            // The carriage return and padding to 100 columns overwrite the previous bar on the
            // same line.
            std::fprintf(stderr, "\r%-100s", text);
        } else {
            std::fprintf(stderr, "%s\n", text);
        }
        std::fflush(stderr);
    }

    const CLoadOptions& m_options;
    CShared& m_shared;
    CLoadOptions::EProgress m_mode;
    std::thread m_thread;
};

// Latencies are concatenated so percentiles cover all clients together, and counts are added.
// FirstProblem comes from the lowest-index worker that recorded one.
void Merge(CLoadResult& result, CClientStats& s, std::vector<double>& ack, std::vector<double>& final) {
    ack.insert(ack.end(), s.Ack.begin(), s.Ack.end());
    final.insert(final.end(), s.Final.begin(), s.Final.end());
    for (int i = 0; i < OutcomeCount; ++i) result.Outcomes[i] += s.Outcomes[i];
    for (const auto& [code, n] : s.RefusedCodes) result.RefusedCodes[code] += n;
    for (const auto& [code, n] : s.ErrorCodes) result.ErrorCodes[code] += n;
    for (const auto& [name, counts] : s.ByKind) {
        CKindCounts& into = result.ByKind[name];
        into.Sent += counts.Sent;
        for (int i = 0; i < OutcomeCount; ++i) into.Outcomes[i] += counts.Outcomes[i];
    }
    result.Requests += s.Requests;
    result.FinalReplies += s.FinalReplies;
    result.SetupRequests += s.SetupRequests;
    result.SetupFailures += s.SetupFailures;
    result.ConnectFailures += s.ConnectFailures;
    result.Reconnects += s.Reconnects;
    result.StrayFrames += s.StrayFrames;
    result.LateStarts += s.LateStarts;
    if (s.LoggedIn) ++result.ClientsLoggedIn;
    if (result.FirstProblem.empty()) result.FirstProblem = s.FirstProblem;
}

}  // namespace

// A kind missing from KindNames reads as ?.
const char* LoadKindName(ELoadKind kind) {
    for (const auto& k : KindNames)
        if (k.Kind == kind) return k.Name;
    return "?";
}

// Expects an outcome below OutcomeCount, because the value indexes the array directly.
const char* OutcomeName(EOutcome outcome) { return OutcomeNames[static_cast<int>(outcome)]; }

bool IsFailure(EOutcome outcome) {
    // The outcomes after which the connection state is unknown. Measure reopens the connection on
    // them and CLoadResult::Failed counts them, while declines, refusals and timeouts are ordinary
    // answers.
    return outcome == EOutcome::ConnectionError || outcome == EOutcome::NoFinalReply || outcome == EOutcome::BadReply;
}

// Accepts comma-separated items, each name or name=weight. A missing weight is 1 and empty items
// are skipped, so Sale=3,,Balance gives Sale 3 and Balance 1. Names must match exactly, and Setup
// is treated as unknown. A weight of zero is accepted but not kept, and a repeated name adds
// another entry. On any error, mix is left unchanged.
bool ParseLoadMix(const std::string& text, std::vector<std::pair<ELoadKind, int>>& mix, std::string& error) {
    std::vector<std::pair<ELoadKind, int>> parsed;
    std::stringstream in(text);
    std::string item;
    long long total = 0;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string weight = eq == std::string::npos ? "1" : item.substr(eq + 1);
        const CKindName* found = nullptr;
        for (const auto& k : KindNames)
            if (k.Kind != ELoadKind::Setup && name == k.Name) found = &k;
        if (found == nullptr) {
            error = "unknown request kind \"" + name + "\"";
            return false;
        }
        // Digits only and at most six of them, so stoi can't overflow and signs or spaces are
        // rejected.
        if (weight.empty() || weight.size() > 6 || weight.find_first_not_of("0123456789") != std::string::npos) {
            error = "the weight of " + name + " is not a whole number: \"" + weight + "\"";
            return false;
        }
        const int w = std::stoi(weight);
        total += w;
        if (w > 0) parsed.emplace_back(found->Kind, w);
    }
    if (total <= 0) {
        error = "the mix holds no kind with a weight above zero";
        return false;
    }
    mix = std::move(parsed);
    return true;
}

// Only connection, reply-reading, login and setup trouble, or stray frames, fail a run. Declines,
// refusals, host timeouts and other error codes do not.
bool CLoadResult::Failed() const {
    const auto failures = Outcomes[static_cast<int>(EOutcome::ConnectionError)] +
                          Outcomes[static_cast<int>(EOutcome::NoFinalReply)] +
                          Outcomes[static_cast<int>(EOutcome::BadReply)];
    return failures > 0 || ConnectFailures > 0 || SetupFailures > 0 || StrayFrames > 0 || ClientsLoggedIn < Clients;
}

// The column order must match the line that Record builds.
const char* CLoadRunner::JournalFormat() {
    return "client\tseq\tkind\ttran\taccount\tamount\toutcome\tcode\tauth\tref\tbalance\tack_ms\tfinal_ms";
}

CLoadRunner::CLoadRunner(CLoadOptions options) : m_options(std::move(options)) {
    // At least one client is used, and an empty mix means Sale only.
    m_options.Clients = std::max(1, m_options.Clients);
    if (m_options.Mix.empty()) m_options.Mix = {{ELoadKind::Sale, 1}};
}

CLoadResult CLoadRunner::Run() {
    CLoadResult result;
    result.Clients = m_options.Clients;
    result.TargetRate = m_options.Rate;

    CShared shared(m_options.Clients);
    std::string error;
    // A journal that can't be opened ends the run before any thread starts. It is counted as one
    // setup failure, so Failed reports it.
    if (!shared.Journal.Open(m_options.JournalPath, error)) {
        result.FirstProblem = error;
        result.ConnectFailures = 0;
        result.SetupFailures = 1;
        return result;
    }
    std::string tag = m_options.CardPrefix.empty() ? DefaultCardTag() : m_options.CardPrefix;
    // The tag is left-padded with zeros to six characters, then cut to its last six: 42 gives
    // 000042 and 12345678 gives 345678.
    if (tag.size() < 6) tag.insert(0, 6 - tag.size(), '0');
    tag = tag.substr(tag.size() - 6);

    // Workers are held by pointer, and the vector isn't grown after filling, so the threads'
    // references stay valid.
    std::vector<std::unique_ptr<CClientWorker>> workers;
    workers.reserve(static_cast<std::size_t>(m_options.Clients));
    for (int i = 0; i < m_options.Clients; ++i)
        workers.push_back(std::make_unique<CClientWorker>(m_options, shared, i, tag));

    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    {
        // The reporter lives in this scope so it is stopped before the journal closes and the
        // summary is built.
        CReporter reporter(m_options, shared);
        for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
        // All workers have logged in and set up, or failed to, before the clock starts, so setup
        // time stays out of the window.
        shared.SetupDone.wait();
        // Start is written before Started is set and before Go is released, so both the workers
        // and the reporter see it set.
        shared.Start = Clock::now();
        shared.Started = true;
        shared.Go.count_down();
        for (auto& t : threads) t.join();
        const auto end = Clock::now();
        // Covers the measured requests and any linger time, ending when the last worker finishes.
        result.Seconds = MsBetween(shared.Start, end) / 1000.0;
        const auto ns = [](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        };
        // Steady-clock nanoseconds since that clock's epoch, comparable only with other
        // steady-clock readings.
        result.WindowStartNs = ns(shared.Start);
        result.WindowEndNs = ns(end);
        reporter.Stop();
    }
    shared.Journal.Close();

    std::vector<double> ack, final;
    for (auto& w : workers) Merge(result, w->Stats(), ack, final);
    result.Ack = Summarise(ack);
    result.Final = Summarise(final);
    // Counts only final replies whose outcome was not a failure.
    result.Throughput = result.Seconds > 0 ? static_cast<double>(result.FinalReplies) / result.Seconds : 0;
    return result;
}

void CLoadRunner::PrintSummary(const CLoadResult& r, std::ostream& out) {
    // The stream flags are restored at the end.
    const auto flags = out.flags();
    out << std::fixed << std::setprecision(1);
    out << "clients " << r.ClientsLoggedIn << " of " << r.Clients << " logged in; " << r.Requests << " requests in "
        << std::setprecision(2) << r.Seconds << " s; " << std::setprecision(1) << r.Throughput << " final replies/s"
        << (r.TargetRate > 0 ? " (target " + std::to_string(static_cast<long long>(r.TargetRate)) + "/s)" : " (closed loop)")
        << "\n";
    out << std::setprecision(3);
    out << "latency ms            count       p50       p90       p99       max\n";
    const auto row = [&out](const char* name, const CLatencySummary& s) {
        out << std::left << std::setw(18) << name << std::right << std::setw(9) << s.Count << std::setw(10) << s.P50
            << std::setw(10) << s.P90 << std::setw(10) << s.P99 << std::setw(10) << s.Max << "\n";
    };
    row("acknowledgement", r.Ack);
    row("final reply", r.Final);
    out << "outcomes:";
    for (int i = 0; i < OutcomeCount; ++i) out << " " << OutcomeNames[i] << " " << r.Outcomes[i] << (i + 1 < OutcomeCount ? "," : "");
    out << "\n";
    if (!r.RefusedCodes.empty()) {
        out << "refused by code:";
        for (const auto& [code, n] : r.RefusedCodes) out << " " << code << " " << n;
        out << "\n";
    }
    if (!r.ErrorCodes.empty()) {
        out << "other errors by code:";
        for (const auto& [code, n] : r.ErrorCodes) out << " " << code << " " << n;
        out << "\n";
    }
    for (const auto& [name, counts] : r.ByKind) {
        out << "  " << std::left << std::setw(14) << name << std::right << std::setw(8) << counts.Sent;
        for (int i = 0; i < OutcomeCount; ++i)
            if (counts.Outcomes[i] > 0) out << "  " << OutcomeNames[i] << " " << counts.Outcomes[i];
        out << "\n";
    }
    out << "setup requests " << r.SetupRequests << " (failed " << r.SetupFailures << "), connect failures "
        << r.ConnectFailures << ", reconnects " << r.Reconnects << ", stray frames " << r.StrayFrames;
    // Late starts are counted only in paced mode.
    if (r.TargetRate > 0) out << ", late starts " << r.LateStarts;
    out << "\n";
    // When no worker recorded a problem text, this points to the counts instead.
    if (r.Failed()) out << "FAILED: " << (r.FirstProblem.empty() ? "see the counts above" : r.FirstProblem) << "\n";
    out.flags(flags);
}

bool CLoadRunner::WriteJson(const CLoadResult& r, const std::string& path, std::string& error) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    out << std::setprecision(6);
    const auto latency = [&out](const CLatencySummary& s) {
        out << "{\"count\": " << s.Count << ", \"p50\": " << s.P50 << ", \"p90\": " << s.P90 << ", \"p99\": " << s.P99
            << ", \"max\": " << s.Max << "}";
    };
    const auto outcomes = [&out](const std::uint64_t (&counts)[OutcomeCount]) {
        out << "{";
        for (int i = 0; i < OutcomeCount; ++i) out << (i ? ", " : "") << JsonString(OutcomeNames[i]) << ": " << counts[i];
        out << "}";
    };
    const auto codes = [&out](const std::map<std::string, std::uint64_t>& m) {
        out << "{";
        bool first = true;
        for (const auto& [code, n] : m) {
            out << (first ? "" : ", ") << JsonString(code) << ": " << n;
            first = false;
        }
        out << "}";
    };
    out << "{\n";
    out << "  \"clients\": " << r.Clients << ",\n";
    out << "  \"clients_logged_in\": " << r.ClientsLoggedIn << ",\n";
    out << "  \"requests\": " << r.Requests << ",\n";
    out << "  \"final_replies\": " << r.FinalReplies << ",\n";
    out << "  \"seconds\": " << r.Seconds << ",\n";
    out << "  \"window_start_ns\": " << r.WindowStartNs << ",\n";
    out << "  \"window_end_ns\": " << r.WindowEndNs << ",\n";
    out << "  \"throughput_per_s\": " << r.Throughput << ",\n";
    out << "  \"target_rate\": " << r.TargetRate << ",\n";
    out << "  \"late_starts\": " << r.LateStarts << ",\n";
    out << "  \"ack_ms\": ";
    latency(r.Ack);
    out << ",\n  \"final_ms\": ";
    latency(r.Final);
    out << ",\n  \"outcomes\": ";
    outcomes(r.Outcomes);
    out << ",\n  \"refused_codes\": ";
    codes(r.RefusedCodes);
    out << ",\n  \"error_codes\": ";
    codes(r.ErrorCodes);
    out << ",\n  \"by_kind\": {";
    bool first = true;
    for (const auto& [name, counts] : r.ByKind) {
        out << (first ? "\n" : ",\n") << "    " << JsonString(name) << ": {\"sent\": " << counts.Sent
            << ", \"outcomes\": ";
        outcomes(counts.Outcomes);
        out << "}";
        first = false;
    }
    out << "\n  },\n";
    out << "  \"setup_requests\": " << r.SetupRequests << ",\n";
    out << "  \"setup_failures\": " << r.SetupFailures << ",\n";
    out << "  \"connect_failures\": " << r.ConnectFailures << ",\n";
    out << "  \"reconnects\": " << r.Reconnects << ",\n";
    out << "  \"stray_frames\": " << r.StrayFrames << ",\n";
    out << "  \"failed\": " << (r.Failed() ? "true" : "false") << ",\n";
    out << "  \"first_problem\": " << JsonString(r.FirstProblem) << "\n";
    out << "}\n";
    // Flushed before the check so that a failed write is reported instead of being lost at close.
    out.flush();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace vornique::client
