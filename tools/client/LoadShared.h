#pragma once

// What the load generator's parts share: the clock, the journal, one
// request's record, one client's counts and the state the client threads
// share with the progress reporter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/CLoadRunner.h"
#include "transaction/TransactionKinds.h"

namespace vornique::client {

using Clock = std::chrono::steady_clock;

// The transaction kind a load kind sends.
ETranCodeId LoadKindTran(ELoadKind kind);

inline double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One journal line per request, written whole under a lock.
class CJournal {
public:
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
    ELoadKind Kind = ELoadKind::Sale;
    std::string Tran;
    std::string Account;
    std::string AmountText;
    EOutcome Outcome = EOutcome::NoFinalReply;
    std::string Code;
    std::string AuthCode, RefNo, Balance;
    std::string Text;  // TextResponse of the last reply
    double AckMs = -1;
    double FinalMs = -1;
};

// Counts of one client thread, merged after the run.
struct CClientStats {
    std::vector<double> Ack, Final;
    std::uint64_t Outcomes[OutcomeCount] = {};
    std::map<std::string, std::uint64_t> RefusedCodes, ErrorCodes;
    std::map<std::string, CKindCounts> ByKind;
    std::uint64_t Requests = 0, FinalReplies = 0, SetupRequests = 0, SetupFailures = 0;
    std::uint64_t ConnectFailures = 0, Reconnects = 0, StrayFrames = 0, LateStarts = 0;
    bool LoggedIn = false;
    std::string FirstProblem;

    void Problem(const std::string& text) {
        if (FirstProblem.empty()) FirstProblem = text;
    }
};

// State the client threads share with the reporter.
struct CShared {
    std::atomic<std::uint64_t> Done{0};
    std::atomic<std::uint64_t> Failures{0};
    std::atomic<int> Ready{0};
    std::atomic<bool> Started{false};
    std::atomic<bool> Finished{false};
    Clock::time_point Start;  // written before Go is released
    std::latch SetupDone;
    std::latch Go{1};
    CJournal Journal;
    std::mutex ReporterMutex;
    std::condition_variable ReporterWake;

    explicit CShared(int clients) : SetupDone(clients) {}
};

}  // namespace vornique::client
