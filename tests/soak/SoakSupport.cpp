/*
 * Reads Linux /proc counters for a process, scans log text for unmasked card data and passwords,
 * and loads a SQLite ledger read-only. ScanLogDirectory reads each regular file in sorted name
 * order and passes it to ScanLogText, which adds counts and findings into one shared CLogScan.
 * DescribeFindings then summarises that scan. ReadLedger fills a CLedger from the journal table
 * first and the cards table second, and stops at the first SQL error with its message left in
 * error.
 */
#include "SoakSupport.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include <sqlite3.h>

namespace vornique::soak {

namespace {

// Counts entries whose names don't start with '.', which skips "." and "..". Returns -1 when the
// directory can't be opened, for example after the process has exited.
int CountEntries(const std::string& directory) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.') ++count;
    }
    return count;
}

// Returns VmRSS in kB, or -1 when the status file can't be read, has no VmRSS line, or its number
// fails to parse.
long ReadRssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the 6-character "VmRSS:" prefix. The stream then skips spaces, so "VmRSS:
            // 1234 kB" yields 1234 and leaves the unit unread.
            std::istringstream fields(line.substr(6));
            long kb = -1;
            fields >> kb;
            return kb;
        }
    }
    return -1;
}

// Characters that end a logged field value: FS, the bracket that closes a
// request line, an element's closing tag, the end of the line.
bool EndsValue(char c) { return c == '\x1c' || c == ']' || c == '<' || c == '\r' || c == '\n'; }

// The value runs from start up to the first terminator or the end of the line. A start equal to
// the line size gives an empty view.
std::string_view ValueAt(std::string_view line, std::size_t start) {
    std::size_t end = start;
    while (end < line.size() && !EndsValue(line[end])) ++end;
    return line.substr(start, end - start);
}

// Columns are zero-based here and stored one-based, so a match at index 0 is reported as column 1.
void Add(CLogScan& scan, const std::string& file, std::size_t line, const char* kind, std::size_t column) {
    scan.Findings.push_back(CLogFinding{file, line, kind, column + 1});
}

// Every occurrence of `key`; `check` says whether the value that follows is masked well enough.
template <typename Check>
void CheckValues(std::string_view line, std::string_view key, const std::string& file, std::size_t number,
                 const char* kind, CLogScan& scan, Check check) {
    // Searching again from at + 1 finds every occurrence, including ones that overlap the previous
    // match.
    for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        if (!check(ValueAt(line, start))) Add(scan, file, number, kind, start);
    }
}

// An empty value counts as masked, because all_of over no characters is true.
bool AllMasked(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == 'X'; });
}

}  // namespace

// Each field falls back to -1 on its own when its part of /proc can't be read.
CProcCounts ReadProcCounts(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    CProcCounts counts;
    counts.Threads = CountEntries(base + "/task");
    counts.Descriptors = CountEntries(base + "/fd");
    counts.RssKb = ReadRssKb(pid);
    return counts;
}

std::vector<std::string> ListDescriptors(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), ::closedir);
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        // readlink doesn't terminate the buffer, so n bounds the copy. Targets longer than 511
        // bytes are cut short.
        char target[512] = {};
        const std::string link = base + "/" + entry->d_name;
        const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
        // A failed readlink (n is -1) or an empty target is shown as "?".
        out.push_back(std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    // The sort compares strings, so "10 -> ..." comes before "2 -> ...".
    std::sort(out.begin(), out.end());
    return out;
}

void ScanLogText(const std::string& name, const std::string& text, const CLogSecrets& secrets, CLogScan& scan) {
    // Only account numbers of five or more characters are searched for. The set keeps lengths
    // ascending and unique, so the shortest is its first element. With none, shortest is 0 and the
    // digit scan is off.
    std::set<std::size_t> lengths;
    for (const auto& account : secrets.Accounts) {
        if (account.size() >= 5) lengths.insert(account.size());
    }
    const std::size_t shortest = lengths.empty() ? 0 : *lengths.begin();
    // The views point into secrets.Accounts, so lookups compare substrings of the line without
    // copying.
    std::unordered_set<std::string_view> accounts;
    for (const auto& account : secrets.Accounts) accounts.insert(account);

    ++scan.Files;
    scan.Bytes += text.size();
    std::size_t number = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + from, end - from);
        // A last line without a newline ends at text.size(). A trailing newline adds no empty
        // line, because from then equals text.size().
        from = end + 1;
        ++number;
        ++scan.Lines;

        // Full account numbers: every window of every run of digits, so that
        // an account inside track data or run together with other digits is
        // found as well.
        if (shortest > 0) {
            std::size_t i = 0;
            while (i < line.size()) {
                if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
                const std::size_t run = j - i;
                bool found = false;
                for (const std::size_t length : lengths) {
                    // Lengths ascend, so once one exceeds the run no later one fits. Each digit
                    // run gives at most one finding: the first matching window of the shortest
                    // matching length. For example, in run "9912345678" with account "12345", the
                    // match is at k = i + 2.
                    if (length > run || found) break;
                    for (std::size_t k = i; k + length <= j; ++k) {
                        if (accounts.count(line.substr(k, length)) != 0) {
                            Add(scan, name, number, "account", k);
                            found = true;
                            break;
                        }
                    }
                }
                // Jumping past the whole run means its digits are never scanned again.
                i = j;
            }
        }

        // Track data: the first four characters may show, the rest is X but for "=".
        CheckValues(line, "Track2=", name, number, "track2", scan, [](std::string_view value) {
            // Checking starts at index 4, so a value of four or fewer characters always passes.
            for (std::size_t k = 4; k < value.size(); ++k) {
                if (value[k] != 'X' && value[k] != '=') return false;
            }
            return true;
        });
        // Expiry and card verification data: fully masked wherever a request shows them.
        const bool requestLine = line.find("Request ->[") != std::string_view::npos;
        if (requestLine) {
            ++scan.RequestLines;
            CheckValues(line, "ExpDate=", name, number, "expiry", scan, AllMasked);
        }
        CheckValues(line, "<ExpDate>", name, number, "expiry", scan, AllMasked);
        CheckValues(line, "CVVData=", name, number, "cvv", scan, AllMasked);
        CheckValues(line, "<CVVData>", name, number, "cvv", scan, AllMasked);

        for (const auto& password : secrets.Passwords) {
            // Passwords shorter than 4 characters are skipped. Only the first occurrence of each
            // password on a line is reported.
            if (password.size() < 4) continue;
            const std::size_t at = line.find(password);
            if (at != std::string_view::npos) Add(scan, name, number, "password", at);
        }
    }
    // Rewritten with the same value on every call.
    scan.AccountsLookedFor = secrets.Accounts.size();
}

CLogScan ScanLogDirectory(const std::filesystem::path& directory, const CLogSecrets& secrets) {
    CLogScan scan;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // The error_code form makes a missing or unreadable directory give an empty scan instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Sorting keeps findings in the same file order from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const auto text = ReadFileBytes(file);
        // Unreadable files are skipped and not counted in Files.
        if (text) ScanLogText(file.filename().string(), *text, secrets, scan);
    }
    // Set even when no file was scanned.
    scan.AccountsLookedFor = secrets.Accounts.size();
    return scan;
}

std::string DescribeFindings(const CLogScan& scan, std::size_t limit) {
    std::ostringstream out;
    // std::map orders the kinds alphabetically for the summary line.
    std::map<std::string, std::size_t> byKind;
    for (const auto& f : scan.Findings) ++byKind[f.Kind];
    out << scan.Findings.size() << " finding(s)";
    for (const auto& [kind, count] : byKind) out << "  " << kind << ": " << count;
    out << "\n";
    // limit caps only the detail lines; the totals above still cover all findings.
    for (std::size_t i = 0; i < scan.Findings.size() && i < limit; ++i) {
        const auto& f = scan.Findings[i];
        out << "  " << f.File << ":" << f.Line << ":" << f.Column << "  " << f.Kind << "\n";
    }
    return out.str();
}

std::optional<std::string> ReadFileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ReadLedger(const std::filesystem::path& file, CLedger& ledger, std::string& error) {
    // The ledger is cleared first, so after a failure it holds only rows read before the error.
    ledger = {};
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The handle is owned from here on, even when opening failed, because sqlite3_open_v2 may
    // still allocate a handle that must be closed.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        // Uses the handle's message when a handle exists, and otherwise the generic text for the
        // result code.
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return false;
    }
    const auto column = [](sqlite3_stmt* stmt, int index) {
        const unsigned char* text = sqlite3_column_text(stmt, index);
        return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
    };
    // A prepare or step error stores the message and returns false. The statement is finalized on
    // every path through the unique_ptr.
    const auto query = [&](const char* sql, auto&& row) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db.get());
            return false;
        }
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(s, sqlite3_finalize);
        for (;;) {
            const int step = sqlite3_step(stmt.get());
            if (step == SQLITE_DONE) return true;
            if (step != SQLITE_ROW) {
                error = sqlite3_errmsg(db.get());
                return false;
            }
            row(stmt.get());
        }
    };
    const bool journal = query(
        "SELECT id, account, code, kind, amount, sequence, response_code, ref_no, auth_code, balance_after "
        "FROM journal ORDER BY id",
        [&](sqlite3_stmt* s) {
            CLedgerEntry e;
            e.Id = sqlite3_column_int64(s, 0);
            e.Account = column(s, 1);
            e.Code = column(s, 2);
            e.Kind = column(s, 3);
            e.Amount = sqlite3_column_int64(s, 4);
            e.Sequence = column(s, 5);
            e.ResponseCode = column(s, 6);
            e.RefNo = column(s, 7);
            e.AuthCode = column(s, 8);
            // A NULL balance_after leaves BalanceAfter at its default.
            if (sqlite3_column_type(s, 9) != SQLITE_NULL) e.BalanceAfter = sqlite3_column_int64(s, 9);
            ledger.Journal.push_back(std::move(e));
        });
    if (!journal) return false;
    return query("SELECT account, balance, active FROM cards", [&](sqlite3_stmt* s) {
        // A repeated account replaces the earlier row. Any nonzero active value counts as true.
        ledger.Cards[column(s, 0)] = CLedgerCard{sqlite3_column_int64(s, 1), sqlite3_column_int(s, 2) != 0};
    });
}

}  // namespace vornique::soak
