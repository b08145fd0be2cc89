/*
 * Tests the service supervision and observability code: watchdog pings to the datagram socket
 * named by NOTIFY_SOCKET, the one-line status summary, readiness and liveness judged from shared
 * counters, the metrics text, the --status screen rendered from that text, option parsing, and
 * request counts under concurrency. CManagerEnd plays the service manager by binding the socket
 * and counting pings, while CBeater keeps chosen heartbeats fresh from its own thread and can stop
 * one to simulate a hang. ServiceMonitorTest shortens the progress beat and sets WATCHDOG_USEC
 * before each test, then restores both afterwards so other tests see the usual timings.
 */
#include "app/CServiceNotifier.h"
#include "app/ServerOptions.h"
#include "app/StatusScreen.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/Tick.h"
#include "platform/Timing.h"
#include "stats/CStats.h"
#include "stats/Health.h"
#include "stats/MetricsText.h"

namespace vornique {
namespace {

using namespace std::chrono_literals;

// Datagrams sent to the test's NOTIFY_SOCKET.
class CManagerEnd {
public:
    // The socket is bound and NOTIFY_SOCKET set before the CServiceNotifier under test is built,
    // since the notifier reads the variable and is disabled without it.
    explicit CManagerEnd(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    // Unsetting NOTIFY_SOCKET makes any notifier built later disabled, and unlinking the path lets
    // the same path be bound again.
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
            // A timeout or a failed poll loops back to recompute the time left, and returns once
            // it reaches zero.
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
    // Every heartbeat is started before the thread runs, so each counts as a running thread from
    // the start.
    explicit CBeater(std::vector<stats::CHeartbeat*> beats) : m_beats(std::move(beats)) {
        for (auto* beat : m_beats) beat->Start();
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (std::size_t i = 0; i < m_beats.size(); ++i) {
                    // The thread skips the index in m_hung; its initial value is the largest
                    // size_t, which matches no index, so every heartbeat beats until Hang is
                    // called.
                    if (i != m_hung.load()) m_beats[i]->Beat();
                }
                // Beating every 5 ms is far more often than the 20 ms ProgressBeat the fixture
                // sets.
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
    // Only one heartbeat can hang at a time; a later call replaces the earlier choice, and the
    // thread reads it on its next pass.
    void Hang(std::size_t which) { m_hung = which; }

private:
    std::vector<stats::CHeartbeat*> m_beats;
    std::atomic<std::size_t> m_hung{static_cast<std::size_t>(-1)};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class ServiceMonitorTest : public test::InTempDir {
protected:
    // The global timings are saved first so TearDown can put them back for tests that follow.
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
    // The manager end is created before the notifier so NOTIFY_SOCKET is set when the notifier
    // reads it; WATCHDOG_USEC 150000 gives the 150 ms period asserted below.
    CManagerEnd manager((dir.Path() / "notify").string());
    stats::CCounters counters;
    CServiceNotifier notifier;
    ASSERT_TRUE(notifier.Enabled());
    ASSERT_EQ(notifier.WatchdogPeriod(), 150ms);
    CBeater beater({&counters.UiThread, &counters.HostThread, &counters.AcceptThread, &counters.LogWriter});
    // Declared last, the monitor is destroyed first, before the beater thread and the counters it
    // reads.
    CServiceMonitor monitor(notifier, counters, [] { return std::int64_t{0}; });

    // 600 ms spans four watchdog periods, so expecting only 3 pings leaves room for scheduling
    // delays.
    EXPECT_GE(manager.PingsWithin(600ms), 3) << "all threads show progress";

    beater.Hang(1);  // the host thread stops in the middle of its loop
    (void)manager.PingsWithin(150ms);  // a ping decided before the hang may still arrive
    EXPECT_EQ(manager.PingsWithin(600ms), 0) << "a hung thread must get the service restarted";

    counters.HostThread.Stop();  // a host link that is not running is not expected to beat
    // With the hung thread no longer expected to run, the other three keep beating and the pings
    // come back.
    EXPECT_GE(manager.PingsWithin(600ms), 3);
}

// NOTIFY_SOCKET is cleared in case the environment of the test run has it; the fixture still sets
// WATCHDOG_USEC, yet the period reads zero, so the period depends on the socket being there.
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
    // HostLinkState::Failing prints as "host link failing"; the arguments 2 and 5 become the
    // queued count and the time-outs of the last minute.
    EXPECT_EQ(CServiceMonitor::CountsLine(counters, 2, 5),
              "Serving: 3 clients, 2 queued, host link failing, 5 time-outs in the last minute");
}

// Readiness as /health judges it: which reasons fail for a state of the counters.
TEST(Readiness, EachReasonFailsPastItsThresholdAndOnlyThen) {
    // The first limit bounds thread silence (20000 ms) and the second how long a request may wait
    // at the host (45000 ms), as the cases below exercise.
    const stats::CHealthLimits limits{Ms{20000}, Ms{45000}};
    using Setup = std::function<void(stats::CCounters&, std::int64_t now)>;
    const struct {
        const char* What;
        Setup Change;
        std::int64_t Later;  // ms added to the time of the look
        std::set<std::string> Failing;
    } cases[] = {
        {"all well", [](stats::CCounters&, std::int64_t) {}, 0, {}},
        {"listener not accepting", [](stats::CCounters& c, std::int64_t) { c.Accepting = false; }, 0, {"listener"}},
        {"host link not running", [](stats::CCounters& c, std::int64_t) { c.HostThread.Stop(); }, 0, {"host_link"}},
        {"host link failing",
         [](stats::CCounters& c, std::int64_t) { c.HostState = static_cast<int>(stats::HostLinkState::Failing); }, 0,
         {"host_link"}},
        {"request at the host within the answer limit",
         [](stats::CCounters& c, std::int64_t now) { c.HostOutstandingSinceMs = now - 45000; }, 0, {}},
        {"request at the host past the answer limit",
         [](stats::CCounters& c, std::int64_t now) { c.HostOutstandingSinceMs = now - 45001; }, 0, {"host_request"}},
        {"two time-outs in a row", [](stats::CCounters& c, std::int64_t) { c.TimeOutsInARow = 2; }, 0, {}},
        {"three time-outs in a row", [](stats::CCounters& c, std::int64_t) { c.TimeOutsInARow = 3; }, 0,
         {"timeouts_in_a_row"}},
        {"last answer long ago is only reported",
         [](stats::CCounters& c, std::int64_t now) { c.LastHostAnswerMs = now - 3600 * 1000; }, 0, {}},
        {"simulated host is a reason, not a failure", [](stats::CCounters& c, std::int64_t) { c.HostSimulated = true; },
         0, {}},
        {"journal unavailable", [](stats::CCounters& c, std::int64_t) { c.JournalAvailable = false; }, 0, {"journal"}},
        {"no journal kept",
         [](stats::CCounters& c, std::int64_t) {
             // A rows-in-doubt value of -1 with no journal means none is kept, which fails
             // nothing, unlike an unavailable journal whose rows in doubt stay 0.
             c.JournalAvailable = false;
             c.JournalRowsInDoubt = -1;
         },
         0, {}},
        {"threads silent just within the bound", [](stats::CCounters&, std::int64_t) {}, 20000, {}},
        {"every running thread silent past the bound", [](stats::CCounters& c, std::int64_t) { c.LogWriter.Stop(); },
         25000, {"thread_ui", "thread_host", "thread_accept"}},
    };
    for (const auto& c : cases) {
        stats::CCounters counters;
        // Every beat below happens at or after `now`, so none is older at the look than c.Later.
        const std::int64_t now = SteadyClockMs();
        // Fresh counters start from defaults, so each case first sets the all-well state that
        // Change then alters.
        counters.Accepting = true;
        counters.JournalAvailable = true;
        counters.JournalRowsInDoubt = 0;
        for (auto* beat : {&counters.UiThread, &counters.HostThread, &counters.AcceptThread, &counters.LogWriter}) {
            beat->Start();
        }
        c.Change(counters, now);
        // For the case past the answer limit, outstanding since now - 45001 is 45001 ms at the
        // look, one over 45000, so host_request fails; at exactly 45000 it passes. With Later
        // 25000 every started thread is past the 20000 bound, but the stopped log writer is not
        // judged.
        const stats::CHealthReport report = stats::Readiness(counters, now + c.Later, limits);
        std::set<std::string> failing;
        std::set<std::string> names;
        for (const auto& reason : report.Reasons) {
            names.insert(reason.Name);
            if (!reason.Ok) failing.insert(reason.Name);
        }
        EXPECT_EQ(failing, c.Failing) << c.What;
        // Ready must be false exactly when at least one reason fails.
        EXPECT_EQ(report.Ready, c.Failing.empty()) << c.What;
        // These ten reasons are reported whether they pass or fail; only host_simulated comes and
        // goes with the state.
        for (const char* always : {"listener", "thread_ui", "thread_host", "thread_accept", "thread_log", "host_link",
                                   "host_request", "last_answer", "timeouts_in_a_row", "journal"}) {
            EXPECT_EQ(names.count(always), 1u) << c.What << ": " << always;
        }
        EXPECT_EQ(names.count("host_simulated"), counters.HostSimulated ? 1u : 0u) << c.What;
    }
}

TEST(Readiness, JsonCarriesTheStatusWordAndEveryReason) {
    stats::CHealthReport report;
    report.Ready = false;
    // The listener reason has value -1 and the host_request reason has 46000; the expected JSON
    // below gives only the second a value field and escapes the quotes in its detail.
    report.Reasons = {{"listener", true, "accepting", -1}, {"host_request", false, "outstanding \"long\"", 46000}};
    EXPECT_EQ(stats::HealthJson(report),
              "{\"status\":\"unready\",\"reasons\":[{\"name\":\"listener\",\"ok\":true,\"detail\":\"accepting\"},"
              "{\"name\":\"host_request\",\"ok\":false,\"detail\":\"outstanding \\\"long\\\"\",\"value\":46000}]}\n");
    // An empty stuck list gives the status live; any entry turns it to stuck.
    EXPECT_EQ(stats::LivenessJson({}), "{\"status\":\"live\",\"stuck\":[]}\n");
    EXPECT_EQ(stats::LivenessJson({"host"}), "{\"status\":\"stuck\",\"stuck\":[\"host\"]}\n");
}

// The watchdog and /livez share one rule: a running thread is stuck once it
// has not beaten within the bound; a host that is down stops nothing.
TEST(Liveness, OnlyARunningThreadSilentPastTheBoundIsStuck) {
    stats::CCounters counters;
    const std::int64_t now = SteadyClockMs();  // at or before every beat
    counters.HostThread.Start();
    counters.LogWriter.Start();
    counters.HostState = static_cast<int>(stats::HostLinkState::Failing);
    counters.TimeOutsInARow = 10;
    // 100 ms after now with a 100 ms bound is not past the bound, so nothing is stuck even with
    // the host link failing after ten time-outs.
    EXPECT_TRUE(stats::StuckThreads(counters, now + 100, Ms{100}).empty());
    // 5000 ms later the two started threads are stuck, named host and log in that order; the UI
    // and accept threads were never started, so they are not listed.
    EXPECT_EQ(stats::StuckThreads(counters, now + 5000, Ms{100}), (std::vector<std::string>{"host", "log"}));
    counters.LogWriter.Stop();
    EXPECT_EQ(stats::StuckThreads(counters, now + 5000, Ms{100}), (std::vector<std::string>{"host"}));
}

TEST(MetricsText, RequestsByTranCodeAndCodeAndCumulativeRoundTrips) {
    stats::CCounters counters;
    counters.Requests.Add(62, 0);
    counters.Requests.Add(62, 0);
    counters.Requests.Add(62, 1007);
    counters.Requests.Add(68, 0);
    // 7 ms falls in the 0.01 bucket, 40 ms in 0.05 and 60000 ms past the 30 s bucket, so only +Inf
    // holds it. The buckets are cumulative, going 1, 1, 2, 2, 3, and the sum is 60.047 s.
    counters.HostRoundTrip.Observe(7);
    counters.HostRoundTrip.Observe(40);
    counters.HostRoundTrip.Observe(60000);
    stats::CMetricsInputs inputs;
    inputs.QueueLength = 4;
    // Any id but 62 is named Balance, so 68 prints as Balance.
    inputs.TranCodeName = [](std::int32_t id) { return id == 62 ? std::string("Sale") : std::string("Balance"); };
    // The quotes inside the version must come out escaped in the build_info label.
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

// What an operator reads off the page: answers by result and code, reloads,
// the last answer, the time-outs of the last hour and in a row, the process.
TEST(MetricsText, HostAnswersByCodeReloadsTimeOutsAndTheProcess) {
    stats::CCounters counters;
    counters.HostAnswers.Add(1, stats::ResponseCodeKey("00"));
    counters.HostAnswers.Add(1, stats::ResponseCodeKey("00"));
    counters.HostAnswers.Add(0, stats::ResponseCodeKey("51"));
    counters.Reloads = 2;
    counters.TimeOutsInARow = 1;
    // now is ten hours, so the time-out an hour and 1 ms earlier falls out of the window and the
    // last-hour count is 2.
    const std::int64_t now = 10 * 3600 * 1000;
    counters.TimeOutsLastHour.Add(now - 3600 * 1000 - 1);  // an hour and a moment ago: gone
    counters.TimeOutsLastHour.Add(now - 59 * 60 * 1000);
    counters.TimeOutsLastHour.Add(now);
    // Wall-clock milliseconds render as seconds with three decimals: 1765000000500 becomes
    // 1765000000.500.
    counters.LastHostAnswerWallMs = 1765000000500;
    // Outstanding since 1500 ms before now renders as 1.500 seconds.
    counters.HostOutstandingSinceMs = now - 1500;
    counters.JournalAvailable = false;
    stats::CMetricsInputs inputs;
    inputs.NowMs = now;
    inputs.Ready = 0;
    // The figures come from this test process, so the expected lines below are built from whatever
    // values were read.
    stats::ReadProcessFigures(inputs);
    ASSERT_GT(inputs.OpenFds, 0);
    ASSERT_GT(inputs.ResidentBytes, 0);
    const std::string text = stats::RenderMetrics(counters, inputs);
    for (const std::string& line : {
             std::string("vornique_host_answers_total{result=\"approved\",response_code=\"00\"} 2\n"),
             std::string("vornique_host_answers_total{result=\"declined\",response_code=\"51\"} 1\n"),
             std::string("vornique_reloads_total 2\n"),
             std::string("vornique_host_timeouts_last_hour 2\n"),
             std::string("vornique_host_timeouts_in_a_row 1\n"),
             std::string("vornique_host_request_outstanding_seconds 1.500\n"),
             std::string("vornique_host_last_answer_timestamp_seconds 1765000000.500\n"),
             std::string("vornique_journal_available 0\n"),
             std::string("vornique_ready 0\n"),
             "process_open_fds " + std::to_string(inputs.OpenFds) + "\n",
             "process_resident_memory_bytes " + std::to_string(inputs.ResidentBytes) + "\n",
             std::string("# TYPE vornique_host_answers_total counter\n"),
             std::string("# TYPE process_open_fds gauge\n"),
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    // Every sample has its HELP and TYPE lines, once, before it.
    std::set<std::string> typed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            // Takes the name between "# TYPE " and the next space.
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(typed.insert(name).second) << "twice: " << name;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::string name = line.substr(0, line.find_first_of("{ "));
        // A histogram's _bucket, _sum and _count samples fall under the TYPE of the base name, so
        // a suffix is stripped only when that base name was typed.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s(suffix);
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0 &&
                typed.count(name.substr(0, name.size() - s.size())) > 0) {
                name = name.substr(0, name.size() - s.size());
            }
        }
        EXPECT_EQ(typed.count(name), 1u) << "no TYPE before " << line;
    }
}

// The --status screen from a page: each line the operator looks for.
TEST(StatusScreen, OneScreenFromTheMetricsPage) {
    const std::string page =
        "vornique_listener_accepting 1\nvornique_ready 1\nvornique_connected_clients 3\nvornique_queue_length 1\n"
        "vornique_host_link_state 1\nvornique_host_request_outstanding_seconds 0.250\n"
        "vornique_host_last_answer_timestamp_seconds 1000.000\nvornique_host_timeouts_last_hour 4\n"
        "vornique_host_timeouts_in_a_row 0\n"
        "vornique_host_answers_total{result=\"approved\",response_code=\"00\"} 12\n"
        "vornique_host_answers_total{result=\"declined\",response_code=\"51\"} 2\n"
        "vornique_host_answers_total{result=\"declined\",response_code=\"05\"} 1\n"
        "vornique_journal_available 1\nvornique_journal_rows_in_doubt 2\nvornique_log_failing 1\n"
        "vornique_log_entries_lost_total 7\nvornique_reloads_total 1\nprocess_open_fds 31\nprocess_max_fds 4096\n"
        "process_resident_memory_bytes 10485760\nvornique_build_info{version=\"RU 5.02\"} 1\n";
    // At 1042 s, the last answer at 1000 s is 42 s ago. The outstanding 0.250 s shows as 0.2 s,
    // and the declined answers 2 + 1 total 3, listed by code with 05 before 51.
    const CStatusScreen screen = RenderStatusScreen(page, 1042 * 1000);
    EXPECT_TRUE(screen.Ready);
    for (const char* line : {
             "Vornique RU 5.02: serving, ready\n",
             "Lanes           3 connected\n",
             "Queue           1 requests\n",
             "Host link       connected; a request waiting 0.2 s\n",
             " (42 s ago)\n",
             "Time-outs       4 in the last hour, 0 in a row\n",
             "Host answers    12 approved, 3 declined (05: 1, 51: 2)\n",
             "Journal         available\n",
             "Rows in doubt   2\n",
             "Audit log       FAILING, 7 entries lost\n",
             "Reloads         1\n",
             "Process         31 descriptors open of 4096, 10.0 MiB resident\n",
         }) {
        EXPECT_NE(screen.Text.find(line), std::string::npos) << line << "in\n" << screen.Text;
    }
    const struct {
        const char* Page;
        bool Ready;
        const char* Says;
    } states[] = {
        {"vornique_listener_accepting 0\nvornique_ready 0\n", false, "NOT SERVING"},
        {"vornique_listener_accepting 1\nvornique_ready 0\n", false, "serving, NOT READY"},
        {"vornique_listener_accepting 1\nvornique_ready 0\nvornique_journal_available 0\nvornique_journal_rows_in_doubt 0\n",
         false, "Journal         UNAVAILABLE"},
        {"vornique_listener_accepting 1\nvornique_ready 1\nvornique_journal_available 0\n", true,
         "Journal         none kept"},
    };
    // Pages lacking lines still render. An unavailable journal with a rows-in-doubt line of 0
    // reads UNAVAILABLE and is not ready, while one with no such line reads "none kept" and stays
    // ready.
    for (const auto& state : states) {
        const CStatusScreen s = RenderStatusScreen(state.Page, 0);
        EXPECT_EQ(s.Ready, state.Ready) << state.Page;
        EXPECT_NE(s.Text.find(state.Says), std::string::npos) << s.Text;
    }
}

// --status reads a running headless server; the window program shows its own
// state and refuses the option rather than starting a second gateway.
TEST(StatusScreen, OnlyTheHeadlessServerTakesTheOption) {
    const char* const argv[] = {"program", "--status", "--metrics", "127.0.0.1:9101"};
    CServerOptions server;
    // An empty Exit means parsing succeeded and the program goes on.
    const CParsedOptions headless = ParseServerOptions(EProgram::Server, 4, argv, server);
    EXPECT_FALSE(headless.Exit.has_value()) << headless.Error;
    EXPECT_TRUE(server.Status);
    EXPECT_EQ(server.Metrics, "127.0.0.1:9101");

    CServerOptions window;
    const CParsedOptions refused = ParseServerOptions(EProgram::Window, 4, argv, window);
    ASSERT_TRUE(refused.Exit.has_value());
    EXPECT_EQ(*refused.Exit, EExitStatus::Usage);
    // rfind at position 0 checks that the error starts with this text.
    EXPECT_EQ(refused.Error.rfind("--status is for vornique-server", 0), 0u) << refused.Error;
}

// A simulated host is said by the status line, the metrics and a reason of
// /health, and it is no health problem: the demo and CI run on it.
TEST(SimulatedHost, StatusLineMetricsAndHealthSaySo) {
    // These counters serve both cases; only HostSimulated changes between them.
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
        // Default inputs are enough here: the gauge and its TYPE line must appear whether or not
        // the host is simulated.
        const std::string text = stats::RenderMetrics(counters, {});
        EXPECT_NE(text.find(c.Gauge), std::string::npos) << text;
        EXPECT_NE(text.find("# TYPE vornique_host_simulated gauge\n"), std::string::npos) << text;
        const stats::CHealthReport health = stats::Readiness(counters, SteadyClockMs(), stats::CHealthLimits{});
        EXPECT_TRUE(health.Ready) << stats::HealthJson(health);
        std::vector<stats::CHealthReason> notes;
        for (const auto& reason : health.Reasons) {
            if (reason.Name == "host_simulated") notes.push_back(reason);
        }
        // Without a simulated host there is no host_simulated reason at all; with one there is
        // exactly one, and it passes.
        ASSERT_EQ(notes.size(), c.Notes);
        if (c.Simulated) {
            EXPECT_TRUE(notes[0].Ok);
            EXPECT_NE(notes[0].Detail.find("host simulated"), std::string::npos) << notes[0].Detail;
        }
    }
}

TEST(RequestCounts, ManyThreadsManyPairsNothingLost) {
    // Four threads each add 4000 counts, so the total must be 16000. The trancodes 60 to 69 each
    // see both code 0 and code 1007, since i % 7 == 0 hits every residue of 10 within 70 steps,
    // giving 20 pairs and no overflow.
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
