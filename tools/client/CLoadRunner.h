#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornique::client {

// What one load request is. Each kind maps to one request body (see
// CLoadRunner.cpp): money moves on the client's own card, issued at the start.
enum class ELoadKind {
    Sale,
    Balance,
    Issue,
    Reload,
    Return,
    NoNSFSale,
    VoidSale,
    Refused,        // a Sale without account: refused on the spot
    Cancel,         // a Sale followed by a cancel marker
    Leave,          // a Sale whose lane closes the connection right after the acknowledgement, then logs in again
    ServerVersion,  // answered by the gateway itself
    Setup,          // the Issue of a client's own card before the measured run
};

std::string_view LoadKindName(ELoadKind kind);
// Parses "Sale=70,Balance=10,..." (weights are whole numbers; at least one
// above zero). False with a reason in `error`.
bool ParseLoadMix(const std::string& text, std::vector<std::pair<ELoadKind, int>>& mix, std::string& error);

// How a request ended, from the client's side.
enum class EOutcome {
    Approved,        // final reply, status Approved
    Declined,        // final reply, status Declined
    Success,         // immediate success (ServerVersion)
    Refused,         // immediate error reply (no acknowledgement)
    TimedOut,        // final reply 1007
    Cancelled,       // final reply 1010
    SendFailed,      // final reply 4003
    ShortAnswer,     // final reply 4001
    OtherError,      // any other final error reply
    ConnectionError, // the connection broke or could not be opened
    NoFinalReply,    // nothing (or only the acknowledgement) within the time-out
    BadReply,        // a frame that is not this request's reply
    LeftAfterAck,    // the lane left after the acknowledgement (Leave): no final reply by design
};
constexpr int OutcomeCount = 13;
const char* OutcomeName(EOutcome outcome);
// Whether the outcome makes the run fail (exit status non-zero).
bool IsFailure(EOutcome outcome);

struct CLoadOptions {
    std::string Host = "127.0.0.1";
    int Port = 9100;
    std::string Password;
    int Clients = 10;
    int RequestsPerClient = 100;   // used when DurationSeconds is 0
    double DurationSeconds = 0;    // > 0: each client sends until this much time has passed
    double Rate = 0;               // requests per second of all clients together; 0: closed loop
    std::vector<std::pair<ELoadKind, int>> Mix{{ELoadKind::Sale, 1}};
    std::chrono::milliseconds Timeout{60000};  // connection, login and each reply
    std::chrono::milliseconds Linger{0};       // after the last request: watch for stray frames
    bool IssueCards = true;        // false: log in only, no card of its own (idle clients)
    std::string CardPrefix;        // 1 to 6 digits; empty: derived from the time and process
    std::uint64_t Seed = 1;
    int AmountCents = 0;           // > 0: every money-moving request moves this much
    std::string JournalPath;       // empty: no journal
    enum class EProgress { Auto, Bar, Lines, None } Progress = EProgress::Auto;
};

struct CLatencySummary {
    std::size_t Count = 0;
    double P50 = 0, P90 = 0, P99 = 0, Max = 0;  // milliseconds
};

struct CKindCounts {
    std::uint64_t Sent = 0;
    std::uint64_t Outcomes[OutcomeCount] = {};
};

struct CLoadResult {
    int Clients = 0;
    int ClientsLoggedIn = 0;
    std::uint64_t SetupRequests = 0;
    std::uint64_t SetupFailures = 0;
    std::uint64_t Requests = 0;          // measured requests sent
    std::uint64_t FinalReplies = 0;      // of them, with a reply that ends them
    double Seconds = 0;                  // measured phase
    // The measured phase on the monotonic clock (ns), to line it up with
    // times taken in other processes of the machine.
    std::int64_t WindowStartNs = 0;
    std::int64_t WindowEndNs = 0;
    double Throughput = 0;               // FinalReplies / Seconds
    double TargetRate = 0;
    std::uint64_t LateStarts = 0;        // paced requests sent later than planned
    CLatencySummary Ack;
    CLatencySummary Final;
    std::uint64_t Outcomes[OutcomeCount] = {};
    std::map<std::string, std::uint64_t> RefusedCodes;  // immediate error replies by code
    std::map<std::string, std::uint64_t> ErrorCodes;    // other final error replies by code
    std::map<std::string, CKindCounts> ByKind;
    std::uint64_t ConnectFailures = 0;   // connect or login refused
    std::uint64_t Reconnects = 0;
    std::uint64_t StrayFrames = 0;       // frames seen while no request was waiting
    std::string FirstProblem;            // text of the first failure, for the operator

    [[nodiscard]] bool Failed() const;
};

// N concurrent point-of-sale clients, each logged in once, sending a mix of
// requests closed-loop or at a target rate, with latencies, outcomes and an
// optional per-request journal.
class CLoadRunner {
public:
    explicit CLoadRunner(CLoadOptions options);
    // Runs the whole load; progress goes to standard error.
    CLoadResult Run();

    static void PrintSummary(const CLoadResult& result, std::ostream& out);
    static bool WriteJson(const CLoadResult& result, const std::string& path, std::string& error);
    // The journal's format, for the help text.
    static const char* JournalFormat();

private:
    CLoadOptions m_options;
};

}  // namespace vornique::client
