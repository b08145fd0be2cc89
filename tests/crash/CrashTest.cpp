// The server killed with SIGKILL (no chance to clean up) in the middle of a
// load, and during its very first start: what it keeps on disk stays intact,
// the next start is clean, and clients reconnect and are served.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ServerLogs.h"
#include "TestEnv.h"
#include "client/CPosClient.h"
#include "soak/PosWorker.h"
#include "soak/ServerHarness.h"
#include "soak/SoakSupport.h"

namespace vornique::test {
namespace {

using namespace std::chrono_literals;
using soak::CServerProcess;

const std::string BinDir = VORNIQUE_BIN_DIR;
const std::string Password = "Crash5pw";
const std::string Record = "1;10;600649;42;5;Y;" + Password + ";N;N;4;00;01$02$03$04;";

std::map<std::string, std::string> ReadTree(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        files[entry.path().filename().string()] = soak::ReadFileBytes(entry.path()).value_or("<unreadable>");
    }
    return files;
}

class Crash : public InTempDir {
protected:
    void SetUp() override {
        // Set while this test has no other thread; the servers inherit it.
        ::setenv("VORNIQUE_INSTANCE_NAME", ("crash-" + Dir()).c_str(), 1);
        ::setenv("VORNIQUE_TIMINGS",
                 "HostAnswerLimit=2000,HostClockResolution=10,DrainMinimum=50,DrainPoll=10,RetryPause=100,"
                 "OutstandingWait=2000",
                 1);
        // A little host delay keeps requests in flight when the kill comes.
        ::setenv("VEDE_SIM_FAULTS", "delay=3", 1);
        ::unsetenv("VEDE_HOST");
        ::unsetenv("VEDE_LEDGER");
    }

    std::string Dir() const { return dir.Path().string(); }

    // The public key field of a fresh greeting.
    std::string GreetingKey(int port) {
        client::CPosClient pos;
        client::CGreeting greeting;
        if (!pos.Connect("127.0.0.1", port, 30s) || !pos.ReadGreeting(greeting, 30s)) return "<no greeting>";
        return greeting.PublicKeyField;
    }
};

// Point-of-sale clients that keep working through a crash: each one
// reconnects after a broken connection and counts the final replies it got
// in the current phase.
class CWorkers {
public:
    CWorkers(int count, std::vector<std::string> accounts) : m_accounts(std::move(accounts)), m_finals(count) {
        for (auto& f : m_finals) f = 0;
        for (int i = 0; i < count; ++i) m_threads.emplace_back([this, i] { Loop(i); });
    }
    ~CWorkers() { Stop(); }

    void SetPort(int port) { m_port = port; }
    // Counts start again from zero.
    void NextPhase() {
        for (auto& f : m_finals) f = 0;
    }
    int Least() const {
        int least = 1 << 30;
        for (const auto& f : m_finals) least = std::min(least, f.load());
        return least;
    }
    int Total() const {
        int total = 0;
        for (const auto& f : m_finals) total += f.load();
        return total;
    }
    void Stop() {
        m_stop = true;
        for (auto& t : m_threads) {
            if (t.joinable()) t.join();
        }
    }
    // RefNo and AuthCode of every approval seen.
    std::vector<std::pair<std::string, std::string>> Approvals() {
        std::lock_guard lock(m_mutex);
        return m_approvals;
    }

private:
    void Loop(int index) {
        const std::string& account = m_accounts[static_cast<std::size_t>(index) % m_accounts.size()];
        int n = 0;
        while (!m_stop) {
            client::CPosClient pos;
            if (!pos.Open("127.0.0.1", m_port.load(), Password, 5s)) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            while (!m_stop) {
                ++n;
                const char* code = n % 3 == 0 ? "Reload" : (n % 3 == 1 ? "Sale" : "Balance");
                const std::string amount = n % 3 == 2 ? "" : "1.00";
                client::CReplyDocument reply;
                std::string error;
                if (!soak::Converse(pos, "W" + std::to_string(index), soak::TransactionItems(code, account, amount,
                                                                                             std::to_string(n)),
                                    reply, error, 20s)) {
                    break;  // the server went away: connect again
                }
                if (reply.CmdStatus == "Approved") {
                    std::lock_guard lock(m_mutex);
                    m_approvals.emplace_back(reply.Tran("RefNo"), reply.Tran("AuthCode"));
                }
                ++m_finals[static_cast<std::size_t>(index)];
            }
        }
    }

    std::vector<std::string> m_accounts;
    std::vector<std::atomic<int>> m_finals;
    std::atomic<int> m_port{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_approvals;
    std::vector<std::thread> m_threads;
};

TEST_F(Crash, KilledUnderLoadKeepsItsFilesAndServesAgainAfterRestart) {
    std::string error;
    ASSERT_TRUE(soak::PrepareServerDirectory(BinDir, dir.Path(), Record, {{"01", "Front"}, {"02", "Back"}}, error))
        << error;
    CServerProcess server(BinDir, dir.Path());
    ASSERT_TRUE(server.Start(error, "server1.err")) << error;

    // Cards to work on.
    const std::vector<std::string> accounts = {"6011000000100001", "6011000000100002", "6011000000100003",
                                               "6011000000100004"};
    {
        client::CPosClient pos;
        ASSERT_TRUE(pos.Open("127.0.0.1", server.Port(), Password, 30s)) << pos.FailureText();
        for (const auto& account : accounts) {
            client::CReplyDocument reply;
            ASSERT_TRUE(soak::Converse(pos, "I", soak::TransactionItems("Issue", account, "900.00", "1"), reply, error,
                                       30s))
                << error;
            ASSERT_EQ(reply.CmdStatus, "Approved") << reply.TextResponse;
        }
    }

    const auto paramsBefore = soak::ReadFileBytes(dir.Path() / "MerchantParams.dat");
    const auto lanesBefore = soak::ReadFileBytes(dir.Path() / "LanesInfo.dat");
    const auto keysBefore = ReadTree(dir.Path() / "KeyStore");
    ASSERT_TRUE(paramsBefore && lanesBefore);
    ASSERT_EQ(keysBefore.size(), 1u);
    const std::string keyBefore = GreetingKey(server.Port());
    ASSERT_GT(keyBefore.size(), 100u);

    CWorkers workers(6, accounts);
    workers.SetPort(server.Port());
    ASSERT_TRUE(WaitFor([&] { return workers.Total() >= 60; }, 120s)) << "the load did not get going";

    const pid_t firstPid = server.Pid();
    EXPECT_EQ(server.Kill(), 128 + SIGKILL);

    // What is on disk right after the kill.
    EXPECT_EQ(soak::ReadFileBytes(dir.Path() / "MerchantParams.dat"), paramsBefore);
    EXPECT_EQ(soak::ReadFileBytes(dir.Path() / "LanesInfo.dat"), lanesBefore);
    EXPECT_EQ(ReadTree(dir.Path() / "KeyStore"), keysBefore) << "key container changed or a temporary file stayed";

    // The next start: the guard died with the process, the key is reused.
    workers.NextPhase();
    ASSERT_TRUE(server.Start(error, "server2.err")) << error;
    EXPECT_NE(server.Pid(), firstPid);
    workers.SetPort(server.Port());
    EXPECT_EQ(GreetingKey(server.Port()), keyBefore);

    // Every client is back and served.
    EXPECT_TRUE(WaitFor([&] { return workers.Least() >= 3; }, 120s))
        << "least served client after the restart: " << workers.Least();
    workers.Stop();
    EXPECT_EQ(server.Stop(), 0) << server.ErrorText();

    EXPECT_EQ(soak::ReadFileBytes(dir.Path() / "MerchantParams.dat"), paramsBefore);
    EXPECT_EQ(soak::ReadFileBytes(dir.Path() / "LanesInfo.dat"), lanesBefore);
    EXPECT_EQ(ReadTree(dir.Path() / "KeyStore"), keysBefore);

    const std::string log = ReadDailyLogs(dir.Path());
    EXPECT_EQ(Count(log, "Server Startup RU 5.02"), 2u);
    EXPECT_EQ(Count(log, "Interfaces initialized successfully."), 2u);
    EXPECT_EQ(Count(log, "Success on Trying CryptGenKey('GB')"), 1u) << "the key was made anew";
    EXPECT_EQ(Count(log, "Server Shutdown . . ."), 1u);

    // A kill in the middle of writing leaves no card data in the logs either.
    soak::CLogSecrets secrets;
    secrets.Accounts.insert(accounts.begin(), accounts.end());
    secrets.Passwords = {Password};
    const soak::CLogScan scan = soak::ScanLogDirectory(dir.Path() / "VELTRAX_LOGS", secrets);
    EXPECT_GT(scan.RequestLines, 60u);
    EXPECT_TRUE(scan.Clean()) << soak::DescribeFindings(scan);

    // The ledger survived the kill of the process that held it open, and
    // every approval a client saw is in it.
    soak::CLedger ledger;
    ASSERT_TRUE(soak::ReadLedger(dir.Path() / "vede-ledger.db", ledger, error)) << error;
    std::map<std::string, std::string> authByRef;
    for (const auto& e : ledger.Journal) {
        if (e.ResponseCode == "AA") authByRef[e.RefNo] = e.AuthCode;
    }
    const auto approvals = workers.Approvals();
    EXPECT_GT(approvals.size(), 0u);
    for (const auto& [ref, auth] : approvals) {
        const auto it = authByRef.find(ref);
        ASSERT_NE(it, authByRef.end()) << "approved reply RefNo " << ref << " is not in the ledger";
        EXPECT_EQ(it->second, auth);
    }
}

TEST_F(Crash, KilledDuringItsFirstStartLeavesNoBrokenKeyContainer) {
    std::string error;
    ASSERT_TRUE(soak::PrepareServerDirectory(BinDir, dir.Path(), Record, {{"01", "Front"}}, error)) << error;
    const auto paramsBefore = soak::ReadFileBytes(dir.Path() / "MerchantParams.dat");

    // Kills at growing points of the start: before, during and after the key is made.
    for (int delayMs : {0, 2, 5, 10, 20, 40, 80, 160}) {
        CServerProcess early(BinDir, dir.Path());
        early.Spawn("early.err");
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        early.Kill();
    }

    CServerProcess server(BinDir, dir.Path());
    ASSERT_TRUE(server.Start(error, "server.err")) << error;
    const std::string key = GreetingKey(server.Port());
    ASSERT_GT(key.size(), 100u);
    {
        client::CPosClient pos;
        ASSERT_TRUE(pos.Open("127.0.0.1", server.Port(), Password, 30s)) << pos.FailureText();
        client::CReplyDocument reply;
        ASSERT_TRUE(soak::Converse(pos, "V", soak::ServerVersionItems(), reply, error, 30s)) << error;
        EXPECT_EQ(reply.ReturnCodeValue(), 500000);
    }
    EXPECT_EQ(server.Stop(), 0) << server.ErrorText();
    EXPECT_EQ(soak::ReadFileBytes(dir.Path() / "MerchantParams.dat"), paramsBefore);
    const auto keys = ReadTree(dir.Path() / "KeyStore");
    EXPECT_EQ(keys.size(), 1u) << "temporary key files left behind";

    // The key that was finally kept is the one the next start uses.
    ASSERT_TRUE(server.Start(error, "server-again.err")) << error;
    EXPECT_EQ(GreetingKey(server.Port()), key);
    EXPECT_EQ(server.Stop(), 0) << server.ErrorText();
}

}  // namespace
}  // namespace vornique::test
