// The real server's listener under abuse: connections past its limit of 200,
// half-open logins that never answer, connections that come and go at once,
// and floods of bytes without ETX before and after the login. Clients that
// logged in before it all keep being served, and once the abusers leave the
// server holds no more threads or descriptors than before.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/CPosClient.h"
#include "soak/PosWorker.h"
#include "soak/ServerHarness.h"
#include "soak/SoakSupport.h"

namespace vornique::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string BinDir = VORNIQUE_BIN_DIR;
const std::string Password = "Abuse9pw";
const std::string Record = "1;10;600649;42;5;Y;" + Password + ";N;N;4;00;01$02$03$04;";
constexpr int ServerLimit = 200;  // the listener's connection limit

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Sends `bytes` bytes of 'A' (never ETX); with `drain`, reads and drops
// whatever comes back meanwhile.
bool Flood(int fd, std::size_t bytes, bool drain) {
    const std::string chunk(8192, 'A');
    std::size_t sent = 0;
    char sink[4096];
    const auto end = Clock::now() + 60s;
    while (sent < bytes) {
        if (Clock::now() > end) return false;
        const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        } else {
            std::this_thread::sleep_for(1ms);
        }
        while (drain && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    return true;
}

class ListenerAbuse : public InTempDir {
protected:
    void SetUp() override {
        ::setenv("VORNIQUE_INSTANCE_NAME", ("abuse-" + dir.Path().string()).c_str(), 1);
        // The login window keeps its real length: the half-open logins must
        // outlast the measurement.
        ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=50,DrainPoll=10,RetryPause=100,OutstandingWait=2000", 1);
        ::unsetenv("VEDE_SIM_FAULTS");
        ::unsetenv("VEDE_HOST");
        ::unsetenv("VEDE_LEDGER");
        std::string error;
        ASSERT_TRUE(soak::PrepareServerDirectory(BinDir, dir.Path(), Record, {{"01", "Front"}}, error)) << error;
        ASSERT_TRUE(server.Start(error)) << error;
    }
    void TearDown() override { EXPECT_EQ(server.Stop(), 0) << server.ErrorText(); }

    soak::CServerProcess server{BinDir, dir.Path()};
};

// ServerVersion round trips on one logged-in connection, timed.
class CPinger {
public:
    CPinger(int port) {
        m_ok = m_pos.Open("127.0.0.1", port, Password, 30s);
    }
    bool Opened() const { return m_ok; }
    // One round trip; its milliseconds, or a negative value when it failed.
    double Ping(std::string& error) {
        const auto start = Clock::now();
        client::CReplyDocument reply;
        if (!soak::Converse(m_pos, "PING", soak::ServerVersionItems(), reply, error, 30s)) return -1;
        if (reply.ReturnCodeValue() != 500000) {
            error = "reply code " + reply.ReturnCode;
            return -1;
        }
        return Millis(Clock::now() - start);
    }
    client::CPosClient& Pos() { return m_pos; }

private:
    client::CPosClient m_pos;
    bool m_ok = false;
};

TEST_F(ListenerAbuse, LoggedInClientsAreServedWhileTheListenerIsAbused) {
    CPinger pinger(server.Port());
    ASSERT_TRUE(pinger.Opened());
    CPinger worker(server.Port());
    ASSERT_TRUE(worker.Opened());
    // Two flooders log in like everyone else; their floods come later.
    client::CPosClient flooders[2];
    for (auto& f : flooders) ASSERT_TRUE(f.Open("127.0.0.1", server.Port(), Password, 30s)) << f.FailureText();

    std::string error;
    std::vector<double> baseline;
    for (int i = 0; i < 40; ++i) {
        const double ms = pinger.Ping(error);
        ASSERT_GE(ms, 0) << error;
        baseline.push_back(ms);
    }
    const soak::CProcCounts before = soak::ReadProcCounts(server.Pid());
    ASSERT_TRUE(before.Valid());

    // The pinger keeps going through every phase of the abuse.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> pings{0};
    std::vector<double> underAbuse;
    std::string pingError;
    std::vector<std::thread> floods;
    // Every thread of the test ends before the test does, also when an assertion ends it early.
    struct CJoin {
        std::atomic<bool>& Stop;
        std::vector<std::thread*> Threads;
        ~CJoin() {
            Stop = true;
            for (auto* t : Threads) {
                if (t->joinable()) t->join();
            }
        }
    };
    std::thread ping([&] {
        while (!stop) {
            std::string e;
            const double ms = pinger.Ping(e);
            if (ms < 0) {
                ++failures;
                pingError = e;
                return;
            }
            underAbuse.push_back(ms);
            ++pings;
            std::this_thread::sleep_for(5ms);
        }
    });
    CJoin joinPing{stop, {&ping}};

    // 1. Half-open logins past the limit: connect, never answer.
    const int registered = 4;  // pinger, worker, two flooders
    const int over = 20;
    const int holders = ServerLimit - registered + over;
    std::vector<std::unique_ptr<client::CPosClient>> held;
    for (int i = 0; i < holders; ++i) {
        auto pos = std::make_unique<client::CPosClient>();
        ASSERT_TRUE(pos->Connect("127.0.0.1", server.Port(), 10s)) << i << ": " << pos->FailureText();
        held.push_back(std::move(pos));
    }
    // A connection counts once its thread has registered it, which it does
    // before it greets: every holder has its greeting, and never answers it.
    for (auto& pos : held) {
        client::CGreeting greeting;
        ASSERT_TRUE(pos->ReadGreeting(greeting, 60s)) << pos->FailureText();
    }

    // 2. A newcomer while every place is taken: greeted, challenged, and
    // refused only after a correct login.
    {
        client::CPosClient late;
        EXPECT_FALSE(late.Open("127.0.0.1", server.Port(), Password, 30s));
        EXPECT_EQ(late.Failure(), client::ClientFailure::LoginRefused);
        EXPECT_EQ(late.FailureText(), "REFUSED - Max Connections (Failed)");
    }

    // 3. Connections that come and go at once, some with a reset.
    for (int i = 0; i < 200; ++i) {
        client::CPosClient gone;
        ASSERT_TRUE(gone.Connect("127.0.0.1", server.Port(), 10s)) << gone.FailureText();
        if (i % 2 == 0) {
            const linger reset{1, 0};
            (void)::setsockopt(gone.Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }

    // 4. Floods without ETX: before a login (an over-limit connection) and
    // from the logged-in flooders.
    {
        client::CPosClient early;
        ASSERT_TRUE(early.Connect("127.0.0.1", server.Port(), 10s));
        client::CGreeting greeting;
        ASSERT_TRUE(early.ReadGreeting(greeting, 30s)) << early.FailureText();
        // The server may hang up before the flood ends: the send then fails.
        (void)Flood(early.Descriptor(), 256 * 1024, false);
        // The bytes of a login are bounded: the server gives up on it long
        // before its login window ends.
        client::CReplyDocument reply;
        std::string document;
        ASSERT_TRUE(early.ReadReply(nullptr, document, reply, 20s)) << early.FailureText();
        EXPECT_EQ(reply.ReturnCodeValue(), 2002) << reply.TextResponse;
    }
    floods.reserve(2);
    for (auto& f : flooders) floods.emplace_back([&f] { (void)Flood(f.Descriptor(), 2 * 1024 * 1024, true); });
    CJoin joinFloods{stop, {&floods[0], &floods[1]}};

    // 5. A whole transaction still goes through the host meanwhile.
    {
        client::CReplyDocument reply;
        ASSERT_TRUE(soak::Converse(worker.Pos(), "W", soak::TransactionItems("Issue", "6011000000200001", "10.00", "1"),
                                   reply, error, 30s))
            << error;
        EXPECT_EQ(reply.CmdStatus, "Approved") << reply.TextResponse;
        ASSERT_TRUE(soak::Converse(worker.Pos(), "W", soak::TransactionItems("Sale", "6011000000200001", "2.50", "2"),
                                   reply, error, 30s))
            << error;
        EXPECT_EQ(reply.CmdStatus, "Approved") << reply.TextResponse;
        EXPECT_EQ(reply.Tran("Balance"), "7.50");
    }
    for (auto& t : floods) t.join();
    // A flood ends with its last piece pending; after an ETX the connection
    // is a normal one again.
    for (auto& f : flooders) {
        ASSERT_TRUE(f.SendMessage(""));
        client::CRequestKey key;
        ASSERT_TRUE(f.SendRequest("F", client::BuildBody(soak::ServerVersionItems()), key));
        // Plain refusals of the flood's pieces may come first.
        client::CFrame frame;
        int refusals = 0;
        do {
            ASSERT_TRUE(f.ReadFrame(frame, 30s)) << f.FailureText();
        } while (!frame.IsEncrypted() && ++refusals < 1000);
        std::string document;
        client::CReplyDocument reply;
        ASSERT_TRUE(f.OpenFrame(frame, &key, document));
        ASSERT_TRUE(client::ParseReplyDocument(document, reply));
        EXPECT_EQ(reply.ReturnCodeValue(), 500000);
    }

    // The abusers stay a while longer, so that the round trips under abuse are many.
    const int seen = pings.load();
    EXPECT_TRUE(WaitFor([&] { return pings.load() >= seen + 300 || failures.load() > 0; }, 120s, 20ms));

    stop = true;
    ping.join();
    EXPECT_EQ(failures.load(), 0) << pingError;
    ASSERT_FALSE(underAbuse.empty());

    // Release everything: the server comes back to what it held before.
    held.clear();
    for (auto& f : flooders) f.Close();
    soak::CProcCounts after;
    const bool settled = WaitFor(
        [&] {
            after = soak::ReadProcCounts(server.Pid());
            return after.Threads <= before.Threads + 2 && after.Descriptors <= before.Descriptors + 2;
        },
        90s, 20ms);
    EXPECT_TRUE(settled) << "threads " << before.Threads << " -> " << after.Threads << ", descriptors "
                         << before.Descriptors << " -> " << after.Descriptors;

    // Places are free again.
    CPinger fresh(server.Port());
    ASSERT_TRUE(fresh.Opened());
    EXPECT_GE(fresh.Ping(error), 0) << error;

    const double base50 = Percentile(baseline, 0.5);
    const double abuse50 = Percentile(underAbuse, 0.5);
    std::printf("ServerVersion round trips: baseline p50 %.2f ms p99 %.2f ms (%zu); under abuse p50 %.2f ms p99 %.2f "
                "ms max %.2f ms (%zu)\n",
                base50, Percentile(baseline, 0.99), baseline.size(), abuse50, Percentile(underAbuse, 0.99),
                Percentile(underAbuse, 1.0), underAbuse.size());
    std::printf("server threads %d -> %d, descriptors %d -> %d, RSS %ld -> %ld kB\n", before.Threads, after.Threads,
                before.Descriptors, after.Descriptors, before.RssKb, after.RssKb);
    // Generous: abuse may slow the served clients, never stall them.
    EXPECT_LT(abuse50, 50 * base50 + 500) << "median round trip under abuse";
}

}  // namespace
}  // namespace vornique::test
