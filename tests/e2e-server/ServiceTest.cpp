// The server as a service manager runs it: notifications on the test's own
// NOTIFY_SOCKET, the watchdog, the metrics and health endpoint, the listen
// address and the allowed networks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "LaneProbe.h"
#include "TestEnv.h"
#include "config/CMerchantParamStore.h"

namespace vornique::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Directory of the built binaries, fixed at compile time: the server, the client and the host
// library each tests loads are all resolved under it.
const std::string BinDir = VORNIQUE_BIN_DIR;

// The service manager's end: a Unix datagram socket in the test's directory.
class CNotifySocket {
public:
    // The socket is created and bound here. Bound() is true only when both steps worked, so tests
    // assert it before pointing NOTIFY_SOCKET at the path.
    explicit CNotifySocket(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path to fit, always leaving it terminated.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Closes the descriptor and removes the socket file. The unlink runs even when bind failed, so
    // a leftover file never stops a later bind to the same path.
    ~CNotifySocket() {
        if (m_fd >= 0) ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    // Copying is removed because two copies would both close the one descriptor and unlink the one
    // path.
    CNotifySocket(const CNotifySocket&) = delete;
    CNotifySocket& operator=(const CNotifySocket&) = delete;

    bool Bound() const { return m_bound; }

    // The next message (one datagram may carry several lines), or "" after `bound`.
    std::string Next(std::chrono::milliseconds bound) {
        // Waits up to `bound` for one datagram. A poll time-out (0) and a poll error (negative)
        // both give "", as does an empty datagram, so "" means only "nothing usable".
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return {};
        char buffer[4096];
        // One recv takes exactly one datagram. A datagram longer than 4096 bytes is cut, and the
        // rest of it is lost.
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // Messages until one starts with `wanted` (included), within `bound`.
    std::vector<std::string> Until(const std::string& wanted, std::chrono::milliseconds bound) {
        // Each message is kept as it came, so a caller can print the whole exchange when an
        // expectation fails.
        std::vector<std::string> seen;
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            // The wait left is worked out again on each pass. The 1 ms floor keeps poll from
            // getting 0, which returns at once, or a negative count, which waits without end once
            // the deadline is past.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            std::string message = Next(std::max(left, 1ms));
            if (message.empty()) continue;
            seen.push_back(message);
            // rfind(x, 0) == 0 is a prefix test. The wanted message is pushed before the break, so
            // on success it is the last element. On a time-out it is simply absent, and callers
            // must check.
            if (message.rfind(wanted, 0) == 0) break;
        }
        return seen;
    }

    // Watchdog pings, with their arrival times, until a message starts with
    // `wanted` or `done()` says so, within `bound`; true when it came.
    bool PingsUntil(const std::string& wanted, const std::function<bool()>& done, std::chrono::milliseconds bound,
                    std::vector<Clock::time_point>& pings) {
        // The fixed 50 ms poll lets `done()` run at least that often even when nothing arrives. An
        // empty `wanted` turns off the prefix test, and an empty `done` turns off the predicate.
        // With both empty the loop runs the whole bound and returns false.
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            const std::string message = Next(50ms);
            // A ping counts only when the datagram is exactly "WATCHDOG=1", and it is stamped when
            // recv returned, not when the server sent it.
            if (message == "WATCHDOG=1") pings.push_back(Clock::now());
            if (!wanted.empty() && message.rfind(wanted, 0) == 0) return true;
            if (done && done()) return true;
        }
        return false;
    }

    // Every message within `span`.
    std::vector<std::string> For(std::chrono::milliseconds span) {
        // Unlike Until, this never stops early: it gathers every non-empty datagram until the span
        // is used up.
        std::vector<std::string> seen;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            std::string message = Next(std::max(left, 1ms));
            if (!message.empty()) seen.push_back(message);
        }
        return seen;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

// The longest time without a ping from `from` to `to`, pings between.
std::chrono::milliseconds LongestGap(Clock::time_point from, const std::vector<Clock::time_point>& pings,
                                     Clock::time_point to) {
    // Example: from = 0, pings at 400 and 900, to = 1500. The gaps are 400, 500 and 600, so the
    // result is 600 ms. With no pings the result is to − from.
    Clock::duration longest{0};
    Clock::time_point last = from;
    for (const auto at : pings) {
        longest = std::max(longest, at - last);
        last = at;
    }
    longest = std::max(longest, to - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// Counts exact matches only; a message that merely starts with `message` is not counted.
std::size_t CountOf(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// True when any message starts with `prefix`; an empty list gives false.
bool Has(const std::vector<std::string>& messages, const std::string& prefix) {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

// The messages that are not the periodic status and watchdog lines.
std::vector<std::string> StateChanges(const std::vector<std::string>& messages) {
    std::vector<std::string> states;
    for (const auto& m : messages) {
        // STATUS= and EXTEND_TIMEOUT_USEC= are dropped by prefix and WATCHDOG=1 by exact match.
        // What is left, such as READY=1, RELOADING=1 and STOPPING=1, can then be compared as an
        // exact sequence however many periodic lines came between.
        if (m.rfind("STATUS=", 0) != 0 && m != "WATCHDOG=1" && m.rfind("EXTEND_TIMEOUT_USEC=", 0) != 0) {
            states.push_back(m);
        }
    }
    return states;
}

// Status stays 0 when the reply did not start with an HTTP/1.x status line.
struct CHttpAnswer {
    int Status = 0;
    std::string Body;
};

// One HTTP/1.0 GET over loopback; status 0 when there was no answer.
CHttpAnswer HttpGet(int port, const std::string& path) {
    // HTTP/1.0 makes the server close the connection after its answer, so reading until recv
    // returns 0 collects the whole reply.
    CHttpAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 30 s receive time-out bounds each recv. A server that stops answering makes recv return
    // −1, which ends the loop with whatever arrived.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string all;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        // For "HTTP/1.0 200 OK" the status is characters 9 to 11, "200". The size test needs at
        // least 13 characters so that substr has three digits to read.
        if (all.rfind("HTTP/1.", 0) == 0 && all.size() > 12) answer.Status = std::stoi(all.substr(9, 3));
        // The body is everything after the first blank line; without one, Body stays empty.
        const auto body = all.find("\r\n\r\n");
        if (body != std::string::npos) answer.Body = all.substr(body + 4);
    }
    ::close(fd);
    return answer;
}

// The value of one sample line of the exposition text; -1 when absent.
long long Sample(const std::string& metrics, const std::string& name) {
    // The exposition text is scanned line by line and the first match wins.
    std::istringstream lines(metrics);
    std::string line;
    while (std::getline(lines, line)) {
        // The name must be followed by a space, so "vornique_queue_length" cannot match a longer
        // metric that starts with it. Labelled samples are passed with their braces as part of the
        // name. Lines beginning with "#" never match. stoll reads only the leading integer, so
        // "2.5" gives 2. −1 keeps an absent sample apart from a real 0.
        if (line.rfind(name + " ", 0) == 0) return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
}


// Any family other than AF_INET is treated as IPv6. sockaddr_storage holds either address, and
// `length` tells connect which one was filled in. The socket is closed at once, so the result only
// says whether the connection was established.
bool ConnectsTo(int family, const char* address, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(to);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &in.sin_addr);
        length = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address, &in6.sin6_addr);
        length = sizeof in6;
    }
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// Descriptors a process holds now.
int OpenDescriptors(pid_t pid) {
    // The error_code overloads keep a vanished process or an unreadable directory from throwing:
    // counting stops and the number so far is returned, 0 when the directory never opened.
    std::error_code ec;
    int count = 0;
    // Each entry in /proc/<pid>/fd is one open descriptor of that process.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

// A connection begun without waiting for it (the server may never accept it).
int ConnectWithoutWaiting(int port) {
    // Non-blocking, so connect returns at once whether or not the handshake is done. The kernel
    // can complete it into the listen backlog even if the server never calls accept. The caller
    // owns the returned descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

// Each test runs in its own temporary directory, taken from InTempDir through `dir`. The server,
// its logs, its parameters and the notify socket all live there.
class ServiceTest : public InTempDir {
protected:
    // The child inherits the environment when it is spawned, so every variable here must be in
    // place before Start. Inherited service-manager variables are removed so that a harness itself
    // run under a manager does not pass its own socket or watchdog to the server. The instance
    // name is set to the temporary directory, and the timings are shortened.
    void SetUp() override {
        ::setenv("VORNIQUE_INSTANCE_NAME", Dir().c_str(), 1);
        ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=50,DrainPoll=10,RetryPause=100,ProgressBeat=50", 1);
        ::setenv("VEDE_API_LIBRARY", (BinDir + "/libvede_api.so").c_str(), 1);
        ::unsetenv("VEDE_HOST");
        ::unsetenv("VEDE_SIM_FAULTS");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        ::unsetenv("NOTIFY_SOCKET");
        // The server refuses to start without merchant parameters; a BIN and a terminal id are
        // enough for it to run. The test at the end that stores only defaults shows the refusal.
        SetParams();
    }
    void TearDown() override {
        // Undoes the variables tests may set. VORNIQUE_TIMINGS and the instance name are
        // overwritten by the next SetUp anyway.
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "VEDE_HOST", "VEDE_SIM_FAULTS", "VEDE_API_LIBRARY"}) {
            ::unsetenv(name);
        }
    }

    // The directory is passed to the server with -C and used as the base of every file the tests
    // create.
    std::string Dir() const { return dir.Path().string(); }

    void SetParams() {
        CMerchantParamStore store(Dir());
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "4242"));
        ASSERT_TRUE(store.SetParams(set));
    }

    void Start(std::vector<std::string> extra = {}) {
        // Port 0 lets the system choose a free lane port, which WaitListening then reads from the
        // server's standard output. Extra options go after the defaults.
        std::vector<std::string> args{"-C", Dir(), "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The server's standard error goes to server.err, which ErrorText reads back.
        server = std::make_unique<CChildProcess>(BinDir + "/vornique-server", args, Dir() + "/server.err");
        ASSERT_TRUE(server->Started());
    }

    // Reads standard output up to the "Listening on port" line, taking the
    // metrics port on the way.
    void WaitListening() {
        std::string line;
        // Standard output is expected to hold an optional "Metrics on port N" line and then
        // "Listening on port N". Any other line fails the assertion, and a read that gets nothing
        // within 60 s fails it too.
        for (;;) {
            ASSERT_TRUE(server->ReadLine(line, 60s)) << server->ErrorText();
            if (line.rfind("Metrics on port ", 0) == 0) {
                // "Metrics on port " is 16 characters long, so the number starts at offset 16.
                metricsPort = std::stoi(line.substr(16));
                continue;
            }
            ASSERT_EQ(line.rfind("Listening on port ", 0), 0u) << line;
            // "Listening on port " is 18 characters long.
            port = std::stoi(line.substr(18));
            return;
        }
    }

    // Used when the server never gets as far as listening, for instance while the card host cannot
    // be reached, so the metrics line is the only one to wait for.
    void ReadMetricsPort() {
        std::string line;
        ASSERT_TRUE(server->ReadLine(line, 60s)) << server->ErrorText();
        ASSERT_EQ(line.rfind("Metrics on port ", 0), 0u) << line;
        metricsPort = std::stoi(line.substr(16));
    }

    std::string RunClient(std::vector<std::string> args, int* status = nullptr) {
        // The lane port read by WaitListening is put first, so this must run only after
        // WaitListening.
        args.insert(args.begin(), {"--port", std::to_string(port)});
        CChildProcess client(BinDir + "/vornique-client", args, Dir() + "/client.err");
        std::string out = client.ReadAll(60s);
        // The output is read to its end before waiting. A client whose output fills the pipe could
        // not exit while nobody reads it.
        const int code = client.Wait(60s);
        if (status != nullptr) *status = code;
        return out;
    }

    std::string ReadLog() const { return ReadDailyLogs(dir.Path()); }

    // SIGTERM asks for an orderly stop, and the test expects exit code 0 within 120 s. A stop that
    // takes longer or ends badly fails the test.
    void Stop() {
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(120s), 0) << server->ErrorText();
    }

    std::unique_ptr<CChildProcess> server;
    int port = 0;
    // −1 until a "Metrics on port" line is read, so ASSERT_GT(metricsPort, 0) shows that the
    // server printed one.
    int metricsPort = -1;
};

// The notify socket is bound before Start so that no datagram from the server's start is lost.
TEST_F(ServiceTest, NotifiesReadyOnceListeningReloadingThenReadyAroundAReloadAndStopping) {
    CNotifySocket manager(Dir() + "/notify");
    ASSERT_TRUE(manager.Bound());
    ::setenv("NOTIFY_SOCKET", (Dir() + "/notify").c_str(), 1);
    Start();
    const auto start = manager.Until("READY=1", 60s);
    // Only READY=1 may appear before the first READY among the state changes, that is, no
    // RELOADING or STOPPING during start-up.
    ASSERT_EQ(StateChanges(start), std::vector<std::string>{"READY=1"});
    WaitListening();
    int status = -1;
    RunClient({"--server-version"}, &status);
    EXPECT_EQ(status, 0);

    // What ExecReload runs: it returns once the server serves again.
    CChildProcess reload(BinDir + "/vornique-server", {"--reload", std::to_string(server->Pid())},
                         Dir() + "/reload.err");
    // The reload command must exit 0. The client run right after it must already succeed, which
    // shows that the reload command waits until the server serves again.
    EXPECT_EQ(reload.Wait(120s), 0) << reload.ErrorText();
    RunClient({"--server-version"}, &status);
    EXPECT_EQ(status, 0) << "serving as soon as the reload command returned";
    // The datagrams sent during the reload wait in the socket's buffer, so they are read in the
    // order sent. A short bound is enough because READY=1 should already be queued.
    const auto reloading = manager.Until("READY=1", 5s);
    EXPECT_EQ(StateChanges(reloading), (std::vector<std::string>{"RELOADING=1", "READY=1"}));
    EXPECT_TRUE(Has(reloading, "STATUS=Reloading")) << ::testing::PrintToString(reloading);

    server->Signal(SIGTERM);
    // After SIGTERM, STOPPING=1 must be the only state change before the exit.
    const auto stopping = manager.Until("STOPPING=1", 60s);
    EXPECT_EQ(StateChanges(stopping), std::vector<std::string>{"STOPPING=1"});
    EXPECT_EQ(server->Wait(120s), 0) << server->ErrorText();
}

TEST_F(ServiceTest, StatusLineShowsClientsQueueHostLinkAndTimeOuts) {
    CNotifySocket manager(Dir() + "/notify");
    ASSERT_TRUE(manager.Bound());
    ::setenv("NOTIFY_SOCKET", (Dir() + "/notify").c_str(), 1);
    Start();
    WaitListening();
    int status = -1;
    // A balance inquiry makes the host link connect, so the status line changes from "not yet
    // connected" to "connected". The client's exit status is not checked here.
    RunClient({"--tran", "Balance", "--acct", "6011000000001234", "--exp", "1225"}, &status);
    const auto messages =
        manager.Until("STATUS=Serving: 0 clients, 0 queued, host link connected (simulated card host), ", 30s);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(),
              "STATUS=Serving: 0 clients, 0 queued, host link connected (simulated card host), 0 time-outs in the last "
              "minute")
        << ::testing::PrintToString(messages);
    Stop();
}

// The stand-in library approves from a local ledger: nobody may mistake it
// for the card host, so every surface an operator looks at says so, and the
// library's path, version and host are named at the start.
TEST_F(ServiceTest, TheSimulatedHostSaysSoOnEverySurface) {
    // StatusPeriod=20 is added to the timings below so that status lines come often.
    CNotifySocket manager(Dir() + "/notify");
    ASSERT_TRUE(manager.Bound());
    ::setenv("NOTIFY_SOCKET", (Dir() + "/notify").c_str(), 1);
    ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=50,DrainPoll=10,RetryPause=100,ProgressBeat=50,StatusPeriod=20", 1);
    Start({"--metrics", "127.0.0.1:0"});
    WaitListening();
    ASSERT_GT(metricsPort, 0);
    std::vector<std::string> notified = manager.Until("READY=1", 60s);

    const std::string library = "Host library " + BinDir +
                                "/libvede_api.so (stand-in \"VQ VEDE host library 1.0\", host in-process): simulated "
                                "card host";
    const std::string warning = "WARNING: the card host is simulated";
    // The line may come before or after READY.
    const std::string status = "STATUS=Serving: 0 clients, 0 queued, host link not yet connected (simulated card host)";
    // Until stopped at READY, so a status line sent after READY is fetched with a second, bounded
    // read and added to the list.
    if (!Has(notified, status)) {
        const auto more = manager.Until(status, 30s);
        notified.insert(notified.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(Has(notified, status)) << ::testing::PrintToString(notified);

    // The simulated host must show in the metrics as 1, and in /health as a check that passes with
    // a 200 status.
    const std::string metrics = HttpGet(metricsPort, "/metrics").Body;
    EXPECT_EQ(Sample(metrics, "vornique_host_simulated"), 1) << metrics;
    const CHttpAnswer health = HttpGet(metricsPort, "/health");
    EXPECT_EQ(health.Status, 200) << "simulated is not a failure: the demo and CI run on it";
    EXPECT_NE(health.Body.find("{\"name\":\"host_simulated\",\"ok\":true,\"detail\":\"host simulated"),
              std::string::npos)
        << health.Body;

    // The title line comes with the first refresh of the running status.
    for (int look = 0; look < 3000 && server->ErrorText().find("#Sockets->") == std::string::npos; ++look) {
        // Up to 3000 pauses of 10 ms, about 30 s, for the status title line to reach standard
        // error. A missing title then fails its own expectations further down.
        std::this_thread::sleep_for(10ms);
    }
    // The daily log is read only after the stop.
    Stop();
    // The log's writer has written everything once the server ended.
    const std::string log = ReadLog();
    // The library line and the warning must appear both in the daily log and, prefixed with the
    // program name, on standard error.
    EXPECT_NE(log.find(library), std::string::npos) << log;
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    const std::string err = server->ErrorText();
    EXPECT_NE(err.find("vornique-server: " + library + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("vornique-server: " + warning), std::string::npos) << err;
    // The title line must show the socket count and, at its end, that the card host is simulated.
    // "OFFLINE" must not appear anywhere in the error text.
    EXPECT_NE(err.find("#Sockets-> 0     "), std::string::npos) << "the title line: " << err;
    EXPECT_NE(err.find("    SIMULATED CARD HOST\n"), std::string::npos) << "the title line: " << err;
    EXPECT_EQ(err.find("OFFLINE"), std::string::npos) << "a start's offline title is no news: " << err;
}

// SetUp removed NOTIFY_SOCKET, so the server has nowhere to send notifications and must still
// start, serve a client and stop cleanly.
TEST_F(ServiceTest, WithoutNotifySocketNothingIsSentAndTheServerRunsAsBefore) {
    Start();
    WaitListening();
    int status = -1;
    RunClient({"--server-version"}, &status);
    EXPECT_EQ(status, 0);
    Stop();
}

// 300000 µs is a 300 ms watchdog. Port 9 on loopback has no listener, so the server stays in its
// host retry wait and never becomes ready.
TEST_F(ServiceTest, WatchdogPingsGoOnThroughTheHostRetryWaitAndHealthSaysWhy) {
    CNotifySocket manager(Dir() + "/notify");
    ASSERT_TRUE(manager.Bound());
    ::setenv("NOTIFY_SOCKET", (Dir() + "/notify").c_str(), 1);
    ::setenv("WATCHDOG_USEC", "300000", 1);
    // Nothing listens on the discard port of loopback: the host cannot be reached.
    ::setenv("VEDE_HOST", "127.0.0.1:9", 1);
    Start({"--metrics", "127.0.0.1:0"});
    // Only the metrics line is read, because the lane listener is not open while the host cannot
    // be reached.
    ReadMetricsPort();

    // In 1500 ms at least three pings must arrive, with a waiting status, a time-out extension and
    // no READY=1.
    const auto waiting = manager.For(1500ms);
    EXPECT_GE(CountOf(waiting, "WATCHDOG=1"), 3u) << ::testing::PrintToString(waiting);
    EXPECT_TRUE(Has(waiting, "STATUS=Waiting for the card host")) << ::testing::PrintToString(waiting);
    EXPECT_TRUE(Has(waiting, "EXTEND_TIMEOUT_USEC=")) << ::testing::PrintToString(waiting);
    EXPECT_EQ(CountOf(waiting, "READY=1"), 0u);

    const CHttpAnswer health = HttpGet(metricsPort, "/health");
    // 503 plus a body containing "not" is what /health gives while the host is not reached. The
    // metrics show that the listener does not accept.
    EXPECT_EQ(health.Status, 503);
    EXPECT_NE(health.Body.find("not"), std::string::npos) << health.Body;
    const CHttpAnswer metrics = HttpGet(metricsPort, "/metrics");
    EXPECT_EQ(Sample(metrics.Body, "vornique_listener_accepting"), 0) << metrics.Body;

    // Stops the server directly instead of through Stop, since the lane port was never read.
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(120s), 0) << server->ErrorText();
}

// DrainMinimum=1500 makes the drain after SIGTERM last at least 1.5 s. The 1000 ms window after
// STOPPING=1 therefore falls inside the drain and must hold at least two pings of a 300 ms
// watchdog.
TEST_F(ServiceTest, WatchdogPingsGoOnThroughAStopsDrain) {
    CNotifySocket manager(Dir() + "/notify");
    ASSERT_TRUE(manager.Bound());
    ::setenv("NOTIFY_SOCKET", (Dir() + "/notify").c_str(), 1);
    ::setenv("WATCHDOG_USEC", "300000", 1);
    ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=1500,DrainPoll=10,RetryPause=100,ProgressBeat=50", 1);
    Start();
    WaitListening();
    (void)manager.Until("READY=1", 60s);
    server->Signal(SIGTERM);
    (void)manager.Until("STOPPING=1", 60s);
    const auto draining = manager.For(1000ms);
    EXPECT_GE(CountOf(draining, "WATCHDOG=1"), 2u) << ::testing::PrintToString(draining);
    EXPECT_EQ(server->Wait(120s), 0) << server->ErrorText();
}

// A reload waits for the request at a host that does not answer, up to the
// answer limit, which is longer than the watchdog interval: the waiting
// thread keeps its heartbeat, so the pings go on.
TEST_F(ServiceTest, WatchdogPingsGoOnWhileAReloadWaitsForAStalledHost) {
    // The notify socket must be bound before Start, as in the other watchdog tests.
    CNotifySocket manager(Dir() + "/notify");
    ASSERT_TRUE(manager.Bound());
    ::setenv("NOTIFY_SOCKET", (Dir() + "/notify").c_str(), 1);
    // 1500 ms, passed in microseconds as "1500000". HostAnswerLimit=4000 is longer than that, so a
    // reload that waits for the stalled request outlasts the watchdog.
    constexpr auto Watchdog = 1500ms;
    ::setenv("WATCHDOG_USEC", std::to_string(Watchdog.count() * 1000).c_str(), 1);
    ::setenv("VEDE_SIM_FAULTS", "drop=1", 1);  // the host answers nothing
    ::setenv("VORNIQUE_TIMINGS",
             "DrainMinimum=50,DrainPoll=10,RetryPause=100,ProgressBeat=50,HostAnswerLimit=4000,HostClockResolution=10",
             1);
    // The metrics endpoint is needed to see when the sale reaches the host.
    Start({"--metrics", "127.0.0.1:0"});
    WaitListening();
    ASSERT_TRUE(manager.Until("READY=1", 60s).size() > 0);
    // The sale runs in its own process while the test goes on. Its 60 s time-out is longer than
    // the 4 s answer limit.
    CChildProcess sale(BinDir + "/vornique-client",
                       {"--port", std::to_string(port), "--tran", "Sale", "--acct", "6011000000001234", "--exp", "1225",
                        "--amount", "1.00", "--timeout", "60", "-q"},
                       Dir() + "/sale.err");
    // The sale is at the host before the reload is asked for.
    bool atHost = false;
    // Polls the metrics up to 1000 times, with 10 ms pauses between, until the outstanding-request
    // sample is present and not 0.000, which shows that a request is waiting at the host.
    for (int look = 0; look < 1000 && !atHost; ++look) {
        const std::string metrics = HttpGet(metricsPort, "/metrics").Body;
        atHost = metrics.find("vornique_host_request_outstanding_seconds 0.000") == std::string::npos &&
                 metrics.find("vornique_host_request_outstanding_seconds ") != std::string::npos;
        if (!atHost) std::this_thread::sleep_for(10ms);
    }
    // Without a request at the host, the reload would not have to wait and the test would show
    // nothing.
    ASSERT_TRUE(atHost);

    const auto asked = Clock::now();
    // SIGHUP asks for the reload. Pings are collected from this moment until READY=1, and the gaps
    // are measured from `asked`.
    server->Signal(SIGHUP);
    std::vector<Clock::time_point> pings;
    ASSERT_TRUE(manager.PingsUntil("READY=1", {}, 60s, pings));
    const auto ready = Clock::now();
    const auto reload = std::chrono::duration_cast<std::chrono::milliseconds>(ready - asked);
    // Measured over the whole reload, including the time before the first ping.
    const auto gap = LongestGap(asked, pings, ready);
    std::cout << "reload waiting for a stalled host: " << reload.count() << " ms, longest ping gap " << gap.count()
              << " ms (watchdog " << Watchdog.count() << " ms)" << std::endl;
    // RecordProperty adds the number to the test's entry in Google Test's XML report.
    RecordProperty("longest_ping_gap_ms", static_cast<int>(gap.count()));
    // If the reload finished within one watchdog interval, any ping pattern would pass, so that
    // case is an assertion failure and not a pass.
    ASSERT_GT(reload, Watchdog) << "the reload must outlast the watchdog for this to show anything";
    EXPECT_LT(gap, Watchdog);
    // Only checks that the sale's process ended; its reply is not checked.
    EXPECT_GE(sale.Wait(60s), 0) << sale.ErrorText();
    Stop();
}

// Compressing a backlog of large old days keeps the log writer busy for
// longer than the watchdog interval: it beats between chunks.
TEST_F(ServiceTest, WatchdogPingsGoOnWhileTheLogWriterCompressesABacklog) {
    // The server looks for its day logs in this directory under the test's directory.
    const std::filesystem::path logs = dir.Path() / "VELTRAX_LOGS";
    std::filesystem::create_directories(logs);
    // Log-like text that deflate has to work on: 8 days of 4 MiB each, enough
    // to outlast the watchdog on an idle machine too.
    std::mt19937_64 random(7);
    // Eight files of 4u << 20 = 4,194,304 bytes each, 32 MiB in all. The generator's fixed seed of
    // 7 makes the content the same on every run, and the random fields keep deflate from finishing
    // quickly.
    std::vector<std::filesystem::path> days;
    for (const char* name : {"Vornique01022026.log", "Vornique01032026.log", "Vornique01042026.log",
                             "Vornique01052026.log", "Vornique01062026.log", "Vornique01072026.log",
                             "Vornique01082026.log", "Vornique01092026.log"}) {
        std::string text;
        // Reserving the full size avoids repeated regrowth while the lines are appended.
        text.reserve(4u << 20);
        while (text.size() < (4u << 20)) {
            char line[160];
            // Each line is far shorter than 160 bytes, so snprintf never cuts one.
            std::snprintf(line, sizeof line, "[%02u:%02u:%02u]RESPONSE from VEDE ->%06u %016llx\r\n----------\r\n",
                          static_cast<unsigned>(random() % 24), static_cast<unsigned>(random() % 60),
                          static_cast<unsigned>(random() % 60), static_cast<unsigned>(random() % 1000000),
                          static_cast<unsigned long long>(random()));
            text += line;
        }
        days.push_back(logs / name);
        // The temporary stream is flushed and closed at the end of the statement, so each file is
        // complete before the server starts.
        std::ofstream(days.back(), std::ios::binary) << text;
    }
    // The socket is bound after the files are written and before Start, so no notification from
    // the start is missed.
    CNotifySocket manager(Dir() + "/notify");
    ASSERT_TRUE(manager.Bound());
    ::setenv("NOTIFY_SOCKET", (Dir() + "/notify").c_str(), 1);
    constexpr auto Watchdog = 1500ms;
    ::setenv("WATCHDOG_USEC", std::to_string(Watchdog.count() * 1000).c_str(), 1);
    const auto started = Clock::now();
    // The option hands the server a threshold in days that leads it to compress the prepared
    // files, which the test then waits for.
    Start({"--log-compress-days", "7"});
    // True once none of the original files is left, the sign that the backlog has been compressed.
    const auto compressed = [&] {
        return std::none_of(days.begin(), days.end(), [](const auto& day) { return std::filesystem::exists(day); });
    };
    // The monitor's first status line comes before the log writer starts on
    // the backlog; the gaps are measured from it.
    std::vector<Clock::time_point> pings;
    // The first STATUS= line marks when monitoring began. Pings are collected from the start of
    // the run.
    ASSERT_TRUE(manager.PingsUntil("STATUS=", {}, 60s, pings));
    const auto monitoring = Clock::now();
    // Waits up to 120 s, checking `compressed` about every 50 ms, while more pings are appended.
    ASSERT_TRUE(manager.PingsUntil({}, compressed, 120s, pings));
    const auto done = Clock::now();
    const auto backlog = std::chrono::duration_cast<std::chrono::milliseconds>(done - started);
    // Gaps are measured from the first status line to the moment the predicate held.
    const auto gap = LongestGap(monitoring, pings, done);
    std::cout << "compression backlog of 32 MiB: " << backlog.count() << " ms, longest ping gap " << gap.count()
              << " ms (watchdog " << Watchdog.count() << " ms)" << std::endl;
    RecordProperty("longest_ping_gap_ms", static_cast<int>(gap.count()));
    // `backlog` counts from Start, so it includes the start-up time.
    ASSERT_GT(backlog, Watchdog) << "the backlog must outlast the watchdog for this to show anything";
    EXPECT_LT(gap, Watchdog);
    // Each original must have been replaced by a file with the same name plus ".gz".
    for (const auto& day : days) EXPECT_TRUE(std::filesystem::exists(day.string() + ".gz")) << day;
    // The listening line is read only now, after the compression wait.
    WaitListening();
    Stop();
}

TEST_F(ServiceTest, MetricsCountWhatHappenedAndHealthIsOkWhileServing) {
    // Every other answer dropped (repeatably): some sales time out.
    ::setenv("VEDE_SIM_FAULTS", "drop=0.5,seed=7", 1);
    ::setenv("VORNIQUE_TIMINGS",
             "DrainMinimum=50,DrainPoll=10,RetryPause=100,ProgressBeat=50,HostAnswerLimit=300,HostClockResolution=10",
             1);
    // drop=0.5 with a fixed seed drops the same answers on each run. HostAnswerLimit=300 makes the
    // dropped ones time out quickly.
    Start({"--metrics", "127.0.0.1:0"});
    WaitListening();
    ASSERT_GT(metricsPort, 0);
    EXPECT_EQ(HttpGet(metricsPort, "/health").Status, 200);

    // Counts client replies per code. These counts are then compared with the server's per-code
    // request counters.
    std::map<std::string, int> codes;  // the reply codes the clients saw
    constexpr int Sales = 6;
    for (int i = 0; i < Sales; ++i) {
        const std::string out = RunClient({"--tran", "Sale", "--acct", "6011000000001234", "--exp", "1225",
                                           "--amount", "1.00", "--timeout", "30", "-q"});
        std::smatch match;
        // The first "code N" in the client's output is taken. stoi and to_string together drop any
        // leading zeros, so "0042" becomes "42".
        ASSERT_TRUE(std::regex_search(out, match, std::regex("code (\\d+)"))) << out;
        ++codes[std::to_string(std::stoi(match[1]))];
    }
    // 1007 is the reply code this test treats as a host time-out. At least one sale and fewer than
    // all six must get it, so that both the time-out counters and the round-trip counters are
    // exercised.
    ASSERT_GE(codes["1007"], 1) << "the seed gives no time-out; choose another";
    ASSERT_LT(codes["1007"], Sales);

    // A client process that has ended may not have been noticed by its
    // connection thread yet: wait (bounded) until the server has let it go.
    std::string metrics = HttpGet(metricsPort, "/metrics").Body;
    // Up to 500 polls 20 ms apart, about 10 s, until both gauges read 0. A missing sample reads −1
    // and also keeps the loop going.
    for (int look = 0; look < 500 && (Sample(metrics, "vornique_connected_clients") != 0 ||
                                      Sample(metrics, "vornique_queue_length") != 0);
         ++look) {
        std::this_thread::sleep_for(20ms);
        metrics = HttpGet(metricsPort, "/metrics").Body;
    }
    // Each reply code the clients saw must match the Sale counter with that return_code label.
    for (const auto& [code, count] : codes) {
        EXPECT_EQ(Sample(metrics, "vornique_requests_total{trancode=\"Sale\",return_code=\"" + code + "\"}"), count)
            << metrics;
    }
    // Every sale is acknowledged. The time-out counter equals the 1007 replies, and the round-trip
    // histogram counts only the sales that got an answer.
    EXPECT_EQ(Sample(metrics, "vornique_acknowledgements_total"), Sales);
    EXPECT_EQ(Sample(metrics, "vornique_host_timeouts_total"), codes["1007"]);
    EXPECT_EQ(Sample(metrics, "vornique_host_round_trip_seconds_count"), Sales - codes["1007"]);
    EXPECT_EQ(Sample(metrics, "vornique_connected_clients"), 0);
    EXPECT_EQ(Sample(metrics, "vornique_queue_length"), 0);
    EXPECT_EQ(Sample(metrics, "vornique_listener_accepting"), 1);
    EXPECT_EQ(Sample(metrics, "vornique_host_link_state"), 1);
    EXPECT_NE(metrics.find("vornique_build_info{version=\"RU 5.02\"} 1"), std::string::npos);
    // A path the endpoint does not serve gets 404.
    EXPECT_EQ(HttpGet(metricsPort, "/nothing").Status, 404);
    Stop();
}

// Readiness follows the host, not the traffic alone: three time-outs in a row
// make the gateway not ready, while its threads are as alive as ever.
TEST_F(ServiceTest, HealthTurnsUnreadyAfterThreeTimeOutsInARowWhileLivenessStaysLive) {
    ::setenv("VEDE_SIM_FAULTS", "drop=1", 1);  // the host answers nothing
    ::setenv("VORNIQUE_TIMINGS",
             "DrainMinimum=50,DrainPoll=10,RetryPause=100,ProgressBeat=50,HostAnswerLimit=300,HostClockResolution=10",
             1);
    // drop=1 means the host never answers, so every sale times out after the 300 ms answer limit.
    Start({"--metrics", "127.0.0.1:0"});
    WaitListening();
    // No sale has been sent yet, so the server still reports ready.
    CHttpAnswer health = HttpGet(metricsPort, "/health");
    EXPECT_EQ(health.Status, 200) << health.Body;
    // The body must begin with the overall status.
    EXPECT_EQ(health.Body.rfind("{\"status\":\"ready\"", 0), 0u) << health.Body;
    // Each named check must appear in the health body even while all of them pass.
    for (const char* reason : {"\"listener\"", "\"thread_host\"", "\"host_request\"", "\"last_answer\"",
                               "\"timeouts_in_a_row\"", "\"journal\""}) {
        EXPECT_NE(health.Body.find(reason), std::string::npos) << reason << " in " << health.Body;
    }
    // Three sales in a row, each expected to end with 1007, the reply code this test treats as a
    // time-out.
    for (int i = 0; i < 3; ++i) {
        const std::string out = RunClient({"--tran", "Sale", "--acct", "6011000000001234", "--exp", "1225",
                                           "--amount", "1.00", "--timeout", "30", "-q"});
        EXPECT_NE(out.find("1007"), std::string::npos) << out;
    }
    // After three time-outs in a row, readiness fails with 503 and the timeouts_in_a_row check
    // shows ok:false.
    health = HttpGet(metricsPort, "/health");
    EXPECT_EQ(health.Status, 503) << health.Body;
    EXPECT_EQ(health.Body.rfind("{\"status\":\"unready\"", 0), 0u) << health.Body;
    EXPECT_NE(health.Body.find("{\"name\":\"timeouts_in_a_row\",\"ok\":false"), std::string::npos) << health.Body;
    const CHttpAnswer live = HttpGet(metricsPort, "/livez");
    EXPECT_EQ(live.Status, 200) << live.Body;
    // Liveness is judged apart from readiness: 200, with an exact body and an empty "stuck" list.
    EXPECT_EQ(live.Body, "{\"status\":\"live\",\"stuck\":[]}\n");

    // The operator's screen says the same.
    CChildProcess status(BinDir + "/vornique-server", {"--status", "--metrics", "127.0.0.1:" + std::to_string(metricsPort)},
                         Dir() + "/status.err");
    // The status command reads the same metrics endpoint; the test expects exit code 1 from it
    // while the server is not ready.
    const std::string screen = status.ReadAll(60s);
    EXPECT_EQ(status.Wait(60s), 1) << screen << status.ErrorText();
    // Lines the status screen must contain. The "Lanes" line is only checked for its label.
    for (const char* line : {"serving, NOT READY", "Time-outs       3 in the last hour, 3 in a row", "Lanes           ",
                             "Journal         available"}) {
        EXPECT_NE(screen.find(line), std::string::npos) << line << " in\n" << screen;
    }
    Stop();
}

// Idle connections to the metrics port are held at most 16 at a time, so a
// flood of them cannot take the descriptors the lanes need.
TEST_F(ServiceTest, AFloodOfIdleMetricsConnectionsHoldsFewDescriptorsAndLanesStillConnect) {
    // The metrics endpoint on loopback is the target of the flood.
    Start({"--metrics", "127.0.0.1:0"});
    WaitListening();
    // A budget the flood would exhaust if each of its connections held a descriptor.
    const rlimit budget{128, 128};
    // prlimit sets a limit of 128 descriptors on the running server, low enough that 300
    // connections each holding one would exhaust it.
    ASSERT_EQ(::prlimit(server->Pid(), RLIMIT_NOFILE, &budget, nullptr), 0);
    // The baseline count, taken after the limit is set and before the flood.
    const int before = OpenDescriptors(server->Pid());
    // Paced, so the listen backlog does not drop them: each gets a moment to
    // be established, and the flood lasts a few seconds at most.
    std::vector<int> flood;
    // The flood stops at 300 connections or after 3 s, whichever comes first.
    const auto floodEnd = Clock::now() + 3s;
    int held = before;
    while (flood.size() < 300 && Clock::now() < floodEnd) {
        flood.push_back(ConnectWithoutWaiting(metricsPort));
        // Up to 20 ms for each connection to become writable, that is, established, before the
        // next one. This pacing keeps the listen backlog from dropping them.
        pollfd p{flood.back(), POLLOUT, 0};
        (void)::poll(&p, 1, 20);
        // The server's descriptor count is sampled after every connection and the highest value
        // kept.
        held = std::max(held, OpenDescriptors(server->Pid()));
    }
    // 25 more samples 20 ms apart, about 500 ms, in case the server is still taking connections
    // from its backlog.
    for (int look = 0; look < 25; ++look) {  // the most it holds while the flood lasts
        held = std::max(held, OpenDescriptors(server->Pid()));
        std::this_thread::sleep_for(20ms);
    }
    std::cout << "descriptors of the server: " << before << " before, at most " << held << " under a flood of "
              << flood.size() << " idle metrics connections" << std::endl;
    RecordProperty("descriptors_under_flood", held);
    // At most 16 idle connections held, plus 2 descriptors of slack.
    EXPECT_LE(held - before, 16 + 2);
    // GreetedFrom, from LaneProbe.h, is called with a source address, a destination address and
    // the lane port. It must succeed while the flood connections are still open.
    EXPECT_TRUE(GreetedFrom("127.0.0.1", "127.0.0.1", port)) << "a lane connects during the flood";
    // The flood's connections are closed only now, after the lane check.
    for (const int fd : flood) ::close(fd);
    Stop();
}

// Running out of descriptors on the lane port is reported once per outage,
// at error priority, and the listener goes on once descriptors are back.
TEST_F(ServiceTest, RunningOutOfDescriptorsForLanesIsReportedOnceAndOutlived) {
#if defined(__SANITIZE_ADDRESS__)
    // The server's undefined-behaviour checks open a pipe to probe memory,
    // which fails with every descriptor taken and is then reported as a fault.
    GTEST_SKIP() << "needs every descriptor of the server taken";
#endif
    // The file must exist before stat can give its device and inode.
    const std::string errorFile = Dir() + "/server.err";
    std::ofstream(errorFile).close();
    struct stat info {};
    // A JOURNAL_STREAM that names the device and inode of the server's error file makes the server
    // treat its standard error as the journal, so its lines carry priority prefixes such as "<3>".
    ASSERT_EQ(::stat(errorFile.c_str(), &info), 0);
    ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
    // The child has taken the environment when it was spawned, so the variable is removed right
    // after Start to keep it away from later children of this test.
    Start();
    ::unsetenv("JOURNAL_STREAM");
    WaitListening();
    // Counted after listening, so the new limit leaves room for only about six more descriptors.
    const int before = OpenDescriptors(server->Pid());
    const rlimit budget{static_cast<rlim_t>(before + 6), static_cast<rlim_t>(before + 6)};
    ASSERT_EQ(::prlimit(server->Pid(), RLIMIT_NOFILE, &budget, nullptr), 0);
    std::vector<int> lanes;
    // Twenty connections begun without waiting, more than the six free descriptors, so accept must
    // run out of them.
    for (int i = 0; i < 20; ++i) lanes.push_back(ConnectWithoutWaiting(port));
    // "<3>" is the error priority prefix that the journal setting brings.
    const std::string line = "<3>vornique-server: Cannot accept client connections on port " + std::to_string(port);
    const auto count = [&] {
        const std::string err = server->ErrorText();
        std::size_t n = 0;
        // The search restarts one character after each match, so every occurrence is counted.
        for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
        return n;
    };
    // Up to 1000 pauses of 10 ms, about 10 s, for the first report.
    for (int look = 0; look < 1000 && count() == 0; ++look) std::this_thread::sleep_for(10ms);
    // During this 500 ms the accept attempts keep failing; the report must still appear only once.
    std::this_thread::sleep_for(500ms);  // ten more failed attempts at least
    EXPECT_EQ(count(), 1u) << server->ErrorText();
    // Closing the client ends of the connections lets the server release its descriptors, after
    // which a lane must connect again.
    for (const int fd : lanes) ::close(fd);
    EXPECT_TRUE(GreetedFrom("127.0.0.1", "127.0.0.1", port)) << "a lane connects once descriptors are back\n" << server->ErrorText();
    Stop();
    // The daily log must record that accepting resumed.
    EXPECT_NE(ReadLog().find("Client connections accepted again after "), std::string::npos);
}

TEST_F(ServiceTest, ListensOnTheChosenAddressOnly) {
    Start({"--listen", "127.0.0.1"});
    WaitListening();
    EXPECT_TRUE(ConnectsTo(AF_INET, "127.0.0.1", port));
    EXPECT_FALSE(ConnectsTo(AF_INET, "127.0.0.2", port));  // loopback too, but not the chosen address
    Stop();
}

TEST_F(ServiceTest, ListensOnIPv6AndNamesTheLaneInBrackets) {
    // Connecting to ::1 port 9 fails with EADDRNOTAVAIL when the host has no IPv6 loopback
    // address. In that case the test is skipped.
    if (!ConnectsTo(AF_INET6, "::1", 9) && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
    ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=50,DrainPoll=10,RetryPause=100,ProgressBeat=50,LoginWindow=200", 1);
    // LoginWindow=200 in the timings above shortens the login wait so that the failed login is
    // logged quickly.
    Start({"--listen", "::1"});
    WaitListening();
    // Listening on ::1 only, so the IPv4 loopback is refused.
    EXPECT_FALSE(ConnectsTo(AF_INET, "127.0.0.1", port));
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    // An IPv6 connection to the lane port must be established.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Anything as the login answer: the server logs the failed login with the client's name.
    (void)::send(fd, "x\x04", 2, MSG_NOSIGNAL);
    char buffer[512];
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Reads until the server closes the connection or the 30 s time-out ends a recv. What was read
    // is discarded.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
    Stop();
    // The client is named as "[::1]:" followed by its port. \d{4} matches the first four digits,
    // which any port of 1000 or more has.
    EXPECT_TRUE(std::regex_search(ReadLog(), std::regex("\\[::1\\]:\\d{4}"))) << ReadLog();
}

TEST_F(ServiceTest, AllowListRefusesOthersBeforeTheGreetingAndServesItsLanes) {
    Start({"--allow", "127.0.0.2,10.0.0.0/8", "--metrics", "127.0.0.1:0"});
    WaitListening();
    EXPECT_FALSE(GreetedFrom("127.0.0.1", "127.0.0.1", port));
    EXPECT_TRUE(GreetedFrom("127.0.0.2", "127.0.0.1", port));
    // Exactly one refusal is counted, and the log names the refused address.
    EXPECT_EQ(Sample(HttpGet(metricsPort, "/metrics").Body, "vornique_refused_connections_total"), 1);
    Stop();
    EXPECT_NE(ReadLog().find("Connection from 127.0.0.1 refused: not on the allowed list."), std::string::npos);
}

TEST_F(ServiceTest, StandardErrorLinesCarryPrioritiesOnlyWhenTheyGoToTheJournal) {
    // Storing only the defaults leaves the configuration unset, so every run below fails at start
    // with the same message.
    CMerchantParamStore store(Dir());
    CMerchantParamSet defaults;
    defaults.SetDefaults();
    ASSERT_TRUE(store.SetParams(defaults));  // refuses to run: "Configuration not Set!"
    const std::string errorFile = Dir() + "/journal.err";
    // The same run twice: first with a JOURNAL_STREAM that names some other stream, then with one
    // that names the error file.
    for (const bool journal : {false, true}) {
        // Truncates the error file or creates it, before stat reads its identity.
        std::ofstream(errorFile).close();
        struct stat info {};
        ASSERT_EQ(::stat(errorFile.c_str(), &info), 0);
        if (journal) {
            ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
        } else {
            ::setenv("JOURNAL_STREAM", "1:1", 1);  // some other stream: not ours
        }
        CChildProcess run(BinDir + "/vornique-server", {"-C", Dir(), "--port", "0"}, errorFile);
        // Any non-zero exit code is accepted.
        EXPECT_NE(run.Wait(60s), 0);
        const std::string err = run.ErrorText();
        const std::string line = "vornique-server: Configuration not Set! - Use Setup | Merchant Parameters\n";
        // With the journal, the first line carries "<3>"; without it, the line starts plainly.
        // rfind(x, 0) == 0 requires the message at the very start.
        if (journal) {
            EXPECT_EQ(err.rfind("<3>" + line, 0), 0u) << err;
        } else {
            EXPECT_EQ(err.rfind(line, 0), 0u) << err;
        }
    }
    ::unsetenv("JOURNAL_STREAM");
}

TEST_F(ServiceTest, FatalStartMessageSaysTheSystemsReason) {
    // A regular file named KeyStore stands where a directory is needed, so opening a .pem beneath
    // it fails with "Not a directory".
    std::ofstream(Dir() + "/KeyStore") << "a file where the key store should be";
    CChildProcess run(BinDir + "/vornique-server", {"-C", Dir(), "--port", "0"}, Dir() + "/fatal.err");
    // A failed crypto start must end with exit code 1.
    EXPECT_EQ(run.Wait(60s), 1);
    // One line: the message, then the file it concerned and the system's reason.
    const std::string err = run.ErrorText();
    // The message is followed by the path under KeyStore/ that failed.
    const auto at = err.find("Could Not Start Crypto API Ensure that 128 bit encryption is installed.- FATAL Error!! (" +
                             Dir() + "/KeyStore/");
    EXPECT_NE(at, std::string::npos) << err;
    // The system's reason must come before the first line break after the message, so everything
    // is on one line.
    EXPECT_LT(err.find(".pem: Not a directory)\n", at), err.find('\n', at)) << err;
    // The failed start must not have created the key file.
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/KeyStore/QtmVedeTCPIP_GIFT.pem"));
}

TEST_F(ServiceTest, BadOptionsAreRefusedWithTheReason) {
    // Each case pairs extra arguments with text that must appear on standard error.
    const struct {
        std::vector<std::string> Args;
        const char* Says;
    } cases[] = {
        {{"--allow", "10.0.0.0/40"}, "--allow: bad prefix length: 10.0.0.0/40"},
        {{"--listen", "no-such-host.invalid"}, "--listen: no-such-host.invalid"},
        {{"--metrics", "127.0.0.1"}, "--metrics: expected ADDRESS:PORT"},
    };
    // Each case runs the server with the defaults plus its own arguments.
    for (const auto& c : cases) {
        std::vector<std::string> args{"-C", Dir(), "--port", "0"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        CChildProcess run(BinDir + "/vornique-server", args, Dir() + "/bad.err");
        // A refused option prints nothing on standard output and exits with code 2.
        EXPECT_EQ(run.ReadAll(60s), "");
        EXPECT_EQ(run.Wait(60s), 2);
        EXPECT_NE(run.ErrorText().find(c.Says), std::string::npos) << run.ErrorText();
    }
}

}  // namespace
}  // namespace vornique::test
