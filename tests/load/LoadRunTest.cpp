// vornique-client load against a real vornique-server: the counts of the
// summary, the JSON file and the journal must add up, and the balances the
// host reports must follow from the journal's own lines.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "config/CMerchantParamStore.h"
#include "e2e-server/ChildProcess.h"

namespace vornique::test {
namespace {

using namespace std::chrono_literals;

// Directory of the built binaries, taken from a compile-time macro; StartServer and Load start
// vornique-server and vornique-client from it.
const std::string BinDir = VORNIQUE_BIN_DIR;

// A number of the JSON summary, by its key (each key is unique in the file
// except inside "by_kind", which comes after the keys read here).
long long JsonNumber(const std::string& json, const std::string& key) {
    // The key is searched with its opening quote, so "requests" cannot match inside
    // "setup_requests". The value begins key.size() + 4 characters on, past two quotes, the colon
    // and the space: for "requests" that is 12. atoll stops at the first non-digit, so "120,"
    // gives 120. A missing key gives -1, which the callers' checks against counts of 0 or more
    // catch.
    const auto at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return -1;
    return std::atoll(json.c_str() + at + key.size() + 4);
}

// A file that cannot be opened gives an empty string, and JsonNumber then returns -1 for every
// key.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// getline keeps empty fields between two tabs but drops a trailing empty one, so "a\t\tb" gives
// three fields and "a\t" gives one.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

// Cents of "123.45".
long long Cents(const std::string& amount) {
    // At most two digits after the dot are read as cents: "123.45" gives 12345, and "7" with no
    // dot gives 700.
    const auto dot = amount.find('.');
    if (dot == std::string::npos) return std::atoll(amount.c_str()) * 100;
    return std::atoll(amount.substr(0, dot).c_str()) * 100 + std::atoll(amount.substr(dot + 1, 2).c_str());
}

// The first eleven journal columns, in file order; ack_ms and final_ms are read but not kept.
struct CJournalLine {
    int Client = 0;
    int Seq = 0;
    std::string Kind, Tran, Account, Amount, Outcome, Code, Auth, Ref, Balance;
};

// Lines starting with '#' set header, and the last such line wins. Every other line must split
// into exactly 13 fields; a line that does not fails the test and is skipped, so the f[0]..f[10]
// reads below stay within the vector.
std::vector<CJournalLine> ReadJournal(const std::string& path, std::string& header) {
    std::vector<CJournalLine> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) {
            header = line;
            continue;
        }
        const auto f = SplitTabs(line);
        EXPECT_EQ(f.size(), 13u) << line;
        if (f.size() != 13) continue;
        lines.push_back({std::atoi(f[0].c_str()), std::atoi(f[1].c_str()), f[2], f[3], f[4], f[5], f[6], f[7], f[8],
                         f[9], f[10]});
    }
    return lines;
}

class LoadRun : public InTempDir {
protected:
    // Runs before each test body, so a test that sets VEDE_SIM_FAULTS or VORNIQUE_TIMINGS
    // afterwards overrides these values before StartServer hands the environment to the child. The
    // VEDE_ variables are cleared so nothing from the outer shell reaches the server.
    void SetUp() override {
        ::setenv("VORNIQUE_INSTANCE_NAME", Dir().c_str(), 1);
        ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=50,DrainPoll=10,RetryPause=100", 1);
        ::unsetenv("VEDE_HOST");
        ::unsetenv("VEDE_SIM_FAULTS");
        ::unsetenv("VEDE_LEDGER");
        // Stores an assigned BIN and terminal id in the instance directory before any server is
        // started; a failed store ends SetUp.
        CMerchantParamStore store(Dir());
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "4242"));
        ASSERT_TRUE(store.SetParams(set));
    }

    void TearDown() override {
        // UnreachableServerFailsTheRun never starts a server, so server stays null there. A
        // started server must exit with status 0 within 120 s of SIGTERM.
        if (server) {
            server->Signal(SIGTERM);
            EXPECT_EQ(server->Wait(120s), 0) << server->ErrorText();
        }
    }

    std::string Dir() const { return dir.Path().string(); }
    std::string File(const std::string& name) const { return (dir.Path() / name).string(); }

    void StartServer() {
        // Port 0 leaves the choice of port to the server. Its first stdout line, awaited for up to
        // 60 s, must be "Listening on port N", and N becomes the port that Load passes to the
        // client.
        server = std::make_unique<CChildProcess>(BinDir + "/vornique-server",
                                                 std::vector<std::string>{"-C", Dir(), "--port", "0"},
                                                 File("server.err"));
        ASSERT_TRUE(server->Started());
        std::string line;
        ASSERT_TRUE(server->ReadLine(line, 60s)) << server->ErrorText();
        const std::string prefix = "Listening on port ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        port = std::stoi(line.substr(prefix.size()));
    }

    struct CRun {
        // Stays -1 unless Wait fills it.
        int Status = -1;
        std::string Out, Err, Json;
    };

    CRun Load(std::vector<std::string> args) {
        // Every run writes its JSON summary to the same load.json, which is read back only after
        // the client has exited; --no-bar is passed on every run.
        args.insert(args.begin(), {"load", "--port", std::to_string(port), "--json", File("load.json"), "--no-bar"});
        CChildProcess client(BinDir + "/vornique-client", args, File("client.err"));
        CRun run;
        run.Out = client.ReadAll(240s);
        run.Status = client.Wait(240s);
        run.Err = client.ErrorText();
        run.Json = ReadFile(File("load.json"));
        return run;
    }

    std::unique_ptr<CChildProcess> server;
    // Set by StartServer, or directly by a test that needs a port with nothing listening on it.
    int port = 0;
};

TEST_F(LoadRun, MixedRunAddsUpAndBalancesFollowTheJournal) {
    StartServer();
    constexpr int Clients = 4;
    // 4 clients times 30 requests gives 120 measured requests, and each client also sends one
    // Setup request that is not counted among them.
    constexpr int PerClient = 30;
    // window_start_ns and window_end_ns are compared with these readings, so the check holds only
    // if the client stamps them from the same steady_clock origin.
    const auto monotonicNs = [] {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
    };
    const long long before = monotonicNs();
    // The weights of the mix add up to 18. Cancel, Refused and ServerVersion are in it, and the
    // balance walk below has to skip them.
    const CRun run = Load({"--clients", std::to_string(Clients), "--requests", std::to_string(PerClient), "--mix",
                           "Sale=6,Balance=2,Issue=1,Reload=2,Return=1,NoNSFSale=1,VoidSale=2,Refused=1,Cancel=1,"
                           "ServerVersion=1",
                           "--seed", "7", "--journal", File("journal.tsv"), "--linger", "0.2"});
    ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
    EXPECT_NE(run.Out.find("final replies/s"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("acknowledgement"), std::string::npos) << run.Out;
    EXPECT_NE(run.Err.find("progress: 100%"), std::string::npos) << run.Err;
    const long long after = monotonicNs();

    // The JSON summary.
    const std::string& json = run.Json;
    // The measured phase on the machine's monotonic clock, inside the run as this process saw it
    // (benchmarks line the host side's times up with it).
    EXPECT_LE(before, JsonNumber(json, "window_start_ns")) << json;
    EXPECT_LE(JsonNumber(json, "window_start_ns"), JsonNumber(json, "window_end_ns")) << json;
    EXPECT_LE(JsonNumber(json, "window_end_ns"), after) << json;
    EXPECT_EQ(JsonNumber(json, "clients_logged_in"), Clients) << json;
    EXPECT_EQ(JsonNumber(json, "requests"), Clients * PerClient) << json;
    EXPECT_EQ(JsonNumber(json, "final_replies"), Clients * PerClient) << json;
    // One Setup per client; these are why the journal has PerClient + 1 lines for each client.
    EXPECT_EQ(JsonNumber(json, "setup_requests"), Clients);
    EXPECT_EQ(JsonNumber(json, "setup_failures"), 0);
    EXPECT_EQ(JsonNumber(json, "connect_failures"), 0);
    EXPECT_EQ(JsonNumber(json, "stray_frames"), 0);
    EXPECT_NE(json.find("\"failed\": false"), std::string::npos) << json;
    // The thirteen outcome names must account for all 120 requests between them, so a request
    // counted under any other name makes the sum check fail.
    const std::vector<std::string> outcomes = {"approved", "declined", "success", "refused",
                                               "timeout-1007", "cancelled-1010", "sendfail-4003", "short-4001",
                                               "error", "connection-error", "no-final-reply", "bad-reply",
                                               "left-after-ack"};
    std::map<std::string, long long> fromJson;
    long long sum = 0;
    // Searching from the "outcomes" object onward keeps an earlier key with the same name from
    // matching. If the object were absent, find would return npos and substr would throw
    // std::out_of_range.
    const std::string outcomeObject = json.substr(json.find("\"outcomes\": "));
    for (const auto& name : outcomes) {
        fromJson[name] = JsonNumber(outcomeObject, name);
        ASSERT_GE(fromJson[name], 0) << name;
        sum += fromJson[name];
    }
    EXPECT_EQ(sum, Clients * PerClient);
    EXPECT_EQ(fromJson["connection-error"] + fromJson["no-final-reply"] + fromJson["bad-reply"], 0);
    EXPECT_EQ(fromJson["declined"], 0);  // every card holds far more than the run moves

    // The journal: every request once, in each client's sending order.
    std::string header;
    const std::vector<CJournalLine> journal = ReadJournal(File("journal.tsv"), header);
    EXPECT_EQ(header,
              "# client\tseq\tkind\ttran\taccount\tamount\toutcome\tcode\tauth\tref\tbalance\tack_ms\tfinal_ms");
    // 4 * (30 + 1) = 124 lines: the measured requests plus one Setup per client.
    ASSERT_EQ(journal.size(), static_cast<std::size_t>(Clients * (PerClient + 1)));
    std::set<std::pair<int, int>> seen;
    std::map<std::string, long long> fromJournal;
    std::map<int, std::vector<CJournalLine>> byClient;
    for (const auto& line : journal) {
        EXPECT_TRUE(seen.insert({line.Client, line.Seq}).second) << line.Client << " " << line.Seq;
        // Setup lines are left out because the JSON outcome counts cover only the 120 measured
        // requests.
        if (line.Kind != "Setup") ++fromJournal[line.Outcome];
        byClient[line.Client].push_back(line);
    }
    for (const auto& name : outcomes) EXPECT_EQ(fromJournal[name], fromJson[name]) << name;

    for (auto& [client, lines] : byClient) {
        // Sorted by Seq so the balance walk follows the order in which the client sent its
        // requests, whatever the order of the lines in the file.
        std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.Seq < b.Seq; });
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(PerClient + 1));
        ASSERT_EQ(lines[0].Kind, "Setup");
        ASSERT_EQ(lines[0].Outcome, "approved");
        const std::string card = lines[0].Account;
        // The Setup line names the card and its opening amount; from here on, balance is tracked
        // in cents.
        long long balance = Cents(lines[0].Amount);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto& l = lines[i];
            // Seq must run 1..30 with no gaps after the Setup at 0.
            EXPECT_EQ(l.Seq, static_cast<int>(i));
            // Refused, ServerVersion and cancelled requests move no money, so they skip the
            // balance check.
            if (l.Kind == "Refused") {
                EXPECT_EQ(l.Outcome, "refused");
                EXPECT_EQ(l.Code, "100204");
                continue;
            }
            if (l.Kind == "ServerVersion") {
                EXPECT_EQ(l.Outcome, "success");
                EXPECT_EQ(l.Code, "500000");
                continue;
            }
            if (l.Outcome == "cancelled-1010") {
                EXPECT_EQ(l.Code, "001010");
                continue;
            }
            ASSERT_EQ(l.Outcome, "approved") << client << " " << l.Seq << " " << l.Kind;
            EXPECT_EQ(l.Auth.size(), 6u);
            EXPECT_EQ(l.Ref.size(), 8u);
            if (l.Kind == "Issue") {
                // An Issue creates a different card whose balance is its own amount, so it leaves
                // the tracked balance alone.
                EXPECT_NE(l.Account, card);
                EXPECT_EQ(l.Balance, l.Amount);
                continue;
            }
            EXPECT_EQ(l.Account, card);
            // "-" (no amount) counts as 0, so the reported balance must stay unchanged. Example:
            // Setup 100.00 gives 10000, and a Sale of 12.34 then expects a Balance column of 87.66
            // (8766).
            const long long amount = l.Amount == "-" ? 0 : Cents(l.Amount);
            if (l.Tran == "Sale" || l.Tran == "NoNSFSale") balance -= amount;
            if (l.Tran == "Reload" || l.Tran == "Return" || l.Tran == "VoidSale") balance += amount;
            EXPECT_EQ(Cents(l.Balance), balance) << client << " " << l.Seq << " " << l.Kind;
        }
    }
}

// A lane of the Leave kind closes its connection right after the
// acknowledgement and logs in again: its request has no final reply by
// design, and the run goes on on the new connection.
TEST_F(LoadRun, LeavingLanesLogInAgainAndGoOn) {
    // 2 clients with 16 requests each, plus one Setup each, gives 2 * 17 journal lines.
    StartServer();
    const CRun run = Load({"--clients", "2", "--requests", "16", "--mix", "Sale=1,Leave=1", "--seed", "3",
                           "--journal", File("journal.tsv"), "--linger", "0.2"});
    ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
    std::string header;
    const std::vector<CJournalLine> journal = ReadJournal(File("journal.tsv"), header);
    ASSERT_EQ(journal.size(), 2u * 17u);
    long long left = 0;
    for (const auto& line : journal) {
        if (line.Kind == "Leave") {
            ++left;
            EXPECT_EQ(line.Outcome, "left-after-ack") << line.Client << " " << line.Seq;
            EXPECT_EQ(line.Code, "-");
        } else {
            EXPECT_EQ(line.Outcome, "approved") << line.Client << " " << line.Seq << " " << line.Kind;
        }
    }
    EXPECT_GT(left, 0);
    // Each Leave closes its connection and logs in again, so reconnects must equal the number of
    // Leave lines.
    EXPECT_EQ(JsonNumber(run.Json, "reconnects"), left) << run.Json;
    EXPECT_EQ(JsonNumber(run.Json, "connect_failures"), 0) << run.Json;
}

TEST_F(LoadRun, HostTimeOutsAreFinalRepliesOfTheirOwnKind) {
    // The host takes every request and never answers; the gateway gives up
    // after a short answer limit and replies 1007.
    ::setenv("VEDE_SIM_FAULTS", "drop=1", 1);
    ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=50,DrainPoll=10,RetryPause=100,HostAnswerLimit=100,HostClockResolution=10", 1);
    StartServer();
    // --no-setup leaves out the Setup requests, so the 2 * 2 = 4 requests are the only journal
    // lines.
    const CRun run = Load({"--clients", "2", "--requests", "2", "--no-setup", "--mix", "Balance=1", "--journal",
                           File("journal.tsv")});
    EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
    const std::string outcomes = run.Json.substr(run.Json.find("\"outcomes\": "));
    EXPECT_EQ(JsonNumber(outcomes, "timeout-1007"), 4) << run.Json;
    EXPECT_EQ(JsonNumber(run.Json, "final_replies"), 4) << run.Json;
    std::string header;
    const auto journal = ReadJournal(File("journal.tsv"), header);
    ASSERT_EQ(journal.size(), 4u);
    for (const auto& line : journal) {
        EXPECT_EQ(line.Outcome, "timeout-1007");
        EXPECT_EQ(line.Code, "001007");
    }
}

TEST_F(LoadRun, MissingFinalReplyFailsTheRun) {
    // Nothing answers within the client's wait: the host drops the request
    // and the gateway's answer limit is far away.
    ::setenv("VEDE_SIM_FAULTS", "drop=1", 1);
    StartServer();
    // HostAnswerLimit is not set here, so the client's 1-second --timeout is reached first and the
    // request is counted as no-final-reply.
    const CRun run = Load({"--clients", "1", "--requests", "1", "--no-setup", "--mix", "Balance=1", "--timeout", "1",
                           "--journal", File("journal.tsv")});
    // Status 2 is the failed-run exit code, in this test and in UnreachableServerFailsTheRun.
    EXPECT_EQ(run.Status, 2) << run.Out << run.Err;
    EXPECT_NE(run.Out.find("FAILED"), std::string::npos) << run.Out;
    EXPECT_NE(run.Json.find("\"failed\": true"), std::string::npos) << run.Json;
    const std::string outcomes = run.Json.substr(run.Json.find("\"outcomes\": "));
    EXPECT_EQ(JsonNumber(outcomes, "no-final-reply"), 1) << run.Json;
    std::string header;
    const auto journal = ReadJournal(File("journal.tsv"), header);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].Outcome, "no-final-reply");
}

TEST_F(LoadRun, UnreachableServerFailsTheRun) {
    // A port that was free a moment ago: nothing listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    ::close(probe);

    const CRun run = Load({"--clients", "3", "--requests", "5", "--timeout", "5"});
    EXPECT_EQ(run.Status, 2) << run.Out << run.Err;
    // Each of the 3 clients fails to connect once, so nothing logs in and no request is sent.
    EXPECT_EQ(JsonNumber(run.Json, "connect_failures"), 3) << run.Json;
    EXPECT_EQ(JsonNumber(run.Json, "clients_logged_in"), 0) << run.Json;
    EXPECT_EQ(JsonNumber(run.Json, "requests"), 0) << run.Json;
}

}  // namespace
}  // namespace vornique::test
