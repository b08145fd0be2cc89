#pragma once

// Pieces shared by the soak run, the crash and abuse tests: what a process
// holds (/proc), the card data scanner for the traffic logs, and a reader of
// the simulated host's ledger.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vornique::soak {

// ---------------------------------------------------------------- /proc

struct CProcCounts {
    int Threads = -1;       // entries of /proc/PID/task
    int Descriptors = -1;   // entries of /proc/PID/fd
    long RssKb = -1;        // VmRSS of /proc/PID/status
    [[nodiscard]] bool Valid() const { return Threads >= 0 && Descriptors >= 0 && RssKb >= 0; }
};

CProcCounts ReadProcCounts(pid_t pid);

// Where the descriptors of a process point (socket:[…], pipe:[…], paths),
// for the report when a count does not come back.
std::vector<std::string> ListDescriptors(pid_t pid);

// ---------------------------------------------------------------- log scanner

// What must never stand in a log file in clear.
struct CLogSecrets {
    std::set<std::string> Accounts;      // full account numbers used by the run
    std::vector<std::string> Passwords;  // the client/server password, and the like
};

struct CLogFinding {
    std::string File;
    std::size_t Line = 0;  // 1-based
    std::string Kind;      // "account", "track2", "expiry", "cvv", "password", "acctno-element"
    // Where in the line, never the secret itself: the report must not leak it.
    std::size_t Column = 0;
};

struct CLogScan {
    std::size_t Files = 0;
    std::size_t Bytes = 0;
    std::size_t Lines = 0;
    std::size_t RequestLines = 0;
    std::size_t AccountsLookedFor = 0;
    std::vector<CLogFinding> Findings;
    [[nodiscard]] bool Clean() const { return Findings.empty(); }
};

// Scans one text (a whole log file) line by line.
void ScanLogText(const std::string& name, const std::string& text, const CLogSecrets& secrets, CLogScan& scan);
// Scans every file of the directory (the log folder VELTRAX_LOGS).
CLogScan ScanLogDirectory(const std::filesystem::path& directory, const CLogSecrets& secrets);
std::string DescribeFindings(const CLogScan& scan, std::size_t limit = 20);

// ---------------------------------------------------------------- ledger

struct CLedgerEntry {
    std::int64_t Id = 0;
    std::string Account;
    std::string Code;          // processing code 01..06
    std::string Kind;
    std::int64_t Amount = 0;
    std::string Sequence;      // six digits, as the host read it
    std::string ResponseCode;  // AA, 06, 14, ...
    std::string RefNo;
    std::string AuthCode;
    std::optional<std::int64_t> BalanceAfter;
};

struct CLedgerCard {
    std::int64_t Balance = 0;
    bool Active = false;
};

struct CLedger {
    std::vector<CLedgerEntry> Journal;
    std::map<std::string, CLedgerCard> Cards;
};

// Opens the file read-only; false with the reason in `error`.
bool ReadLedger(const std::filesystem::path& file, CLedger& ledger, std::string& error);

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& file);

}  // namespace vornique::soak
