/*
 * Drives one simulated point-of-sale lane in a load run. CClientWorker forwards to CImpl, whose
 * Run logs in through CPosClient, optionally issues the lane's own card, counts down the shared
 * SetupDone latch and waits on Go before measuring. Measure picks each request kind by weight from
 * the mix, fills its fields in Plan and Items, and sends it with Transact, which encrypts it,
 * sends it and reads an acknowledgement and usually a final reply. Record adds each result to the
 * lane's stats, the shared counters and the journal. A broken or silent exchange makes the lane
 * reconnect, and after the run it may linger to count frames nobody asked for.
 */
#include "client/LoadWorker.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "client/CPosClient.h"
#include "transaction/TransactionKinds.h"

namespace vornique::client {

namespace {

// The client's own card starts with enough for any run; every other amount
// is small so that the card never runs dry.
constexpr const char* OwnCardAmount = "500000.00";
constexpr const char* IssuedCardAmount = "10.00";
constexpr const char* ExpiryDate = "1230";
// A ServerVersion request is answered at once with this return code and CmdStatus "Success"
// instead of an acknowledgement, and Transact turns that into EOutcome::Success.
constexpr int ServerVersionCode = 500000;
// Return codes of a final reply that FinalOutcome maps to their own outcomes; any other code on a
// reply that is neither approved nor declined becomes OtherError.
constexpr int CodeHostTimeout = 1007;
constexpr int CodeUserAbort = 1010;
constexpr int CodeShortAnswer = 4001;
constexpr int CodeSendFailed = 4003;
// The reply shows the host's text, not its code: the one decline the setup
// accepts (a card left active by an earlier run with the same numbers).
constexpr const char* CardAlreadyActiveText = "CARD ALREADY ACTIVE";
// The lane index fills four digits of the card number, so lanes whose indexes differ by 10000
// share a card stem.
constexpr int MaxClientsInCardNumber = 10000;
// The greeting's text when the gateway is at its connection limit, and the
// pause before a lane that just left tries again.
constexpr const char* ConnectionLimitText = "Max Connections";
constexpr std::chrono::milliseconds ConnectionLimitPause{20};

// Formats cents as a decimal amount: 1234 gives "12.34" and 5 gives "0.05". Its only callers pass
// SmallCents, which is always positive.
std::string Amount(int cents) {
    char text[24];
    std::snprintf(text, sizeof text, "%d.%02d", cents / 100, cents % 100);
    return text;
}

}  // namespace

// Per-lane state behind CClientWorker. Everything the other lanes can see goes through m_shared:
// counters, latches, the start time and the journal.
class CClientWorker::CImpl {
public:
    // The seed mixes the run seed with the index, so each lane draws its own repeatable random
    // stream. The card stem is "9", then the tag, then the index in four digits: tag "123456" and
    // index 7 give stem "91234560007" and own card "91234560007000".
    CImpl(const CLoadOptions& options, CShared& shared, int index, const std::string& cardTag)
        : m_options(options), m_shared(shared), m_index(index), m_random(options.Seed * 1000003ULL + static_cast<std::uint64_t>(index)) {
        char card[32];
        std::snprintf(card, sizeof card, "9%s%04d", cardTag.c_str(), index % MaxClientsInCardNumber);
        m_cardStem = card;
        m_ownCard = m_cardStem + "000";
        int total = 0;
        for (const auto& [kind, weight] : options.Mix) total += weight;
        m_totalWeight = total;
    }

    // Every lane counts down SetupDone, even one whose login or card setup failed, so the count
    // still reaches zero. Only lanes that are ready add to Ready, and a failed lane still waits
    // for Go before it returns without measuring.
    void Run() {
        const bool ready = Open() && (!m_options.IssueCards || SetupCard());
        m_shared.SetupDone.count_down();
        if (ready) m_shared.Ready.fetch_add(1);
        m_shared.Go.wait();
        if (!ready) return;
        Measure();
        // The lane lingers only if its connection is still open, because Measure can end after a
        // failed reconnect.
        if (m_options.Linger.count() > 0 && m_pos.IsOpen()) WatchForStrays(m_options.Linger);
        m_pos.Close();
    }

    CClientStats& Stats() { return m_stats; }

private:
    bool Open() {
        // A failed login is counted both in this lane's stats and in the shared Failures total.
        if (m_pos.Open(m_options.Host, m_options.Port, m_options.Password, m_options.Timeout)) {
            m_stats.LoggedIn = true;
            return true;
        }
        ++m_stats.ConnectFailures;
        m_shared.Failures.fetch_add(1);
        m_stats.Problem("client " + std::to_string(m_index) + ": " + m_pos.FailureText());
        return false;
    }

    // Whether the gateway refused the login for its connection limit: right
    // after a lane leaves, its old connection may still be counted while
    // the gateway finishes with it.
    bool AtConnectionLimit() const {
        // The check matches the failure text, so it only works while the gateway's refusal
        // contains ConnectionLimitText.
        return m_pos.Failure() == ClientFailure::LoginRefused &&
               m_pos.FailureText().find(ConnectionLimitText) != std::string::npos;
    }

    // Closes first, then retries every 20 ms only while the refusal is the connection limit and
    // Timeout has not run out. With a 5 s timeout that is at most about 250 more attempts. Any
    // other failure ends the attempt at once.
    bool Reopen() {
        m_pos.Close();
        const auto until = Clock::now() + m_options.Timeout;
        bool open = m_pos.Open(m_options.Host, m_options.Port, m_options.Password, m_options.Timeout);
        while (!open && AtConnectionLimit() && Clock::now() < until) {
            std::this_thread::sleep_for(ConnectionLimitPause);
            open = m_pos.Open(m_options.Host, m_options.Port, m_options.Password, m_options.Timeout);
        }
        if (!open) {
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
        // Each attempt is journaled as sequence 0. An approval, or a decline with exactly
        // CardAlreadyActiveText, counts as done. Only TimedOut, SendFailed and ShortAnswer are
        // retried, up to five attempts in all; any other outcome fails at once.
        for (int attempt = 1;; ++attempt) {
            CRecord record;
            record.Kind = ELoadKind::Setup;
            record.Tran = std::string(TranCodeWord(LoadKindTran(ELoadKind::Setup)));
            record.Account = m_ownCard;
            record.AmountText = OwnCardAmount;
            Transact(record, Items(record), EAfterAck::Wait);
            // Record counts nothing for the Setup kind; this call only writes the attempt to the
            // journal.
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

    // Weighted draw: with a mix of {Sale 3, Balance 1} the total is 4 and the draw is 0 to 3, so 0
    // to 2 give Sale and 3 gives Balance. A mix whose weights add up to zero or less always gives
    // Sale.
    ELoadKind PickKind() {
        if (m_totalWeight <= 0) return ELoadKind::Sale;
        std::uniform_int_distribution<int> pick(0, m_totalWeight - 1);
        int at = pick(m_random);
        for (const auto& [kind, weight] : m_options.Mix) {
            if (at < weight) return kind;
            at -= weight;
        }
        return m_options.Mix.back().first;
    }

    // A fixed AmountCents when one is set; otherwise 1 to 999 cents, that is 0.01 to 9.99.
    int SmallCents() {
        if (m_options.AmountCents > 0) return m_options.AmountCents;
        return std::uniform_int_distribution<int>(1, 999)(m_random);
    }

    CRecord Plan(ELoadKind kind) {
        CRecord r;
        r.Kind = kind;
        // Every kind uses the lane's own card unless its case below changes that.
        r.Account = m_ownCard;
        r.Tran = std::string(TranCodeWord(LoadKindTran(kind)));
        switch (kind) {
            case ELoadKind::Sale:
            case ELoadKind::Cancel:
            case ELoadKind::Leave:
                r.AmountText = Amount(SmallCents());
                break;
            case ELoadKind::Refused:
                r.Account.clear();  // no account: refused on the spot
                r.AmountText = Amount(SmallCents());
                break;
            case ELoadKind::Balance:
                break;
            case ELoadKind::Issue: {
                char suffix[8];
                // Issued card suffixes run 001 to 999, then 000, then 001 again.
                std::snprintf(suffix, sizeof suffix, "%03d", ++m_issued % 1000);
                r.Account = m_cardStem + suffix;
                r.AmountText = IssuedCardAmount;
                break;
            }
            case ELoadKind::Reload:
            case ELoadKind::Return:
            case ELoadKind::NoNSFSale:
                r.AmountText = Amount(SmallCents());
                break;
            // Reverses the last approved Sale by its amount and auth code, then forgets them so
            // that sale is voided at most once. With no sale on record it sends a random amount
            // and "000000".
            case ELoadKind::VoidSale:
                r.AmountText = m_lastSaleAmount.empty() ? Amount(SmallCents()) : m_lastSaleAmount;
                r.AuthCode = m_lastSaleAuth.empty() ? "000000" : m_lastSaleAuth;
                m_lastSaleAmount.clear();
                m_lastSaleAuth.clear();
                break;
            case ELoadKind::ServerVersion:
            case ELoadKind::Setup:
                break;
        }
        return r;
    }

    // Admin-stream requests carry only three items and use no invoice number. Transaction requests
    // raise m_invoice: lane 3's fifth such request gets InvoiceNo 3000005 and RefNo 5, so invoice
    // numbers differ between lanes.
    std::vector<std::pair<std::string, std::string>> Items(const CRecord& r) {
        const CTranKind* tran = FindTranKind(LoadKindTran(r.Kind));
        if (tran != nullptr && tran->Stream == ETranStream::Admin) {
            return {{"TStream", "Admin"}, {"TranCode", r.Tran}, {"MerchantID", "1"}};
        }
        ++m_invoice;
        std::vector<std::pair<std::string, std::string>> items = {
            {"TStream", "Transaction"},
            {"TranType", "PrePaid"},
            {"TranCode", r.Tran},
            {"MerchantID", "1"},
            {"InvoiceNo", std::to_string(m_index * 1000000LL + m_invoice)},
            {"RefNo", std::to_string(m_invoice)},
        };
        if (!r.Account.empty()) {
            items.emplace_back("AcctNo", r.Account);
            items.emplace_back("ExpDate", ExpiryDate);
        }
        if (!r.AmountText.empty()) items.emplace_back("Purchase", r.AmountText);
        // A void names what it reverses by its authorisation code.
        if (tran != nullptr && tran->RequiresAuthCode) items.emplace_back("AuthCode", r.AuthCode);
        return items;
    }

    // CmdStatus decides first; only a reply that is neither approved nor declined is sorted by its
    // return code.
    static EOutcome FinalOutcome(const CReplyDocument& reply) {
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
        CFrame frame;
        if (!m_pos.ReadFrame(frame, m_options.Timeout)) {
            failure = ReadFailure();
            return false;
        }
        arrived = Clock::now();
        std::string document;
        // The reply must both decrypt with this request's key and parse as a reply document; if
        // either step fails, the outcome is BadReply.
        if (!m_pos.OpenFrame(frame, &key, document) || !ParseReplyDocument(document, reply)) {
            failure = EOutcome::BadReply;
            return false;
        }
        return true;
    }

    // What the lane does once its request is acknowledged.
    enum class EAfterAck { Wait, Cancel, Leave };
    static EAfterAck AfterAck(ELoadKind kind) {
        return kind == ELoadKind::Cancel ? EAfterAck::Cancel : kind == ELoadKind::Leave ? EAfterAck::Leave : EAfterAck::Wait;
    }

    // Sends one request and reads its acknowledgement and final reply.
    void Transact(CRecord& r, const std::vector<std::pair<std::string, std::string>>& items, EAfterAck afterAck) {
        // The trace, such as "L3-17", is unique within the lane. Both replies are checked against
        // it, so a late reply to an earlier request is caught.
        const std::string trace = "L" + std::to_string(m_index) + "-" + std::to_string(++m_traceNo);
        CRequestKey key;
        std::string envelope;
        // Built before the clock starts, like the bytes a terminal has ready.
        if (!m_pos.Crypto().BuildRequest(trace, BuildBody(items), key, envelope)) {
            r.Outcome = EOutcome::BadReply;
            m_stats.Problem("client " + std::to_string(m_index) + ": cannot encrypt a request");
            return;
        }
        // Latency starts here, after encryption and just before the bytes are sent.
        const Clock::time_point sent = Clock::now();
        if (!m_pos.SendMessage(envelope)) {
            r.Outcome = EOutcome::ConnectionError;
            m_stats.Problem("client " + std::to_string(m_index) + ": " + m_pos.FailureText());
            return;
        }
        CReplyDocument reply;
        Clock::time_point arrived;
        // On failure ReadReply has already written the outcome into r.Outcome.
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
        // An acknowledgement is return code 0, CmdStatus "Success" and a text starting with
        // "Queued:"; the rfind at position 0 is a prefix test.
        const bool acknowledged = reply.ReturnCodeValue() == 0 && reply.CmdStatus == "Success" &&
                                  reply.TextResponse.rfind("Queued:", 0) == 0;
        // Kept even when there is no acknowledgement, so a reply that ends the exchange at once
        // still carries its text.
        r.Text = reply.TextResponse;
        if (!acknowledged) {
            // With no acknowledgement, the single reply is the final one and its time is the final
            // latency.
            r.FinalMs = MsBetween(sent, arrived);
            r.Code = reply.ReturnCode;
            if (reply.ReturnCodeValue() == ServerVersionCode && reply.CmdStatus == "Success") {
                r.Outcome = EOutcome::Success;
            } else if (reply.CmdStatus == "Error") {
                // An "Error" status on the first reply is the gateway refusing the request
                // outright, as with a request that has no account.
                r.Outcome = EOutcome::Refused;
            } else {
                r.Outcome = EOutcome::BadReply;
                m_stats.Problem("client " + std::to_string(m_index) + " " + trace + ": unexpected first reply \"" +
                                reply.TextResponse + "\"");
            }
            return;
        }
        r.AckMs = MsBetween(sent, arrived);
        if (afterAck == EAfterAck::Leave) {
            // As a till that is switched off once its request is queued: the
            // final reply finds the connection closed.
            m_pos.Close();
            r.Outcome = EOutcome::LeftAfterAck;
            return;
        }
        // After the acknowledgement the cancel goes out under the same trace, and the final reply
        // is then read like any other. FinalOutcome maps return code 1010 to Cancelled.
        if (afterAck == EAfterAck::Cancel && !m_pos.SendCancel(trace)) {
            r.Outcome = EOutcome::ConnectionError;
            m_stats.Problem("client " + std::to_string(m_index) + ": " + m_pos.FailureText());
            return;
        }
        if (!ReadReply(key, reply, arrived, r.Outcome)) {
            m_stats.Problem("client " + std::to_string(m_index) + " " + trace + " (acknowledged): " +
                            (r.Outcome == EOutcome::BadReply ? std::string("a reply that cannot be read")
                                                              : m_pos.FailureText()));
            return;
        }
        // The final latency runs from the send to the final reply, so it includes the time to the
        // acknowledgement.
        r.FinalMs = MsBetween(sent, arrived);
        if (reply.UserTraceData != trace) {
            r.Outcome = EOutcome::BadReply;
            m_stats.Problem("client " + std::to_string(m_index) + ": final reply for \"" + reply.UserTraceData +
                            "\" while waiting for " + trace);
            return;
        }
        r.Outcome = FinalOutcome(reply);
        r.Code = reply.ReturnCode;
        r.Text = reply.TextResponse;
        // The auth code of an approved Sale is kept by Measure for a later VoidSale.
        r.AuthCode = reply.Tran("AuthCode");
        r.RefNo = reply.Tran("RefNo");
        r.Balance = reply.Tran("Balance");
    }

    // Setup attempts only reach the journal. Other requests update the per-outcome and per-kind
    // counts, which are indexed by the outcome's enum value. A final latency is kept only for
    // outcomes that are not failures, and Done is a relaxed progress counter.
    void Record(std::uint64_t sequence, const CRecord& r) {
        const auto outcome = static_cast<std::size_t>(r.Outcome);
        if (r.Kind != ELoadKind::Setup) {
            ++m_stats.Requests;
            ++m_stats.Outcomes[outcome];
            CKindCounts& kind = m_stats.ByKind[std::string(LoadKindName(r.Kind))];
            ++kind.Sent;
            ++kind.Outcomes[outcome];
            if (r.AckMs >= 0) m_stats.Ack.push_back(r.AckMs);
            if (r.FinalMs >= 0 && !IsFailure(r.Outcome)) {
                m_stats.Final.push_back(r.FinalMs);
                ++m_stats.FinalReplies;
            }
            if (r.Outcome == EOutcome::Refused) ++m_stats.RefusedCodes[r.Code];
            if (r.Outcome == EOutcome::OtherError) ++m_stats.ErrorCodes[r.Code];
            if (IsFailure(r.Outcome)) m_shared.Failures.fetch_add(1);
            m_shared.Done.fetch_add(1, std::memory_order_relaxed);
        }
        if (!m_shared.Journal.IsOpen()) return;
        // Journal lines are tab-separated, with an empty field written as "-" and a latency
        // written with three decimals, so 12.34567 becomes "12.346" and a negative one becomes
        // "-".
        const auto field = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
        const auto ms = [](double value) {
            if (value < 0) return std::string("-");
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", value);
            return std::string(text);
        };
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

    // Paced lanes plan request k at start + index/Rate + k*Clients/Rate. With 4 clients at Rate
    // 100, lane 1 sends at 10, 50 and 90 ms, so all the lanes together send one request every 10
    // ms. A late request goes out at once without moving later plans. Unpaced lanes send back to
    // back. A run stops at DurationSeconds if that is set, and otherwise after RequestsPerClient
    // requests.
    void Measure() {
        const Clock::time_point start = m_shared.Start;
        const bool paced = m_options.Rate > 0;
        const double interval = paced ? static_cast<double>(m_options.Clients) / m_options.Rate : 0;
        const double offset = paced ? static_cast<double>(m_index) / m_options.Rate : 0;
        const bool timed = m_options.DurationSeconds > 0;
        const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(m_options.DurationSeconds));
        for (std::int64_t k = 0;; ++k) {
            if (!timed && k >= m_options.RequestsPerClient) break;
            Clock::time_point planned = Clock::now();
            if (paced) {
                planned = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(offset + static_cast<double>(k) * interval));
                if (timed && planned >= end) break;
                const auto now = Clock::now();
                if (planned > now) {
                    std::this_thread::sleep_until(planned);
                } else if (now - planned > std::chrono::milliseconds(1)) {
                    // Counted as late only when more than 1 ms behind plan.
                    ++m_stats.LateStarts;
                }
            } else if (timed && planned >= end) {
                break;
            }

            CRecord r = Plan(PickKind());
            Transact(r, Items(r), AfterAck(r.Kind));
            if (r.Kind == ELoadKind::Sale && r.Outcome == EOutcome::Approved) {
                m_lastSaleAmount = r.AmountText;
                m_lastSaleAuth = r.AuthCode;
            }
            // Measured requests are numbered from 1, because 0 is the setup's sequence.
            Record(++m_sequence, r);
            // After a broken or silent exchange the connection's state is
            // unknown: a late reply would be taken for the next one's.
            if (r.Outcome == EOutcome::ConnectionError || r.Outcome == EOutcome::NoFinalReply ||
                r.Outcome == EOutcome::BadReply || r.Outcome == EOutcome::LeftAfterAck) {
                // LeftAfterAck also needs a reconnect because Transact closed the connection. If
                // the reconnect fails, this lane stops measuring.
                if (!Reopen()) return;
            }
        }
    }

    // Any frame after the last reply is one no request asked for.
    void WatchForStrays(std::chrono::milliseconds window) {
        // Reads until the window ends or a read fails or times out, and counts each frame that
        // arrives as a shared failure.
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

    // m_options and m_shared are references, so the objects they refer to must outlive the worker.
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
    std::int64_t m_invoice = 0;
    std::uint64_t m_traceNo = 0;
    std::uint64_t m_sequence = 0;
    std::string m_lastSaleAmount, m_lastSaleAuth;
};

CClientWorker::CClientWorker(const CLoadOptions& options, CShared& shared, int index, const std::string& cardTag)
    : m_impl(std::make_unique<CImpl>(options, shared, index, cardTag)) {}

CClientWorker::~CClientWorker() = default;

void CClientWorker::Run() { m_impl->Run(); }

CClientStats& CClientWorker::Stats() { return m_impl->Stats(); }

// Keeps the last three digits of the seconds and the last three of the process id: time ending
// 345678 with pid 4321 gives "678321". The tag repeats every 1000 seconds for the same pid ending.
std::string DefaultCardTag() {
    const auto now = static_cast<unsigned long long>(std::time(nullptr));
    const auto mixed = (now * 1000ULL + static_cast<unsigned long long>(::getpid()) % 1000ULL) % 1000000ULL;
    char text[16];
    std::snprintf(text, sizeof text, "%06llu", mixed);
    return text;
}

}  // namespace vornique::client
