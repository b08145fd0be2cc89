#include "app/CServiceNotifier.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/Timing.h"
#include "stats/CStats.h"
#include "stats/MetricsText.h"

namespace vornique {
namespace {

using namespace std::chrono_literals;

// Datagrams sent to the test's NOTIFY_SOCKET.
class CManagerEnd {
public:
    explicit CManagerEnd(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~CManagerEnd() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    CManagerEnd(const CManagerEnd&) = delete;
    CManagerEnd& operator=(const CManagerEnd&) = delete;

    // How many watchdog pings arrive within span.
    int PingsWithin(std::chrono::milliseconds span) {
        int pings = 0;
        const auto end = std::chrono::steady_clock::now() + span;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return pings;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == "WATCHDOG=1") ++pings;
        }
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// Beats the chosen heartbeats from a thread of its own, as the server's
// threads do from their loops.
class CBeater {
public:
    explicit CBeater(std::vector<stats::CHeartbeat*> beats) : m_beats(std::move(beats)) {
        for (auto* beat : m_beats) beat->Start();
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (std::size_t i = 0; i < m_beats.size(); ++i) {
                    if (i != m_hung.load()) m_beats[i]->Beat();
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~CBeater() {
        m_stop = true;
        m_thread.join();
    }
    CBeater(const CBeater&) = delete;
    CBeater& operator=(const CBeater&) = delete;
    void Hang(std::size_t which) { m_hung = which; }

private:
    std::vector<stats::CHeartbeat*> m_beats;
    std::atomic<std::size_t> m_hung{static_cast<std::size_t>(-1)};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class ServiceMonitorTest : public test::InTempDir {
protected:
    void SetUp() override {
        m_saved = Timings();
        Timings().ProgressBeat = 20ms;
        ::setenv("WATCHDOG_USEC", "150000", 1);  // a look every 50 ms
    }
    void TearDown() override {
        ::unsetenv("WATCHDOG_USEC");
        Timings() = m_saved;
    }
    CTimings m_saved;
};

TEST_F(ServiceMonitorTest, PingsStopWhileAThreadThatShouldRunHangsAndResumeWhenItEnds) {
    CManagerEnd manager((dir.Path() / "notify").string());
    stats::CCounters counters;
    CServiceNotifier notifier;
    ASSERT_TRUE(notifier.Enabled());
    ASSERT_EQ(notifier.WatchdogPeriod(), 150ms);
    CBeater beater({&counters.UiThread, &counters.HostThread, &counters.AcceptThread, &counters.LogWriter});
    CServiceMonitor monitor(notifier, counters, [] { return std::int64_t{0}; });

    EXPECT_GE(manager.PingsWithin(600ms), 3) << "all threads show progress";

    beater.Hang(1);  // the host thread stops in the middle of its loop
    (void)manager.PingsWithin(150ms);  // a ping decided before the hang may still arrive
    EXPECT_EQ(manager.PingsWithin(600ms), 0) << "a hung thread must get the service restarted";

    counters.HostThread.Stop();  // a host link that is not running is not expected to beat
    EXPECT_GE(manager.PingsWithin(600ms), 3);
}

TEST_F(ServiceMonitorTest, NothingIsSentWithoutNotifySocket) {
    ::unsetenv("NOTIFY_SOCKET");
    CServiceNotifier notifier;
    EXPECT_FALSE(notifier.Enabled());
    EXPECT_EQ(notifier.WatchdogPeriod(), 0ms);
}

TEST(StatusLine, CountsClientsQueueHostStateAndTimeOuts) {
    stats::CCounters counters;
    counters.ConnectedClients = 3;
    counters.HostState = static_cast<int>(stats::HostLinkState::Failing);
    EXPECT_EQ(CServiceMonitor::CountsLine(counters, 2, 5),
              "Serving: 3 clients, 2 queued, host link failing, 5 time-outs in the last minute");
}

TEST(Health, NamesTheFirstThingThatIsWrong) {
    stats::CCounters counters;
    EXPECT_EQ(stats::HealthProblem(counters), "client listener not accepting");
    counters.Accepting = true;
    EXPECT_EQ(stats::HealthProblem(counters), "host link not running");
    counters.HostThread.Start();
    EXPECT_EQ(stats::HealthProblem(counters), "");
    counters.HostState = static_cast<int>(stats::HostLinkState::Failing);
    EXPECT_EQ(stats::HealthProblem(counters), "host link failing: its last send or connect failed");
}

TEST(MetricsText, RequestsByTranCodeAndCodeAndCumulativeRoundTrips) {
    stats::CCounters counters;
    counters.Requests.Add(62, 0);
    counters.Requests.Add(62, 0);
    counters.Requests.Add(62, 1007);
    counters.Requests.Add(68, 0);
    counters.HostRoundTrip.Observe(7);
    counters.HostRoundTrip.Observe(40);
    counters.HostRoundTrip.Observe(60000);
    stats::CMetricsInputs inputs;
    inputs.QueueLength = 4;
    inputs.TranCodeName = [](std::int32_t id) { return id == 62 ? std::string("Sale") : std::string("Balance"); };
    inputs.Version = "RU \"5\"";
    const std::string text = stats::RenderMetrics(counters, inputs);
    for (const char* line : {
             "vornique_requests_total{trancode=\"Sale\",return_code=\"0\"} 2\n",
             "vornique_requests_total{trancode=\"Sale\",return_code=\"1007\"} 1\n",
             "vornique_requests_total{trancode=\"Balance\",return_code=\"0\"} 1\n",
             "vornique_host_round_trip_seconds_bucket{le=\"0.01\"} 1\n",
             "vornique_host_round_trip_seconds_bucket{le=\"0.025\"} 1\n",
             "vornique_host_round_trip_seconds_bucket{le=\"0.05\"} 2\n",
             "vornique_host_round_trip_seconds_bucket{le=\"30\"} 2\n",
             "vornique_host_round_trip_seconds_bucket{le=\"+Inf\"} 3\n",
             "vornique_host_round_trip_seconds_sum 60.047\n",
             "vornique_host_round_trip_seconds_count 3\n",
             "vornique_queue_length 4\n",
             "vornique_build_info{version=\"RU \\\"5\\\"\"} 1\n",
             "# TYPE vornique_host_timeouts_total counter\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    // No journal yet: no gauge that would always read zero.
    EXPECT_EQ(text.find("vornique_journal_rows_in_doubt"), std::string::npos);
}

// A simulated host is said by the status line, the metrics and /health's
// notes, and it is no health problem: the demo and CI run on it.
TEST(SimulatedHost, StatusLineMetricsAndHealthSaySo) {
    stats::CCounters counters;
    counters.Accepting = true;
    counters.HostThread.Start();
    counters.HostState = static_cast<int>(stats::HostLinkState::Connected);
    struct Case {
        bool Simulated;
        const char* Status;
        const char* Gauge;
        std::size_t Notes;
    };
    for (const Case& c : {Case{false, "Serving: 0 clients, 0 queued, host link connected, 0 time-outs in the last minute",
                                "vornique_host_simulated 0\n", 0},
                           Case{true,
                                "Serving: 0 clients, 0 queued, host link connected (simulated card host), 0 time-outs "
                                "in the last minute",
                                "vornique_host_simulated 1\n", 1}}) {
        counters.HostSimulated = c.Simulated;
        EXPECT_EQ(CServiceMonitor::CountsLine(counters, 0, 0), c.Status);
        const std::string text = stats::RenderMetrics(counters, {});
        EXPECT_NE(text.find(c.Gauge), std::string::npos) << text;
        EXPECT_NE(text.find("# TYPE vornique_host_simulated gauge\n"), std::string::npos) << text;
        EXPECT_EQ(stats::HealthProblem(counters), "");
        const auto notes = stats::HealthNotes(counters);
        ASSERT_EQ(notes.size(), c.Notes);
        if (c.Simulated) {
            EXPECT_NE(notes[0].find("host simulated"), std::string::npos) << notes[0];
        }
    }
}

TEST(RequestCounts, ManyThreadsManyPairsNothingLost) {
    stats::CRequestCounts counts;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counts] {
            for (int i = 0; i < 4000; ++i) counts.Add(60 + i % 10, i % 7 == 0 ? 1007 : 0);
        });
    }
    for (auto& t : threads) t.join();
    std::uint64_t total = 0;
    int pairs = 0;
    counts.ForEach([&](std::int32_t, std::int32_t, std::uint64_t count) {
        total += count;
        ++pairs;
    });
    EXPECT_EQ(total, 16000u);
    EXPECT_EQ(pairs, 20);
    EXPECT_EQ(counts.Overflow(), 0u);
}

}  // namespace
}  // namespace vornique
