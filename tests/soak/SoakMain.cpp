// vornique-soak: runs `vornique-client load` against a real vornique-server
// with the simulated host in-process and its faults switched on, and checks
// what a long run must not do: lose or double a reply, disagree with the
// host's ledger, crash, leak threads or descriptors, grow in memory, or write
// card data into the logs. Prints a report; exit status 0 only when every
// check passed.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/CPosClient.h"
#include "journal/CJournalReader.h"
#include "transaction/ResponseDocuments.h"
#include "soak/PosWorker.h"
#include "soak/ServerHarness.h"
#include "soak/SoakSupport.h"
#include "vede/sim/CFaultPlan.h"

using namespace vornique;
using namespace vornique::soak;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct COptions {
    std::string BinDir = VORNIQUE_BIN_DIR;
    std::string Dir;  // empty: a fresh temporary directory
    bool Keep = false;
    bool Long = false;
    int Clients = 20;
    int RequestsPerClient = 100;
    // Leave: lanes that close their connection right after the
    // acknowledgement, as a till switched off once its request is queued.
    std::string Mix = "Sale=46,Balance=10,Issue=5,Reload=8,Return=3,NoNSFSale=8,VoidSale=6,Refused=3,Cancel=4,"
                      "Leave=4,ServerVersion=3";
    std::string Faults = "delay=1,drop=0.002,short=0.002,refuse=0.003,unmatched=0.002,disconnect=0.001,dup=0.002,"
                         "wrongtag=0.002,stall=900/4,ackdelay=1,seed=11";
    std::string Timings = "HostAnswerLimit=300,HostClockResolution=10,DrainMinimum=50,DrainPoll=10,"
                          "OutstandingWait=5000,RetryPause=100";
    std::string Password = "Soak7Pw";
    std::string CardPrefix;
    unsigned Seed = 1;
    int SampleMs = 250;
    double LoadTimeoutSeconds = 30;
    std::string Report;  // also write the report here
    // Sanitizer builds hold freed memory in quarantine: their RSS grows by
    // design, so it is reported there, not judged.
    bool JudgeMemory = true;
};

struct CJournalLine {
    int Client = 0;
    int Seq = 0;
    std::string Kind, Tran, Account, Amount, Outcome, Code, Auth, Ref, Balance;
};

std::string Field(const std::string& value) { return value == "-" ? std::string() : value; }

bool ReadJournal(const std::filesystem::path& file, std::vector<CJournalLine>& lines, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read the journal " + file.string();
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream split(line);
        std::string part;
        while (std::getline(split, part, '\t')) f.push_back(part);
        if (f.size() < 11) {
            error = "journal line with " + std::to_string(f.size()) + " fields";
            return false;
        }
        CJournalLine j;
        j.Client = std::stoi(f[0]);
        j.Seq = std::stoi(f[1]);
        j.Kind = f[2];
        j.Tran = Field(f[3]);
        j.Account = Field(f[4]);
        j.Amount = Field(f[5]);
        j.Outcome = f[6];
        j.Code = Field(f[7]);
        j.Auth = Field(f[8]);
        j.Ref = Field(f[9]);
        j.Balance = Field(f[10]);
        lines.push_back(std::move(j));
    }
    return true;
}

// "12.34" -> 1234; -1 when it is no amount.
std::int64_t Cents(const std::string& text) {
    const auto dot = text.find('.');
    if (text.empty() || dot == std::string::npos || dot + 3 != text.size()) return -1;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c == '.') continue;
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

struct CSample {
    double Seconds;
    CProcCounts Counts;
};

// Samples the server's threads, descriptors and RSS while the load runs.
class CSampler {
public:
    CSampler(pid_t pid, int periodMs) : m_pid(pid), m_period(periodMs) {
        m_start = Clock::now();
        m_thread = std::thread([this] { Loop(); });
    }
    ~CSampler() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<CSample> Samples() {
        std::lock_guard lock(m_mutex);
        return m_samples;
    }

private:
    void Loop() {
        while (!m_stop) {
            const CProcCounts counts = ReadProcCounts(m_pid);
            if (counts.Valid()) {
                std::lock_guard lock(m_mutex);
                m_samples.push_back({std::chrono::duration<double>(Clock::now() - m_start).count(), counts});
            }
            for (int waited = 0; waited < m_period && !m_stop; waited += 10) std::this_thread::sleep_for(10ms);
        }
    }
    pid_t m_pid;
    int m_period;
    Clock::time_point m_start;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<CSample> m_samples;
    std::thread m_thread;
};

class CReport {
public:
    void Line(const std::string& text) { m_text += text + "\n"; }
    void Check(bool ok, const std::string& what, const std::string& detail = {}) {
        if (!ok) ++m_failed;
        Line(std::string(ok ? "  ok    " : "  FAIL  ") + what + (detail.empty() ? "" : ": " + detail));
    }
    int Failed() const { return m_failed; }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
    int m_failed = 0;
};

std::string Fixed(double value, int digits = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The outcomes a request of this kind may end with; a cancel marker of the
// same client may also take the request right after a Cancel.
bool Allowed(const std::string& kind, const std::string& outcome) {
    static const std::set<std::string> hostFates = {"approved",      "declined",  "timeout-1007",
                                                    "sendfail-4003", "short-4001"};
    if (kind == "ServerVersion") return outcome == "success";
    if (kind == "Refused") return outcome == "refused";
    if (kind == "Leave") return outcome == "left-after-ack";
    if (kind == "Cancel") return outcome == "cancelled-1010" || hostFates.count(outcome) != 0;
    // The Issue of a client's own card is tried again after a host fault.
    return hostFates.count(outcome) != 0;
}

// Milliseconds of a "Name=ms" item of a VORNIQUE_TIMINGS text; `fallback` when absent.
long long TimingOf(const std::string& timings, const std::string& name, long long fallback) {
    const std::string key = name + "=";
    std::size_t at = 0;
    while ((at = timings.find(key, at)) != std::string::npos) {
        if (at == 0 || timings[at - 1] == ',') return std::atoll(timings.c_str() + at + key.size());
        at += key.size();
    }
    return fallback;
}

// How many requests the injected faults explain ending 1007 or 4001: each
// dropped, cut short, unmatched, wrong-tagged or disconnected answer ends its
// own request so; a stall holds every answer for its length, so about one
// request per answer limit in it times out, plus the one it began on and the
// ones queued at the host meanwhile, whose answers then come late (twice
// that, for the scheduling of a loaded machine). Dice are judged with a
// margin of four standard deviations and a few requests more.
struct CUnansweredBound {
    double Expected = 0;
    double Bound = 0;
};

CUnansweredBound ExplainedUnanswered(const vede::CFaultPlan& plan, std::size_t hostBound, double seconds,
                                     long long answerLimitMs) {
    const double share = plan.Drop + plan.Short + plan.Unmatched + plan.Disconnect + plan.WrongTag;
    CUnansweredBound b;
    b.Expected = share * static_cast<double>(hostBound);
    double stalls = 0;
    if (plan.StallEvery.count() > 0 && answerLimitMs > 0) {
        const double count = std::floor(seconds / static_cast<double>(plan.StallEvery.count()));
        stalls = count * 2.0 * (static_cast<double>(plan.StallFor.count()) / static_cast<double>(answerLimitMs) + 3.0);
    }
    b.Bound = b.Expected + 4.0 * std::sqrt(std::max(b.Expected, 1.0)) + 5.0 + stalls;
    b.Expected += stalls / 2.0;
    return b;
}

int Run(const COptions& o) {
    CReport report;
    namespace fs = std::filesystem;
    fs::path dir;
    bool madeDir = false;
    if (o.Dir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "vornique-soak-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "vornique-soak: cannot make a temporary directory\n";
            return 2;
        }
        dir = pattern;
        madeDir = true;
    } else {
        dir = fs::absolute(o.Dir);
        fs::create_directories(dir);
    }

    // Set before any thread exists; the server and the load inherit them.
    ::setenv("VORNIQUE_INSTANCE_NAME", ("soak-" + dir.string()).c_str(), 1);
    ::setenv("VORNIQUE_TIMINGS", o.Timings.c_str(), 1);
    ::setenv("VEDE_SIM_FAULTS", o.Faults.c_str(), 1);
    ::unsetenv("VEDE_HOST");
    ::unsetenv("VEDE_LEDGER");

    const std::string record = "1;10;600649;42;5;Y;" + o.Password + ";N;N;4;00;01$02$03$04;";
    std::string error;
    if (!PrepareServerDirectory(o.BinDir, dir, record, {{"01", "Front"}, {"02", "Back"}}, error)) {
        std::cerr << "vornique-soak: " << error << "\n";
        return 2;
    }
    CServerProcess server(o.BinDir, dir);
    if (!server.Start(error)) {
        std::cerr << "vornique-soak: " << error << "\n";
        return 2;
    }
    const pid_t pid = server.Pid();

    // Warm-up: one login and one round trip, so that what the server makes
    // on first use is in the baseline; then the client leaves again.
    {
        client::CPosClient pos;
        client::CReplyDocument reply;
        if (!pos.Open("127.0.0.1", server.Port(), o.Password, 30s) ||
            !Converse(pos, "WARM", ServerVersionItems(), reply, error, 30s)) {
            std::cerr << "vornique-soak: warm-up failed: " << pos.FailureText() << error << "\n";
            return 2;
        }
    }
    const auto settle = [pid](const CProcCounts& limit, std::chrono::seconds bound) {
        const auto end = Clock::now() + bound;
        CProcCounts now = ReadProcCounts(pid);
        while (Clock::now() < end) {
            now = ReadProcCounts(pid);
            if (now.Valid() && now.Threads <= limit.Threads && now.Descriptors <= limit.Descriptors) break;
            std::this_thread::sleep_for(50ms);
        }
        return now;
    };
    // The warm-up client's thread ends about a second after it left.
    CProcCounts baseline = ReadProcCounts(pid);
    {
        CProcCounts floor = baseline;
        floor.Threads -= 1;
        floor.Descriptors -= 1;
        baseline = settle(floor, 5s);
    }
    const auto baselineFds = ListDescriptors(pid);

    // The load.
    const fs::path json = dir / "load.json";
    const fs::path journalFile = dir / "load-journal.tsv";
    std::vector<std::string> args = {"load",
                                     "--port",
                                     std::to_string(server.Port()),
                                     "--password",
                                     o.Password,
                                     "--clients",
                                     std::to_string(o.Clients),
                                     "--requests",
                                     std::to_string(o.RequestsPerClient),
                                     "--mix",
                                     o.Mix,
                                     "--timeout",
                                     Fixed(o.LoadTimeoutSeconds, 0),
                                     "--linger",
                                     "1",
                                     "--seed",
                                     std::to_string(o.Seed),
                                     "--json",
                                     json.string(),
                                     "--journal",
                                     journalFile.string(),
                                     "--no-bar"};
    if (!o.CardPrefix.empty()) {
        args.push_back("--card-prefix");
        args.push_back(o.CardPrefix);
    }
    const auto loadStart = Clock::now();
    int loadStatus = -1;
    std::vector<CSample> samples;
    {
        CSampler sampler(pid, o.SampleMs);
        test::CChildProcess load(o.BinDir + "/vornique-client", args, (dir / "load.err").string());
        // Bounded: a stuck load must not hold the run for ever.
        const auto bound = std::chrono::milliseconds(
            static_cast<long long>((60.0 + o.Clients * o.RequestsPerClient * 0.05 + o.LoadTimeoutSeconds * 4) * 1000));
        (void)load.ReadAll(bound);
        loadStatus = load.Wait(bound);
        sampler.Stop();
        samples = sampler.Samples();
    }
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();

    // With every client gone, the server returns to what it held before.
    const CProcCounts after = settle(baseline, 60s);
    const auto afterFds = ListDescriptors(pid);

    const int serverStatus = server.Stop();
    const std::string serverErr = server.ErrorText();

    // ---------------------------------------------------------------- checks
    report.Line("Soak run in " + dir.string());
    report.Line("  clients " + std::to_string(o.Clients) + ", requests per client " +
                std::to_string(o.RequestsPerClient) + ", mix " + o.Mix);
    report.Line("  VEDE_SIM_FAULTS=" + o.Faults);
    report.Line("  VORNIQUE_TIMINGS=" + o.Timings);
    report.Line("  load ran " + Fixed(loadSeconds) + " s, exit status " + std::to_string(loadStatus));

    std::vector<CJournalLine> journal;
    const bool haveJournal = ReadJournal(journalFile, journal, error);
    report.Check(haveJournal, "journal read", haveJournal ? std::to_string(journal.size()) + " lines" : error);
    report.Check(loadStatus == 0, "load exit status 0 (every request its one final reply, no stray frame)",
                 loadStatus == 0 ? std::string()
                                 : "status " + std::to_string(loadStatus) + "; " +
                                       ReadFileBytes(dir / "load.err").value_or("").substr(0, 400));

    std::map<std::string, std::map<std::string, std::size_t>> byKind;
    std::map<std::string, std::size_t> byOutcome;
    std::size_t measured = 0;
    std::size_t lost = 0;
    std::size_t wrongKind = 0;
    std::string firstWrong;
    std::map<std::pair<int, int>, std::string> kindAt;  // (client, seq) -> kind
    for (const auto& j : journal) kindAt[{j.Client, j.Seq}] = j.Kind;
    for (const auto& j : journal) {
        ++byKind[j.Kind][j.Outcome];
        ++byOutcome[j.Outcome];
        if (j.Kind != "Setup") ++measured;
        if (j.Outcome == "no-final-reply" || j.Outcome == "connection-error" || j.Outcome == "bad-reply") ++lost;
        bool ok = Allowed(j.Kind, j.Outcome);
        if (!ok && j.Outcome == "cancelled-1010") {
            // A cancel marker stays in the table until its client removes it,
            // so it also takes that client's next queued request; requests
            // answered on the spot come in between without meeting it.
            int seq = j.Seq - 1;
            auto before = kindAt.find({j.Client, seq});
            while (before != kindAt.end() && (before->second == "ServerVersion" || before->second == "Refused")) {
                before = kindAt.find({j.Client, --seq});
            }
            ok = before != kindAt.end() && before->second == "Cancel";
        }
        if (!ok) {
            ++wrongKind;
            if (firstWrong.empty()) {
                firstWrong = "client " + std::to_string(j.Client) + " seq " + std::to_string(j.Seq) + " " + j.Kind +
                             " ended " + j.Outcome;
            }
        }
    }
    const std::size_t expected = static_cast<std::size_t>(o.Clients) * static_cast<std::size_t>(o.RequestsPerClient);
    report.Check(measured == expected, "every request in the journal",
                 std::to_string(measured) + " of " + std::to_string(expected));
    report.Check(lost == 0, "lost = 0", std::to_string(lost) + " without their final reply");
    report.Check(wrongKind == 0, "every final reply of the kind its fate calls for",
                 std::to_string(wrongKind) + (firstWrong.empty() ? "" : ", first: " + firstWrong));
    {
        std::string line = "  replies by outcome:";
        for (const auto& [outcome, count] : byOutcome) line += " " + outcome + " " + std::to_string(count) + ",";
        report.Line(line);
        for (const auto& [kind, outcomes] : byKind) {
            std::string k = "    " + kind + ":";
            for (const auto& [outcome, count] : outcomes) k += " " + outcome + " " + std::to_string(count);
            report.Line(k);
        }
    }

    // The ledger against the approved replies.
    CLedger ledger;
    const bool haveLedger = ReadLedger(dir / "vede-ledger.db", ledger, error);
    report.Check(haveLedger, "ledger read", haveLedger ? std::to_string(ledger.Journal.size()) + " journal entries, " +
                                                             std::to_string(ledger.Cards.size()) + " cards"
                                                       : error);
    std::map<std::string, const CLedgerEntry*> byRef;
    for (const auto& e : ledger.Journal) {
        if (e.ResponseCode == "AA" && !e.RefNo.empty()) byRef[e.RefNo] = &e;
    }
    std::size_t approvals = 0, missing = 0, mismatched = 0, twice = 0;
    std::string firstMismatch;
    std::set<std::string> repliedRefs;
    std::map<std::string, std::size_t> unansweredAllowance;  // per account: replies that may hide an applied request
    for (const auto& j : journal) {
        // A lane that left after its acknowledgement never saw its outcome.
        if (j.Outcome == "timeout-1007" || j.Outcome == "short-4001" || j.Outcome == "left-after-ack") {
            ++unansweredAllowance[j.Account];
        }
        if (j.Outcome != "approved") continue;
        ++approvals;
        if (!repliedRefs.insert(j.Ref).second) ++twice;
        const auto it = byRef.find(j.Ref);
        if (it == byRef.end()) {
            ++missing;
            continue;
        }
        const CLedgerEntry& e = *it->second;
        std::string why;
        if (e.Account != j.Account) why = "account";
        if (e.AuthCode != j.Auth) why += " auth code";
        if (!e.BalanceAfter || *e.BalanceAfter != Cents(j.Balance)) why += " balance";
        const bool fixedAmount = j.Tran == "Sale" || j.Tran == "Reload" || j.Tran == "Return" || j.Tran == "Issue" ||
                                 j.Tran == "VoidSale";
        if (fixedAmount && e.Amount != Cents(j.Amount)) why += " amount";
        // No exception for an answer the host sent for another request: a
        // lane told Approved was told its own outcome, or the gateway failed.
        if (!why.empty()) {
            ++mismatched;
            if (firstMismatch.empty()) firstMismatch = "RefNo " + j.Ref + ":" + why;
        }
    }
    report.Check(missing == 0 && mismatched == 0 && twice == 0,
                 "every approved reply is the lane's own ledger entry (card, amount, AuthCode, balance)",
                 std::to_string(approvals) + " approvals, " + std::to_string(missing) + " missing, " +
                     std::to_string(mismatched) + " differing" + (firstMismatch.empty() ? "" : " (" + firstMismatch + ")") +
                     ", " + std::to_string(twice) + " RefNo twice");

    // Approvals of the ledger that no client saw approved: only a request
    // whose answer was lost (1007) or cut short (4001) may hide one.
    std::map<std::string, std::size_t> unseen;
    std::size_t unseenTotal = 0;
    for (const auto& e : ledger.Journal) {
        if (e.ResponseCode == "AA" && repliedRefs.count(e.RefNo) == 0) {
            ++unseen[e.Account];
            ++unseenTotal;
        }
    }
    std::size_t unexplained = 0;
    for (const auto& [account, count] : unseen) {
        const std::size_t allowance = unansweredAllowance[account];
        if (count > allowance) unexplained += count - allowance;
    }
    report.Check(unexplained == 0, "ledger approvals without an approved reply are all explained",
                 std::to_string(unseenTotal) + " such approvals, " + std::to_string(unexplained) +
                     " not covered by a 1007 or 4001 reply of the same card");

    // The transaction journal against the ledger and the replies: every
    // approved reply is a row with its AuthCode, every ledger approval no
    // client saw approved is a row in doubt with its masked card and amount,
    // and no row is lost.
    {
        CJournalReader reader;
        std::string journalError;
        const bool haveRows = reader.Open(dir, journalError);
        const std::vector<CJournalRow> rows = haveRows ? reader.All() : std::vector<CJournalRow>{};
        report.Check(haveRows, "transaction journal read",
                     haveRows ? std::to_string(rows.size()) + " rows" : journalError);

        std::map<std::string, const CJournalRow*> rowByHostRef;
        std::map<std::string, std::vector<const CJournalRow*>> rowsByAuth;
        std::set<std::int64_t> firstAttempts;
        std::map<std::string, std::size_t> doubtByKind;
        std::map<std::string, std::size_t> rowsByOutcome;
        std::size_t writtenLate = 0, resolved = 0, openDoubt = 0;
        for (const auto& r : rows) {
            if (!r.HostRefNo.empty()) rowByHostRef[r.HostRefNo] = &r;
            if (!r.AuthCode.empty()) rowsByAuth[r.AuthCode].push_back(&r);
            if (!r.LateAuthCode.empty()) rowsByAuth[r.LateAuthCode].push_back(&r);
            if (r.FirstAttemptId != 0) firstAttempts.insert(r.FirstAttemptId);
            ++rowsByOutcome[OutcomeText(r.Outcome)];
            if (r.WrittenLate) ++writtenLate;
            if (r.Doubt != DoubtKind::None) ++doubtByKind[DoubtText(r.Doubt)];
            if (!r.ResolvedAt.empty()) ++resolved;
            if (r.IsOpenDoubt()) ++openDoubt;
        }

        std::size_t withoutRow = 0, authDiffers = 0;
        for (const auto& j : journal) {
            if (j.Outcome != "approved") continue;
            const auto it = rowByHostRef.find(j.Ref);
            if (it == rowByHostRef.end()) {
                ++withoutRow;
            } else if (it->second->AuthCode != j.Auth || it->second->Outcome != JournalOutcome::Approved) {
                ++authDiffers;
            }
        }
        report.Check(withoutRow == 0 && authDiffers == 0,
                     "every approved reply is a transaction journal row with its AuthCode",
                     std::to_string(approvals) + " approvals, " + std::to_string(withoutRow) + " without a row, " +
                         std::to_string(authDiffers) + " differing");

        // A ledger approval nobody saw: the row that took its answer (same
        // AuthCode), else a row in doubt, same card and amount, that never got
        // its own answer: none at all, or one the host sent under this row's
        // number for another card (the wrong-tag fault), which the gateway
        // cannot tell from its own.
        std::set<std::pair<std::string, std::string>> approvalsByCard;  // masked account, AuthCode
        for (const auto& e : ledger.Journal) {
            if (e.ResponseCode == "AA") approvalsByCard.emplace(MaskAccount(e.Account), e.AuthCode);
        }
        const auto ownAnswer = [&](const CJournalRow& r, const std::string& auth) {
            return !auth.empty() && approvalsByCard.count({r.Account, auth}) != 0;
        };
        std::map<std::pair<std::string, std::int64_t>, std::size_t> unansweredDoubt;
        for (const auto& r : rows) {
            if (r.Doubt != DoubtKind::None && !ownAnswer(r, r.AuthCode) && !ownAnswer(r, r.LateAuthCode)) {
                ++unansweredDoubt[{r.Account, r.AuthorizeAmount}];
            }
        }
        std::size_t unseenInDoubt = 0, unseenNotInDoubt = 0, unseenDelivered = 0;
        std::string firstNotInDoubt;
        for (const auto& e : ledger.Journal) {
            if (e.ResponseCode != "AA" || repliedRefs.count(e.RefNo) != 0) continue;
            bool inDoubt = false;
            const std::string masked = MaskAccount(e.Account);
            const auto byAuth = rowsByAuth.find(e.AuthCode);
            if (byAuth != rowsByAuth.end()) {
                for (const CJournalRow* r : byAuth->second) {
                    if (r->Account != masked) continue;
                    if (r->Doubt != DoubtKind::None) inDoubt = true;
                    // Its lane was never told: a row that took the approval
                    // (a lane that left after its acknowledgement) must not
                    // claim the reply reached it.
                    if (r->AuthCode == e.AuthCode && r->Outcome == JournalOutcome::Approved &&
                        r->Delivery == JournalDelivery::Delivered) {
                        ++unseenDelivered;
                    }
                }
            }
            if (!inDoubt) {
                const auto slot = unansweredDoubt.find({masked, e.Amount});
                if (slot != unansweredDoubt.end() && slot->second > 0) {
                    --slot->second;
                    inDoubt = true;
                }
            }
            if (inDoubt) {
                ++unseenInDoubt;
            } else {
                ++unseenNotInDoubt;
                if (firstNotInDoubt.empty()) {
                    firstNotInDoubt = masked + " " + std::to_string(e.Amount) + " RefNo " + e.RefNo;
                }
            }
        }
        report.Check(unseenDelivered == 0,
                     "no approval a lane never saw is journaled as delivered to it",
                     std::to_string(unseenDelivered) + " journaled delivered");
        report.Check(unseenNotInDoubt == 0,
                     "every ledger approval no client saw approved is a transaction journal row in doubt",
                     std::to_string(unseenInDoubt + unseenNotInDoubt) + " such approvals, " +
                         std::to_string(unseenNotInDoubt) + " not in doubt" +
                         (firstNotInDoubt.empty() ? "" : " (first: " + firstNotInDoubt + ")"));

        // No row lost: one row per final reply the host side decided and
        // per request whose lane left after its acknowledgement (withdrawn
        // when it had not been sent yet), plus the NoNSFSale first tries that
        // led to a second attempt.
        std::size_t hostReplies = 0, leftAfterAck = 0;
        for (const auto& j : journal) {
            if (j.Outcome == "approved" || j.Outcome == "declined" || j.Outcome == "timeout-1007" ||
                j.Outcome == "sendfail-4003" || j.Outcome == "short-4001" || j.Outcome == "cancelled-1010") {
                ++hostReplies;
            }
            if (j.Outcome == "left-after-ack") ++leftAfterAck;
        }
        const std::size_t withdrawn = rowsByOutcome["withdrawn before sending"];
        const std::size_t finalRows = rows.size() - firstAttempts.size();
        report.Check(finalRows == hostReplies + leftAfterAck && withdrawn <= leftAfterAck,
                     "no transaction journal row lost",
                     std::to_string(finalRows) + " rows besides first tries (" + std::to_string(rows.size()) +
                         " rows, " + std::to_string(firstAttempts.size()) + " first tries, " +
                         std::to_string(withdrawn) + " withdrawn), " + std::to_string(hostReplies) +
                         " replies decided by the host side, " + std::to_string(leftAfterAck) +
                         " requests whose lane left after the acknowledgement");
        std::string line = "  transaction journal rows by outcome:";
        for (const auto& [outcome, count] : rowsByOutcome) line += " " + outcome + " " + std::to_string(count) + ",";
        report.Line(line);
        line = "  in doubt " + std::to_string(openDoubt + resolved) + " (open " + std::to_string(openDoubt) +
               ", resolved " + std::to_string(resolved) + "):";
        for (const auto& [kind, count] : doubtByKind) line += " " + kind + " " + std::to_string(count) + ",";
        report.Line(line);
        report.Line("  rows written late (database busy past the bound): " + std::to_string(writtenLate));
    }

    // The share of 1007 and 4001 replies against what the injected faults
    // explain: a link that keeps sending while the host still holds earlier
    // requests ends nearly every later request 1007 while the host approves
    // it, which no per-card cover can notice.
    {
        vede::CFaultPlan plan;
        std::string why;
        const bool parsed = vede::ParseFaultPlan(o.Faults, plan, why);
        report.Check(parsed, "fault plan read", why);
        static const std::set<std::string> hostOutcomes = {"approved", "declined", "timeout-1007", "sendfail-4003",
                                                           "short-4001"};
        const auto unanswered = [](const std::string& outcome) {
            return outcome == "timeout-1007" || outcome == "short-4001";
        };
        std::size_t hostBound = 0, unansweredCount = 0;
        // Per tenth of the run, by each client's own request order (the
        // clients run side by side at about the same pace).
        std::size_t tenthHost[10] = {}, tenthTimeouts[10] = {};
        for (const auto& j : journal) {
            if (hostOutcomes.count(j.Outcome) == 0) continue;
            ++hostBound;
            if (unanswered(j.Outcome)) ++unansweredCount;
            if (j.Kind == "Setup" || o.RequestsPerClient <= 0) continue;
            const int tenth = std::clamp(j.Seq * 10 / std::max(1, o.RequestsPerClient), 0, 9);
            ++tenthHost[tenth];
            if (j.Outcome == "timeout-1007") ++tenthTimeouts[tenth];
        }
        const long long limitMs = TimingOf(o.Timings, "HostAnswerLimit", 45000);
        const CUnansweredBound bound = ExplainedUnanswered(plan, hostBound, loadSeconds, limitMs);
        report.Check(static_cast<double>(unansweredCount) <= bound.Bound,
                     "1007/4001 replies within what the injected faults explain",
                     std::to_string(unansweredCount) + " of " + std::to_string(hostBound) + " host requests (" +
                         Fixed(hostBound ? 100.0 * static_cast<double>(unansweredCount) / static_cast<double>(hostBound) : 0, 2) +
                         " %); faults explain about " + Fixed(bound.Expected) + ", at most " + Fixed(bound.Bound));
        std::string tenths = "  1007 share per tenth of the run (%):";
        for (int t = 0; t < 10; ++t) {
            const double share = tenthHost[t] ? 100.0 * static_cast<double>(tenthTimeouts[t]) / static_cast<double>(tenthHost[t]) : 0;
            tenths += " " + Fixed(share, 2);
        }
        report.Line(tenths);
    }

    // The balance a card ends with is the one its last approval reported.
    std::size_t balanceChecked = 0, balanceWrong = 0;
    {
        std::map<std::string, const CLedgerEntry*> lastApproval;
        for (const auto& e : ledger.Journal) {
            if (e.ResponseCode == "AA") lastApproval[e.Account] = &e;
        }
        std::map<std::string, const CJournalLine*> replyByRef;
        for (const auto& j : journal) {
            if (j.Outcome == "approved") replyByRef[j.Ref] = &j;
        }
        for (const auto& [account, entry] : lastApproval) {
            const auto reply = replyByRef.find(entry->RefNo);
            const auto card = ledger.Cards.find(account);
            if (reply == replyByRef.end() || card == ledger.Cards.end()) continue;
            ++balanceChecked;
            if (Cents(reply->second->Balance) != card->second.Balance) ++balanceWrong;
        }
    }
    report.Check(balanceWrong == 0, "card balances equal the balance of their last approved reply",
                 std::to_string(balanceChecked) + " cards compared, " + std::to_string(balanceWrong) + " differ");

    // The server's health.
    report.Check(serverStatus == 0, "server ran to a clean stop (no crash)", "exit status " + std::to_string(serverStatus));
    const bool sanitizerQuiet = serverErr.find("Sanitizer") == std::string::npos;
    report.Check(sanitizerQuiet, "no sanitizer report from the server");
    report.Check(after.Threads <= baseline.Threads, "no thread leak",
                 std::to_string(baseline.Threads) + " before, " + std::to_string(after.Threads) + " after");
    report.Check(after.Descriptors <= baseline.Descriptors, "no descriptor leak",
                 std::to_string(baseline.Descriptors) + " before, " + std::to_string(after.Descriptors) + " after");
    if (after.Descriptors > baseline.Descriptors) {
        for (const auto& d : afterFds) {
            if (std::find(baselineFds.begin(), baselineFds.end(), d) == baselineFds.end()) report.Line("      new: " + d);
        }
    }
    int peakThreads = 0, peakFds = 0;
    long peakRss = 0;
    for (const auto& s : samples) {
        peakThreads = std::max(peakThreads, s.Counts.Threads);
        peakFds = std::max(peakFds, s.Counts.Descriptors);
        peakRss = std::max(peakRss, s.Counts.RssKb);
    }
    report.Line("  threads: baseline " + std::to_string(baseline.Threads) + ", peak " + std::to_string(peakThreads) +
                ", after " + std::to_string(after.Threads) + "; descriptors: baseline " +
                std::to_string(baseline.Descriptors) + ", peak " + std::to_string(peakFds) + ", after " +
                std::to_string(after.Descriptors));
    // Memory is flat when the second half of the run needs no more than the
    // first half did, give or take allocator noise.
    if (samples.size() >= 8) {
        const std::size_t half = samples.size() / 2;
        long firstMax = 0, secondMax = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            (i < half ? firstMax : secondMax) = std::max(i < half ? firstMax : secondMax, samples[i].Counts.RssKb);
        }
        const long growth = secondMax - firstMax;
        const long allowance = std::max<long>(16 * 1024, firstMax / 10);
        const auto judge = [&](bool ok, const std::string& what, const std::string& detail) {
            if (o.JudgeMemory) {
                report.Check(ok, what, detail);
            } else {
                report.Line("  (not judged in a sanitizer build) " + what + ": " + detail);
            }
        };
        judge(growth <= allowance, "memory flat (RSS of the second half within the first half's + max(16 MB, 10%))",
                     "first half max " + std::to_string(firstMax) + " kB, second half max " +
                         std::to_string(secondMax) + " kB");
        std::string curve = "  RSS kB over the run:";
        const std::size_t step = std::max<std::size_t>(1, samples.size() / 10);
        for (std::size_t i = 0; i < samples.size(); i += step) {
            curve += " " + Fixed(samples[i].Seconds, 0) + "s:" + std::to_string(samples[i].Counts.RssKb);
        }
        report.Line(curve);
    } else {
        report.Line("  RSS: too few samples for a trend (" + std::to_string(samples.size()) + "), peak " +
                    std::to_string(peakRss) + " kB");
    }
    report.Line("  RSS kB: baseline " + std::to_string(baseline.RssKb) + ", peak " + std::to_string(peakRss) +
                ", after the clients left " + std::to_string(after.RssKb));

    // Card data in the logs.
    CLogSecrets secrets;
    for (const auto& j : journal) {
        if (!j.Account.empty()) secrets.Accounts.insert(j.Account);
    }
    for (const auto& e : ledger.Journal) secrets.Accounts.insert(e.Account);
    secrets.Passwords = {o.Password};
    CLogScan scan = ScanLogDirectory(dir / "VELTRAX_LOGS", secrets);
    // The transaction journal's raw bytes too, with whatever SQLite keeps beside them.
    std::size_t journalFiles = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto bytes = ReadFileBytes(dir / (std::string(JournalFileName) + suffix));
        if (!bytes) continue;
        ++journalFiles;
        ScanLogText(std::string(JournalFileName) + suffix, *bytes, secrets, scan);
    }
    report.Check(journalFiles > 0, "the transaction journal's files scanned for card data",
                 std::to_string(journalFiles) + " file(s)");
    report.Check(scan.Files > 0 && scan.RequestLines > 0 && scan.Clean(), "no card data in the logs",
                 std::to_string(scan.Files) + " files, " + std::to_string(scan.Lines) + " lines, " +
                     std::to_string(scan.RequestLines) + " request lines, " + std::to_string(secrets.Accounts.size()) +
                     " accounts looked for; " + DescribeFindings(scan));

    report.Line(report.Failed() == 0 ? "SOAK PASSED" : "SOAK FAILED: " + std::to_string(report.Failed()) + " check(s)");
    std::cout << report.Text() << std::flush;
    if (!o.Report.empty()) std::ofstream(o.Report) << report.Text();

    // Raw material for the report's figures.
    if (fs::exists(json)) std::cout << "load summary: " << json.string() << "\n";
    if (report.Failed() == 0 && madeDir && !o.Keep) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    } else {
        std::cout << "kept: " << dir.string() << "\n";
    }
    return report.Failed() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    COptions o;
    CLI::App app{"Soak run of vornique-server under vornique-client load, with host faults; checks replies, ledger, "
                 "threads, descriptors, memory and the logs."};
    app.add_option("--bin", o.BinDir, "directory of the programs of this build")->capture_default_str();
    app.add_option("--dir", o.Dir, "working directory of the server (default: a new temporary one)");
    app.add_flag("--keep", o.Keep, "keep the working directory also when every check passed");
    app.add_flag("--long", o.Long, "the long run: 200 clients, 500 requests each (100 000 requests)");
    app.add_option("-c,--clients", o.Clients, "concurrent clients")->capture_default_str();
    app.add_option("-n,--requests", o.RequestsPerClient, "requests per client")->capture_default_str();
    app.add_option("--mix", o.Mix, "request mix of the load")->capture_default_str();
    app.add_option("--faults", o.Faults, "VEDE_SIM_FAULTS of the simulated host")->capture_default_str();
    app.add_option("--timings", o.Timings, "VORNIQUE_TIMINGS of the server")->capture_default_str();
    app.add_option("--card-prefix", o.CardPrefix, "six digits of the run's card numbers");
    app.add_option("--seed", o.Seed, "seed of the load's mix")->capture_default_str();
    app.add_option("--sample-ms", o.SampleMs, "period of the /proc samples")->capture_default_str();
    app.add_option("--report", o.Report, "write the report to this file too");
    app.add_flag("!--no-memory-check", o.JudgeMemory, "report the RSS trend without judging it (sanitizer builds)");
    CLI11_PARSE(app, argc, argv);
    if (o.Long) {
        o.Clients = 200;
        o.RequestsPerClient = 500;
        o.SampleMs = std::max(o.SampleMs, 1000);
    }
    return Run(o);
}
