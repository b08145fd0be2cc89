// Round trips of the client conversation on loopback, beside what they are
// made of, and the cost of many idle logged-in clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "TestEnv.h"
#include "client/CClientListener.h"
#include "client/CPendingRequestTable.h"
#include "client/CPosClient.h"
#include "client/CSocket.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "e2e-server/ChildProcess.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "platform/Timing.h"

using namespace vornique;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Turns a steady-clock span into fractional microseconds, so sub-microsecond parts survive in the
// samples.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts the caller's vector in place and reports the sample at index floor(q × (n − 1)); with 100
// samples p50 is index 49 and p99 is index 98. An empty run sets no counters.
void Percentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
}

// Fills a parameter set with the two values the server needs and stores it through the shared
// store; each result is discarded.
void SetParams() {
    CMerchantParamSet set;
    (void)set.SetValue(ParamAssignedBin, "123456");
    (void)set.SetValue(ParamMerchantTerminalId, "4242");
    (void)CMerchantParamStore::Instance().SetParams(set);
}

// A listener on an ephemeral port, in a working directory of its own.
class CServerEnv {
public:
    // Members are built in declaration order, so the working directory has already changed to the
    // temporary directory and the listener exists before this body runs; the log directory is
    // therefore made inside the temporary directory. Port 0 lets the system pick a free port,
    // which GetPort reports afterwards.
    CServerEnv() {
        std::filesystem::create_directory(LogDirectoryName);
        SetParams();
        m_crypto = CCryptoService::Instance().Start();
        listener->SetPort(0);
        m_started = listener->Start() == CClientListener::StartResult::Started;
    }
    // The listener is released before the crypto service stops, then the traffic log gets up to 20
    // s to flush.
    ~CServerEnv() {
        // Every thread that used the crypto service ends before it stops.
        listener.reset();
        CCryptoService::Instance().Stop();
        (void)CTrafficLog::Instance().Flush(20000ms);
    }
    // True only when both the crypto service and the listener started.
    bool Ok() const { return m_crypto && m_started; }

    test::TempDir dir;
    test::ScopedChdir cd{dir.Path()};
    std::unique_ptr<CClientListener> listener = std::make_unique<CClientListener>();

private:
    bool m_crypto = false;
    bool m_started = false;
};

std::string ServerVersionBody() {
    return client::BuildBody({{"TStream", "Admin"}, {"TranCode", "ServerVersion"}, {"MerchantID", "42"}});
}

// Login happens once, outside the timed loop, so each sample covers only one request and its reply
// on an open session.
void BM_ServerVersionRoundTrip(benchmark::State& state) {
    CServerEnv env;
    client::CPosClient pos;
    if (!env.Ok() || !pos.Open("127.0.0.1", env.listener->GetPort(), "", 20s)) {
        state.SkipWithError("server or login failed");
        return;
    }
    std::vector<double> samples;
    // The body is built once, so string building stays out of the samples.
    const std::string body = ServerVersionBody();
    for (auto _ : state) {
        const auto start = Clock::now();
        client::CRequestKey key;
        std::string document;
        client::CReplyDocument reply;
        // After SkipWithError the loop must be left; break does that and keeps the samples
        // gathered so far.
        if (!pos.SendRequest("BENCH", body, key) || !pos.ReadReply(&key, document, reply, 20s)) {
            state.SkipWithError("round trip failed");
            break;
        }
        samples.push_back(Micros(Clock::now() - start));
    }
    Percentiles(state, samples);
}
// Real time is used because the work happens on server threads, not on the benchmark thread's CPU
// clock.
BENCHMARK(BM_ServerVersionRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The floor under any request: one message of the argument's size (bytes) out
// and back over loopback. 200 is the baseline bench/run has always used; 128 is
// about a host request or answer with its framing, 560 a Sale's request frame
// (bench/sweep takes the bound of a host over TCP and the floor of one lane's
// latency from them).
void BM_BareLoopbackRoundTrip(benchmark::State& state) {
    // Binding to port 0 on loopback and then calling getsockname writes the chosen port back into
    // address, which the client's connect reuses.
    CSocket listen(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen.Get(), 1) != 0 ||
        ::getsockname(listen.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    // The echo thread takes the one connection and sends back whatever arrives until recv returns
    // 0 or fails, or a send is short. It ends once the client socket is closed.
    std::thread echo([&listen] {
        CSocket s(::accept(listen.Get(), nullptr, nullptr));
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(s.Get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (::send(s.Get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
    });
    CSocket c(::socket(AF_INET, SOCK_STREAM, 0));
    // TCP_NODELAY sends each small message at once instead of holding it back to merge with later
    // writes.
    const int on = 1;
    (void)::setsockopt(c.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(c.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("connect failed");
    } else {
        const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
        char buffer[4096];
        std::vector<double> samples;
        for (auto _ : state) {
            const auto start = Clock::now();
            (void)::send(c.Get(), message.data(), message.size(), MSG_NOSIGNAL);
            std::size_t got = 0;
            // TCP may return the echo in several pieces, so reading goes on until every byte of
            // the message is back; for example, a 560-byte message might arrive as 512 + 48.
            while (got < message.size()) {
                const auto n = ::recv(c.Get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            samples.push_back(Micros(Clock::now() - start));
        }
        Percentiles(state, samples);
    }
    // Closing the client ends the echo thread's recv loop, so join can return.
    c.Close();
    echo.join();
}
BENCHMARK(BM_BareLoopbackRoundTrip)->Arg(200)->Arg(128)->Arg(560)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One RSA-1024 private-key operation: what unwrapping a request's key costs.
void BM_Rsa1024PrivateKeyOperation(benchmark::State& state) {
    // A new 1024-bit key is generated on each run. One context encrypts and the other decrypts
    // with the same key.
    EVP_PKEY* raw = EVP_RSA_gen(1024);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> enc(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dec(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    // Only the first three bytes are set; the other thirteen are zero.
    unsigned char plain[16] = {1, 2, 3};
    // 256 bytes is more than the 128-byte block a 1024-bit key produces.
    unsigned char wrapped[256];
    std::size_t wrappedLength = sizeof wrapped;
    if (!key || EVP_PKEY_encrypt_init(enc.get()) <= 0 || EVP_PKEY_decrypt_init(dec.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(enc.get(), wrapped, &wrappedLength, plain, sizeof plain) <= 0) {
        state.SkipWithError("no RSA key");
        return;
    }
    // Only the decryption is timed; the single encryption above prepares its input.
    for (auto _ : state) {
        unsigned char out[256];
        std::size_t outLength = sizeof out;
        benchmark::DoNotOptimize(EVP_PKEY_decrypt(dec.get(), out, &outLength, wrapped, wrappedLength));
    }
}
BENCHMARK(BM_Rsa1024PrivateKeyOperation)->Unit(benchmark::kMicrosecond);

void BM_LoginRoundTrip(benchmark::State& state) {
    CServerEnv env;
    if (!env.Ok()) {
        state.SkipWithError("server failed");
        return;
    }
    std::vector<double> samples;
    // Each iteration builds a new client, so a sample covers connecting and logging in. The client
    // is destroyed after its sample is taken, so teardown is left out.
    for (auto _ : state) {
        const auto start = Clock::now();
        client::CPosClient pos;
        if (!pos.Open("127.0.0.1", env.listener->GetPort(), "", 20s)) {
            state.SkipWithError(pos.FailureText().c_str());
            break;
        }
        samples.push_back(Micros(Clock::now() - start));
    }
    Percentiles(state, samples);
}
BENCHMARK(BM_LoginRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From the moment the host side settles an entry to the reply at the client:
// with wake-ups (argument 1) and with the once-a-second look alone (0).
void BM_SettledReplyLatency(benchmark::State& state) {
    // The global timings are saved and restored after the inner scope. That scope ensures the
    // server has shut down before the original wake-up setting returns.
    const CTimings saved = Timings();
    Timings().WakeUps = state.range(0) != 0;
    {
        CServerEnv env;
        client::CPosClient pos;
        if (!env.Ok() || !pos.Open("127.0.0.1", env.listener->GetPort(), "", 20s)) {
            state.SkipWithError("server or login failed");
        } else {
            const std::string body = client::BuildBody({{"TStream", "Transaction"}, {"TranType", "PrePaid"},
                                                        {"TranCode", "Sale"}, {"MerchantID", "42"},
                                                        {"InvoiceNo", "1"}, {"RefNo", "1"},
                                                        {"AcctNo", "6011000000001234"}, {"Purchase", "1.00"}});
            auto& table = CPendingRequestTable::Instance();
            std::vector<double> samples;
            for (auto _ : state) {
                client::CRequestKey key;
                std::string document;
                client::CReplyDocument reply;
                // The first reply read here is the one that arrives while the request is still
                // queued; the settled reply is read below.
                if (!pos.SendRequest("SETTLE", body, key) || !pos.ReadReply(&key, document, reply, 20s)) {
                    state.SkipWithError("queueing failed");
                    break;
                }
                std::vector<CRequest> all;
                while (all.empty()) table.SnapshotAll(all);
                CRequest entry = all.front();
                // Marking the entry TimedOut and writing it back stands in for the host settling
                // it; the clock starts just before that update.
                entry.State = TimedOut;
                const auto start = Clock::now();
                (void)table.Update(entry.SequenceNo, entry);
                // A null key accepts the next reply on the connection, which is the one the
                // settlement produces.
                if (!pos.ReadReply(nullptr, document, reply, 20s)) {
                    state.SkipWithError("no reply");
                    break;
                }
                samples.push_back(Micros(Clock::now() - start));
                while (table.Count() != 0) std::this_thread::yield();
            }
            Percentiles(state, samples);
        }
    }
    Timings() = saved;
}
BENCHMARK(BM_SettledReplyLatency)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Ten iterations keep this run short, since each reply here waits for the periodic look instead of
// a wake-up.
BENCHMARK(BM_SettledReplyLatency)->Arg(0)->Iterations(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CPU seconds (user + system) and resident kilobytes of a process.
bool ProcessUsage(pid_t pid, double& cpuSeconds, long& residentKb) {
    // The command name in stat is in parentheses and may hold spaces or ')', so parsing starts
    // after the last ')'. The text after ") " begins at field 3, and fields 14 and 15 are user and
    // system time in clock ticks.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Ticks are divided by the clock-tick rate; for example, 250 ticks at 100 per second gives 2.5
    // s.
    cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // Stays 0 if status has no VmRSS line; stol skips the padding after "VmRSS:" and stops at "
    // kB".
    residentKb = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) residentKb = std::stol(line.substr(6));
    }
    return true;
}

// The real server with `state.range(0)` idle logged-in clients: its CPU share
// of one core over an idle window and its resident memory.
void BM_IdleClientsServerCost(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    test::TempDir dir;
    {
        // The parameter store is written into the temporary directory and destroyed in this block,
        // before the server that is pointed at that directory starts.
        CMerchantParamStore store(dir.Path().string());
        CMerchantParamSet set;
        (void)set.SetValue(ParamAssignedBin, "123456");
        (void)set.SetValue(ParamMerchantTerminalId, "4242");
        (void)store.SetParams(set);
    }
    test::CChildProcess server(std::string(VORNIQUE_BIN_DIR) + "/vornique-server",
                               {"-C", dir.Path().string(), "--port", "0"}, (dir.Path() / "server.err").string());
    std::string line;
    if (!server.ReadLine(line, 60s) || line.rfind("Listening on port ", 0) != 0) {
        state.SkipWithError("server did not start");
        return;
    }
    // The prefix "Listening on port " is 18 characters, so the rest of the line is the port
    // number.
    const int port = std::stoi(line.substr(18));
    std::vector<std::unique_ptr<client::CPosClient>> connected;
    // Every client is kept open in the vector, so all of them stay logged in while the server is
    // measured.
    for (int i = 0; i < clients; ++i) {
        auto pos = std::make_unique<client::CPosClient>();
        if (!pos->Open("127.0.0.1", port, "", 20s)) {
            state.SkipWithError(pos->FailureText().c_str());
            return;
        }
        connected.push_back(std::move(pos));
    }
    const pid_t pid = server.Pid();
    for (auto _ : state) {
        std::this_thread::sleep_for(2s);  // let the logins settle
        double cpuBefore = 0, cpuAfter = 0;
        long rss = 0;
        (void)ProcessUsage(pid, cpuBefore, rss);
        const auto start = Clock::now();
        // CPU time is sampled around a window of range(1) seconds. For example, 0.2 s of CPU over
        // a 20 s window gives 1% of a core. The resident size comes from the later sample.
        std::this_thread::sleep_for(std::chrono::seconds(state.range(1)));
        (void)ProcessUsage(pid, cpuAfter, rss);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["cpu_percent_of_core"] = 100.0 * (cpuAfter - cpuBefore) / wall;
        state.counters["resident_MB"] = static_cast<double>(rss) / 1024.0;
    }
    // Clients disconnect before the server is asked to stop, then the server gets up to 120 s to
    // exit.
    connected.clear();
    server.Signal(SIGTERM);
    (void)server.Wait(120s);
}
// 200 idle clients and a 20-second window, measured once.
BENCHMARK(BM_IdleClientsServerCost)->Args({200, 20})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
