// End-to-end Sale through the whole gateway in one process: the client
// listener on a loopback port, the host link and the stand-in host library
// with its simulated host and ledger in a temporary directory. Each run is
// done with the wake-ups on and off (arg 1 and 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "TestEnv.h"
#include "client/CClientListener.h"
#include "client/CPendingRequestTable.h"
#include "client/CPosClient.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "host/CVedeHostLink.h"
#include "log/CTrafficLog.h"
#include "platform/Timing.h"

namespace {

using namespace vornique;
using namespace std::chrono_literals;
using client::CPosClient;
using client::CReplyDocument;
using client::CRequestKey;
using Clock = std::chrono::steady_clock;

constexpr auto ReplyBound = 60s;
constexpr int ConcurrentClients = 50;
// Without wake-ups the host link sends one request per 50 ms pass, so fewer
// sales keep that run short.
constexpr int SalesPerClientWoken = 40;
constexpr int SalesPerClientPolled = 4;

// RSA-1024 private-key operations per second of one core, from openssl speed.
double g_rsaSignPerSecond = 0;

std::string CardOf(int client) {
    char text[24];
    std::snprintf(text, sizeof text, "60110000%08d", client);
    return text;
}

std::string Body(const std::string& tranCode, const std::string& account, const std::string& amount) {
    return client::BuildBody({{"TStream", "Transaction"},
                              {"TranType", "PrePaid"},
                              {"TranCode", tranCode},
                              {"MerchantID", "42"},
                              {"InvoiceNo", "1001"},
                              {"RefNo", "77"},
                              {"AcctNo", account},
                              {"ExpDate", "1227"},
                              {"Purchase", amount}});
}

// Amount of the n-th sale of a card. The simulated host looks for an earlier
// movement of the same card and amount on every sale (a void is told apart
// only by those two), so repeating one amount would measure a growing scan.
std::string SaleAmount(std::int64_t n) {
    const std::int64_t cents = n % 5000 + 1;
    char text[16];
    std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(cents / 100), static_cast<long long>(cents % 100));
    return text;
}

// One request, its acknowledgement and its reply; false on any failure.
bool Transact(CPosClient& pos, const std::string& body, CReplyDocument& reply) {
    CRequestKey key;
    std::string document;
    CReplyDocument ack;
    return pos.SendRequest("bench", body, key) && pos.ReadReply(&key, document, ack, ReplyBound) &&
           pos.ReadReply(&key, document, reply, ReplyBound);
}

// Where the simulated host keeps its ledger: in the working directory (a
// disk, every approval synced) or in memory-backed /dev/shm, which shows the
// gateway's own share of the time.
enum class ELedger { Disk, Memory };

std::string MemoryLedgerPath() {
    static std::atomic<int> counter{0};
    return "/dev/shm/vornique-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".db";
}

// A whole gateway in a directory of its own, with one issued card per client.
class CGateway {
public:
    CGateway(bool wakeUps, ELedger ledger, int clients) {
        Timings() = CTimings{};
        Timings().WakeUps = wakeUps;
        std::filesystem::create_directory(LogDirectoryName);
        CMerchantParamSet set;
        m_ok = set.SetValue(ParamAssignedBin, "123456") && set.SetValue(ParamMerchantTerminalId, "4242") &&
               CMerchantParamStore::Instance().SetParams(set) && CCryptoService::Instance().Start();
        setenv("VEDE_API_LIBRARY", VORNIQUE_BIN_DIR "/libvede_api.so", 1);
        unsetenv("VEDE_HOST");
        unsetenv("VEDE_SIM_FAULTS");
        if (ledger == ELedger::Memory && std::filesystem::is_directory("/dev/shm")) {
            m_memoryLedger = MemoryLedgerPath();
            setenv("VEDE_LEDGER", m_memoryLedger.c_str(), 1);
        } else {
            unsetenv("VEDE_LEDGER");
        }
        if (!m_ok) return;

        m_link = std::make_unique<CVedeHostLink>();
        m_listener = std::make_unique<CClientListener>();
        m_listener->SetPort(0);
        m_ok = m_link->Start() && m_listener->Start() == CClientListener::StartResult::Started;
        for (int i = 0; m_ok && i < clients; ++i) {
            auto pos = std::make_unique<CPosClient>();
            CReplyDocument reply;
            m_ok = pos->Open("127.0.0.1", m_listener->GetPort(), "", ReplyBound) &&
                   Transact(*pos, Body("Issue", CardOf(i), "999999.99"), reply) && reply.CmdStatus == "Approved";
            m_clients.push_back(std::move(pos));
        }
    }

    ~CGateway() {
        if (m_listener) (void)m_listener->StopAcceptThread();
        if (m_link) m_link->Stop();
        if (m_listener) m_listener->SetGoingOffline();
        m_clients.clear();
        m_listener.reset();
        m_link.reset();
        CCryptoService::Instance().Stop();
        Timings() = CTimings{};
        unsetenv("VEDE_LEDGER");
        if (!m_memoryLedger.empty()) {
            std::error_code ec;
            for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                std::filesystem::remove(m_memoryLedger + suffix, ec);
        }
    }

    [[nodiscard]] bool Ok() const { return m_ok; }
    CPosClient& Client(int i) { return *m_clients[static_cast<std::size_t>(i)]; }

private:
    test::TempDir m_dir;
    test::ScopedChdir m_cd{m_dir.Path()};
    bool m_ok = false;
    std::string m_memoryLedger;
    std::unique_ptr<CVedeHostLink> m_link;
    std::unique_ptr<CClientListener> m_listener;
    std::vector<std::unique_ptr<CPosClient>> m_clients;
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void BM_RsaPrivateKeyCeiling(benchmark::State& state) {
    for (auto _ : state) {
        // Three seconds of RSA-1024 signing on one core.
        FILE* pipe = popen("openssl speed -seconds 3 rsa1024 2>/dev/null", "r");
        if (pipe == nullptr) {
            state.SkipWithError("openssl speed could not be run");
            return;
        }
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::istringstream in(line);
            std::string rsa, bits, unit, signTime, verifyTime;
            double signs = 0;
            if (in >> rsa >> bits >> unit >> signTime >> verifyTime >> signs && rsa == "rsa" && bits == "1024")
                g_rsaSignPerSecond = signs;
        }
        pclose(pipe);
    }
    state.counters["rsa1024_sign_per_s_one_core"] = g_rsaSignPerSecond;
    state.counters["quarter_of_two_core_ceiling"] = g_rsaSignPerSecond * 2 / 4;
}
BENCHMARK(BM_RsaPrivateKeyCeiling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SaleOneClient(benchmark::State& state) {
    CGateway gateway(state.range(0) != 0, static_cast<ELedger>(state.range(1)), 1);
    if (!gateway.Ok()) {
        state.SkipWithError("gateway did not start");
        return;
    }
    std::vector<double> latencies;
    latencies.reserve(8192);
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string body = Body("Sale", CardOf(0), SaleAmount(n++));
        const auto start = Clock::now();
        CReplyDocument reply;
        if (!Transact(gateway.Client(0), body, reply) || reply.CmdStatus != "Approved") {
            state.SkipWithError("sale failed");
            return;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = Percentile(latencies, 0.50);
    state.counters["p90_us"] = Percentile(latencies, 0.90);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
    state.counters["sales_per_s"] = benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
}
// Arguments: wake-ups on (1) or off (0); ledger on disk (0) or in memory (1).
BENCHMARK(BM_SaleOneClient)
    ->ArgNames({"wakeups", "memledger"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_Sale50Clients(benchmark::State& state) {
    CGateway gateway(state.range(0) != 0, static_cast<ELedger>(state.range(1)), ConcurrentClients);
    if (!gateway.Ok()) {
        state.SkipWithError("gateway did not start");
        return;
    }
    const int salesPerClient = state.range(0) != 0 ? SalesPerClientWoken : SalesPerClientPolled;
    std::vector<double> latencies;
    double seconds = 0;
    std::int64_t sales = 0;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::vector<std::vector<double>> perClient(ConcurrentClients);
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < ConcurrentClients; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < salesPerClient; ++i) {
                    const std::string body = Body("Sale", CardOf(c), SaleAmount(i));
                    const auto sent = Clock::now();
                    CReplyDocument reply;
                    if (!Transact(gateway.Client(c), body, reply) || reply.CmdStatus != "Approved") {
                        ++failures;
                        return;
                    }
                    perClient[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                }
            });
        }
        for (auto& t : threads) t.join();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& l : perClient) latencies.insert(latencies.end(), l.begin(), l.end());
    }
    if (failures > 0) {
        state.SkipWithError("sales failed");
        return;
    }
    sales = static_cast<std::int64_t>(latencies.size());
    const double perSecond = seconds > 0 ? static_cast<double>(sales) / seconds : 0;
    state.counters["sales_per_s"] = perSecond;
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
    if (g_rsaSignPerSecond > 0) state.counters["ratio_to_quarter_ceiling"] = perSecond / (g_rsaSignPerSecond * 2 / 4);
}
BENCHMARK(BM_Sale50Clients)
    ->ArgNames({"wakeups", "memledger"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
