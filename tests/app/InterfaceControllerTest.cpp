#include "app/CInterfaceController.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "FakeVedeControl.h"
#include "RecordingUi.h"
#include "TestEnv.h"
#include "client/CClientHandler.h"
#include "client/CClientListener.h"
#include "client/ClientTestEnv.h"
#include "config/CMerchantParamStore.h"
#include "log/CTrafficLog.h"
#include "journal/JournalSchema.h"
#include "stats/CStats.h"
#include "stats/MetricsText.h"

using namespace vornique;
using namespace std::chrono_literals;

namespace {

std::string TodaysLog() {
    EXPECT_TRUE(CTrafficLog::Instance().Flush(5000ms));
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "VELTRAX_LOGS/Vornique%02d%02d%04d.log", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900);
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Positions of the texts in the log, in the order given; -1 where one is missing.
std::vector<long> PositionsInOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::vector<long> at;
    std::size_t from = 0;
    for (const auto& text : texts) {
        const auto p = log.find(text, from);
        at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
        if (p != std::string::npos) from = p + text.size();
    }
    return at;
}

class InterfaceController : public test::InTempDir {
protected:
    void SetUp() override {
        saved = Timings();
        Timings().DrainMinimum = 20ms;
        Timings().DrainPoll = 5ms;
        Timings().DrainBound = 2000ms;
        ASSERT_EQ(::mkdir("VELTRAX_LOGS", 0755), 0);
        ::setenv("VEDE_API_LIBRARY", VORNIQUE_BIN_DIR "/libvede_api.so", 1);
        ::unsetenv("VEDE_HOST");
    }
    void TearDown() override {
        Timings() = saved;
        ASSERT_TRUE(CMerchantParamStore::Instance().ResetParams());
    }

    // A configured set that keeps the host link from connecting anywhere.
    static void Configure() {
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "42"));
        ASSERT_TRUE(set.SetValue(ParamDoNotConnect, "Y"));
        ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));
    }

    CTimings saved;
    test::RecordingUi ui;
};

TEST_F(InterfaceController, ConfigurationNotSetStartsNothing) {
    ASSERT_TRUE(CMerchantParamStore::Instance().ResetParams());
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();
    ui.PumpMessages();

    EXPECT_EQ(ui.Messages, std::vector<std::string>{ConfigNotSetText});
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(ui.ProgressDepth, 0);
    EXPECT_TRUE(ui.Steps.empty());
    ASSERT_FALSE(ui.Titles.empty());
    EXPECT_EQ(ui.Titles.back(), OfflineTitle);
}

TEST_F(InterfaceController, StartStopAndRestartLogInOrder) {
    Configure();
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();
    ASSERT_TRUE(controller.IsRunning()) << (ui.Messages.empty() ? "" : ui.Messages.front());
    const int port = controller.ListeningPort();
    EXPECT_GT(port, 0);
    EXPECT_TRUE(ui.TimerRunning);
    EXPECT_EQ(ui.ProgressDepth, 0);
    // Parameter 6 is "Y": no connecting step.
    EXPECT_EQ(ui.Steps, std::vector<std::string>{"Initializing Client TCP/IP Interface...."});

    ui.OnTick();
    ASSERT_FALSE(ui.Titles.empty());
    EXPECT_NE(ui.Titles.back().find("  Vornique XML 5.0 (VEDE Host) #Requests-> 0    #Sockets-> 0     "),
              std::string::npos);

    controller.RestartInterfaces();
    ASSERT_TRUE(controller.IsRunning());
    controller.StopInterfaces();
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_FALSE(ui.TimerRunning);

    // Port 0 asked for any free port: the lines name the one in use.
    const std::string initialized = "TCP/IP Server (" + std::to_string(port) + ") initialized successfully.";
    const auto at = PositionsInOrder(TodaysLog(), {
                                                      initialized,
                                                      "Interfaces initialized successfully.",
                                                      "Interfaces Stopped.",
                                                      initialized,
                                                      "Interfaces initialized successfully.",
                                                      "Interfaces Stopped.",
                                                  });
    for (long p : at) EXPECT_GE(p, 0);
}

TEST_F(InterfaceController, TheJournalsGaugesStayWhileItCannotBeWritten) {
    // A journal that cannot be written keeps its rows-in-doubt gauge (its
    // last count) beside an availability gauge of 0, so that a dashboard
    // sees the outage instead of a gauge that is gone.
    struct CCase {
        const char* Way;
        bool Usable;
    } cases[] = {{"journal available", true}, {"a folder where Journal.db should be", false}};
    for (const auto& c : cases) {
        const std::filesystem::path dir = std::string("journal-") + (c.Usable ? "ok" : "off");
        std::filesystem::create_directories(c.Usable ? dir : dir / vornique::JournalFileName);
        Configure();
        CJournalSettings journal;
        journal.Directory = dir;
        CInterfaceController controller(ui, 0, journal);
        controller.StartInterfaces();
        ASSERT_TRUE(controller.IsRunning()) << c.Way;
        const std::string text = stats::RenderMetrics(stats::Counters(), stats::CMetricsInputs{});
        EXPECT_NE(text.find("\nvornique_journal_rows_in_doubt 0\n"), std::string::npos) << c.Way << "\n" << text;
        EXPECT_NE(text.find(std::string("\nvornique_journal_available ") + (c.Usable ? "1" : "0") + "\n"),
                  std::string::npos)
            << c.Way << "\n" << text;
        controller.StopInterfaces();
    }
}

TEST_F(InterfaceController, HostLinkFailingIsRetriedThenAbandoned) {
    Configure();
    ::setenv("VEDE_API_LIBRARY", "/nonexistent/libvede_api.so", 1);
    ui.Answers = {true, false};
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();

    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(ui.Questions, (std::vector<std::string>{"Retry?", "Retry?"}));
    EXPECT_EQ(ui.Messages, (std::vector<std::string>(2, "VEDE API DLL Not Loaded! (/nonexistent/libvede_api.so: cannot open shared object file: No such file or directory)")));
    EXPECT_EQ(ui.ProgressDepth, 0);
    EXPECT_NE(TodaysLog().find("Interfaces Stopped."), std::string::npos);
}

TEST_F(InterfaceController, ListenerFailingLeavesBothStopped) {
    Configure();
    // Hold a port so the listener cannot bind it.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const int port = ntohs(address.sin_port);
    CInterfaceController controller(ui, port);
    controller.StartInterfaces();
    ::close(blocker);

    // The messages name the port in use; with 9100 they read as they always have.
    const std::string portText = std::to_string(port);
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(ui.Messages, std::vector<std::string>{"Failed to start TCP/IP Server(" + portText + ")!"});
    EXPECT_FALSE(ui.TimerRunning);
    const std::string log = TodaysLog();
    const auto at = PositionsInOrder(
        log, {"Interfaces Stopped.", "Failed to initialize TCP/IP Server (" + portText + ") interface return code: 3."});
    EXPECT_GE(at[0], 0);
    EXPECT_GE(at[1], 0);
}

// The listening socket of this process bound to port; -1 when there is none.
int ListeningSocketOn(int port) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const int fd = std::atoi(it->path().filename().c_str());
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.ss_family != AF_INET) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
        if (ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port) == port) return fd;
    }
    return -1;
}

// The listening socket failing under the accept thread: the operator hears
// of it, it is counted, and the interfaces start again, so lanes connect.
TEST_F(InterfaceController, AcceptThreadEndingOnAnErrorIsReportedCountedAndTheInterfacesRestart) {
    Configure();
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();
    ASSERT_TRUE(controller.IsRunning());
    const int port = controller.ListeningPort();
    const std::uint64_t failures = stats::Counters().AcceptFailures.load();
    const int listening = ListeningSocketOn(port);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);  // accept now fails for good (EINVAL)
    for (int look = 0; look < 1000 && stats::Counters().AcceptFailures.load() == failures; ++look) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(stats::Counters().AcceptFailures.load(), failures + 1);
    ui.PumpMessages();  // the report reaches the user-interface thread

    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0], "TCP/IP Accept thread ended on port " + std::to_string(port) +
                                  ": Invalid argument - interfaces restarted");
    ASSERT_TRUE(controller.IsRunning());
    EXPECT_TRUE(stats::Counters().Accepting.load());
    EXPECT_EQ(controller.ListeningPort(), port);
    const int lane = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{30, 0};
    ::setsockopt(lane, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(::connect(lane, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char greeting = 0;
    EXPECT_EQ(::recv(lane, &greeting, 1, 0), 1) << "the restarted listener greets a lane";
    ::close(lane);
    controller.StopInterfaces();
    EXPECT_NE(TodaysLog().find("Restarting the interfaces: the client listener no longer accepts."), std::string::npos);
}

TEST_F(InterfaceController, ListenerThatCannotBeAllocatedLeavesBothStopped) {
    Configure();
    CInterfaceController controller(ui, 0);
    controller.SetListenerFactory([]() -> std::unique_ptr<CClientListener> { throw std::bad_alloc(); });
    controller.StartInterfaces();

    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(ui.Messages, std::vector<std::string>{"Failed to Allocate memory for TCP/IP Server!"});
    EXPECT_EQ(ui.ProgressDepth, 0);
    EXPECT_FALSE(ui.TimerRunning);
    EXPECT_NE(TodaysLog().find("Interfaces Stopped."), std::string::npos);
}

// A record that exists but cannot be read is not "never set": the start says
// so and leaves the file alone.
TEST_F(InterfaceController, UnreadableRecordStopsTheStartAndStaysAsItIs) {
    const std::string record = "1;10;601234;42;0;N;;N;N;1;00;0;" + std::string(100 * 1024, ' ');
    {
        std::ofstream out("MerchantParams.dat", std::ios::binary);
        out << record;
    }
    CMerchantParamStore::Instance().Load();
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();
    controller.ReloadInterfaces();

    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(ui.Messages, (std::vector<std::string>{ConfigProblemText, ConfigProblemText}));
    std::ifstream in("MerchantParams.dat", std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_TRUE(now.str() == record) << "the record was changed";
    EXPECT_NE(TodaysLog().find("MerchantParams.dat could not be read: File too large"), std::string::npos);
}

// The host link runs the queued calls while a start waits for it; reloads and
// restarts that arrive then run once, after the start, never inside it.
TEST_F(InterfaceController, CallsArrivingDuringAHeldStartRunOnceAfterIt) {
    test::CFakeVede fake;
    ASSERT_TRUE(fake.Loaded());
    FakeVedeConfig config = test::CFakeVede::Defaults();
    config.HoldConnect = 1;
    fake.Configure(config);
    ::setenv("VEDE_API_LIBRARY", test::FakeVedePath.c_str(), 1);
    CMerchantParamSet set;
    ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
    ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));

    CInterfaceController controller(ui, 0);
    int settled = 0;
    controller.SetOnSettled([&] { ++settled; });
    bool sawHeld = false;
    ui.Post([&] {
        // Runs inside the start's wait; let the host thread reach Connect first.
        for (int i = 0; i < 2000 && fake.Counts().Connect == 0; ++i) std::this_thread::sleep_for(5ms);
        sawHeld = fake.Counts().Connect == 1;
        // The start stays in progress until this call returns, whatever the
        // host does; released first, so that a call that did run inside it
        // fails the checks below instead of waiting for the hold for ever.
        fake.ReleaseConnect();
        controller.ReloadInterfaces();
        controller.RestartInterfaces();
        controller.ReloadInterfaces();
        EXPECT_FALSE(controller.IsRunning()) << "a call ran inside the start";
    });
    controller.StartInterfaces();

    EXPECT_TRUE(sawHeld);
    ASSERT_TRUE(controller.IsRunning()) << (ui.Messages.empty() ? "" : ui.Messages.front());
    EXPECT_TRUE(ui.Messages.empty()) << ui.Messages.front();
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(fake.Counts().Connect, 2) << "one start and one reload";

    const std::string log = TodaysLog();
    auto count = [&](const std::string& text) {
        int n = 0;
        for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Reloading merchant parameters."), 1);
    EXPECT_EQ(count("Interfaces initialized successfully."), 2);
    EXPECT_EQ(count("Interfaces Stopped."), 1);
    const auto at = PositionsInOrder(log, {"Interfaces initialized successfully.", "Reloading merchant parameters.",
                                           "Interfaces Stopped.", "Interfaces initialized successfully."});
    for (long p : at) EXPECT_GE(p, 0) << log;
    controller.StopInterfaces();
    EXPECT_EQ(settled, 2);
}

// A reload asked for while the operator is being asked "Retry?" about a host
// that is down waits for that start to end, then runs once.
TEST_F(InterfaceController, ReloadDuringTheRetryQuestionWaitsForTheStart) {
    Configure();
    ::setenv("VEDE_API_LIBRARY", "/nonexistent/libvede_api.so", 1);
    ui.Answers = {true, false};
    CInterfaceController controller(ui, 0);
    int settled = 0;
    controller.SetOnSettled([&] { ++settled; });
    bool posted = false;
    ui.OnAsk = [&] {
        if (std::exchange(posted, true)) return;
        ui.Post([&] { controller.ReloadInterfaces(); });
        ui.Post([&] { controller.ReloadInterfaces(); });
    };
    controller.StartInterfaces();

    // Two questions of the first start, one of the single reload's start.
    EXPECT_EQ(ui.Questions.size(), 3u);
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(ui.ProgressDepth, 0);
    const std::string log = TodaysLog();
    // The first start ended (stopped after No) before the reload began.
    const auto reload = log.find("Reloading merchant parameters.");
    ASSERT_NE(reload, std::string::npos) << log;
    EXPECT_LT(log.find("Interfaces Stopped."), reload);
    EXPECT_EQ(reload, log.rfind("Reloading merchant parameters."));
}

TEST_F(InterfaceController, TrafficListKeepsTheNewestAfterTheTrim) {
    CInterfaceController controller(ui, 0);
    for (int i = 1; i <= 50; ++i) controller.AddTrafficLine("line " + std::to_string(i));
    EXPECT_EQ(ui.Traffic.size(), 50u);
    controller.AddTrafficLine("line 51");
    ASSERT_EQ(ui.Traffic.size(), 25u);
    EXPECT_NE(ui.Traffic.front().find("] line 51"), std::string::npos);
    EXPECT_NE(ui.Traffic.back().find("] line 27"), std::string::npos);
    // Grows again to 50 before the next trim.
    for (int i = 52; i <= 76; ++i) controller.AddTrafficLine("line " + std::to_string(i));
    EXPECT_EQ(ui.Traffic.size(), 50u);
    controller.AddTrafficLine("line 77");
    EXPECT_EQ(ui.Traffic.size(), 25u);
    // "[MM/DD/YY HH:MM:SS] " before the text.
    const std::string& line = ui.Traffic.front();
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[3], '/');
    EXPECT_EQ(line[18], ']');
    EXPECT_EQ(line[19], ' ');
}

TEST_F(InterfaceController, HostNotificationsBecomeTrafficLinesOnTheUiThread) {
    CInterfaceController controller(ui, 0);
    controller.HostSending();
    controller.HostResponse();
    EXPECT_TRUE(ui.Traffic.empty());
    ui.PumpMessages();
    ASSERT_EQ(ui.Traffic.size(), 2u);
    EXPECT_NE(ui.Traffic[1].find("Sending Auth Request to Vede."), std::string::npos);
    EXPECT_NE(ui.Traffic[0].find("Auth Response Received from Vede."), std::string::npos);
}

// A shell that shows no traffic is not woken twice per host exchange for it.
TEST_F(InterfaceController, NoTrafficPostsForAUiThatShowsNone) {
    CInterfaceController controller(ui, 0);
    ui.ShowTraffic = false;
    controller.HostSending();
    controller.HostResponse();
    EXPECT_EQ(ui.PostCount, 0);
    ui.PumpMessages();
    EXPECT_TRUE(ui.Traffic.empty());
}

}  // namespace

namespace {

// A stop while a Sale is at the host: the host's answer reaches its lane
// first, then each request that will not be sent gets its own 2003, then the
// closing message. No lane is invited to try again for a request the host
// applies.
TEST_F(InterfaceController, StopFinishesTheRequestAtTheHostBeforeTellingTheLanes) {
    Configure();
    ::setenv("VEDE_SIM_FAULTS", "delay=700", 1);
    ASSERT_TRUE(CCryptoService::Instance().Start());
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();
    ASSERT_TRUE(controller.IsRunning());

    client::CPosClient pos;
    client::CReplyDocument login;
    ASSERT_TRUE(pos.Open("127.0.0.1", controller.ListeningPort(), "", 20s, &login)) << pos.FailureText();
    const auto next = [&pos](const client::CRequestKey* key = nullptr) {
        std::string text;
        client::CReplyDocument reply;
        EXPECT_TRUE(pos.ReadReply(key, text, reply, 20s)) << pos.FailureText();
        return reply;
    };
    client::CRequestKey atHost, queued;
    ASSERT_TRUE(pos.SendRequest("H-1", test::SaleBody(), atHost));
    (void)next(&atHost);
    ASSERT_TRUE(pos.SendRequest("Q-2", test::SaleBody("6011000000005678"), queued));
    (void)next(&queued);
    ASSERT_TRUE(test::WaitUntil([] {
        std::vector<CRequest> all;
        CPendingRequestTable::Instance().SnapshotAll(all);
        return !all.empty() && all.front().State == SentToHost;
    }));

    controller.StopInterfaces();
    ::unsetenv("VEDE_SIM_FAULTS");
    EXPECT_NE(std::find(ui.Steps.begin(), ui.Steps.end(), "Finishing the request at the VEDE Host ..."), ui.Steps.end());
    const client::CReplyDocument answered = next(&atHost);
    EXPECT_EQ(answered.UserTraceData, "H-1");
    EXPECT_EQ(answered.ResponseOrigin, "Processor");
    const client::CReplyDocument withdrawn = next();
    EXPECT_EQ(withdrawn.UserTraceData, "Q-2");
    EXPECT_EQ(withdrawn.ReturnCodeValue(), CodeOffline);
    const client::CReplyDocument closing = next();
    EXPECT_EQ(closing.ReturnCodeValue(), CodeOffline);
    EXPECT_EQ(closing.UserTraceData, "");
    EXPECT_EQ(CPendingRequestTable::Instance().Count(), 0);
    CCryptoService::Instance().Stop();

    const std::string log = TodaysLog();
    const auto at = PositionsInOrder(log, {"Waiting for the host's answer to request ",
                                                   "RESPONSE from VEDE ->", " answered.",
                                                   "withdrawn: server going off line", "Interfaces Stopped."});
    for (long p : at) EXPECT_GE(p, 0) << log;
}

std::string SequenceTag(std::int32_t sequenceNo) {
    char text[8];
    std::snprintf(text, sizeof text, "%06d", static_cast<int>(sequenceNo));
    return text;
}

// A lane that connects while a stop waits for the host's answer is told at
// once that the server goes off line, in place of the greeting, instead of
// waiting unanswered until the listener closes under it.
TEST_F(InterfaceController, LaneConnectingDuringAStopGetsTheOfflineReplyInPlaceOfTheGreeting) {
    test::CFakeVede fake;
    ASSERT_TRUE(fake.Loaded());
    fake.Configure(test::CFakeVede::Defaults());  // holds every request: the stop waits
    ::setenv("VEDE_API_LIBRARY", test::FakeVedePath.c_str(), 1);
    Configure();
    ASSERT_TRUE(CCryptoService::Instance().Start());
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();
    ASSERT_TRUE(controller.IsRunning());
    const int port = controller.ListeningPort();

    client::CPosClient lane;
    client::CReplyDocument login;
    ASSERT_TRUE(lane.Open("127.0.0.1", port, "", 20s, &login)) << lane.FailureText();
    client::CRequestKey key;
    ASSERT_TRUE(lane.SendRequest("H-1", test::SaleBody(), key));
    std::int32_t atHost = 0;
    ASSERT_TRUE(test::WaitUntil([&] {
        std::vector<CRequest> all;
        CPendingRequestTable::Instance().SnapshotAll(all);
        if (all.empty() || all.front().State != SentToHost) return false;
        atHost = all.front().SequenceNo;
        return true;
    }));

    std::thread stop([&] { controller.StopInterfaces(); });
    const bool stopped = test::WaitUntil([] { return !stats::Counters().Accepting.load(); });
    client::CPosClient late;
    std::string document;
    client::CReplyDocument reply;
    const bool connected = stopped && late.Connect("127.0.0.1", port, 20s);
    const bool answered = connected && late.ReadReply(nullptr, document, reply, 20s);
    // Then the host answers and the stop goes on.
    fake.Deliver(test::AnswerWithTag(SequenceTag(atHost)));
    stop.join();
    CCryptoService::Instance().Stop();

    ASSERT_TRUE(stopped);
    ASSERT_TRUE(connected) << late.FailureText();
    ASSERT_TRUE(answered) << late.FailureText();
    EXPECT_EQ(reply.ReturnCodeValue(), CodeOffline);
    EXPECT_EQ(reply.TextResponse, OfflineText);
    EXPECT_NE(TodaysLog().find(OfflineText), std::string::npos);
}

// A host link that starts failing while it runs tells the operator (the
// headless server's standard error) once per outage, with the failed send's
// text; the log has every failed send.
TEST_F(InterfaceController, HostLinkFailingMidRunIsReportedOncePerOutage) {
    test::CFakeVede fake;
    ASSERT_TRUE(fake.Loaded());
    FakeVedeConfig config = test::CFakeVede::Defaults();
    config.SendResult = 0;
    test::CFakeVede::SetLastError(config, "Connection to host lost");
    fake.Configure(config);
    ::setenv("VEDE_API_LIBRARY", test::FakeVedePath.c_str(), 1);
    Configure();
    ASSERT_TRUE(CCryptoService::Instance().Start());
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();
    ASSERT_TRUE(controller.IsRunning());
    ui.PumpMessages();
    ui.Messages.clear();

    client::CPosClient lane;
    client::CReplyDocument login;
    ASSERT_TRUE(lane.Open("127.0.0.1", controller.ListeningPort(), "", 20s, &login)) << lane.FailureText();
    for (const char* trace : {"F-1", "F-2"}) {
        client::CRequestKey key;
        ASSERT_TRUE(lane.SendRequest(trace, test::SaleBody(), key));
        std::string text;
        client::CReplyDocument reply;
        ASSERT_TRUE(lane.ReadReply(&key, text, reply, 20s)) << lane.FailureText();  // queued
        ASSERT_TRUE(lane.ReadReply(&key, text, reply, 20s)) << lane.FailureText();
        EXPECT_EQ(reply.ReturnCodeValue(), 4003);
    }
    ui.PumpMessages();
    controller.StopInterfaces();
    CCryptoService::Instance().Stop();

    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].rfind("SEND ** FAILED ** ->", 0), 0u) << ui.Messages[0];
    EXPECT_NE(ui.Messages[0].find("Err:Connection to host lost"), std::string::npos) << ui.Messages[0];
    EXPECT_EQ(ui.Messages[0].back(), 't');  // no line break of the log's text
    const std::string log = TodaysLog();
    int failedSends = 0;
    for (auto p = log.find("SEND ** FAILED **"); p != std::string::npos; p = log.find("SEND ** FAILED **", p + 1)) {
        ++failedSends;
    }
    EXPECT_EQ(failedSends, 2);
}

// A card number typed into free text never reaches the log in clear: not in
// the request line, the reply document it is echoed in, nor the reply to a
// request that is refused; the lane's encrypted reply keeps it as sent.
TEST_F(InterfaceController, CardNumbersInFreeTextNeverReachTheLog) {
    Configure();
    ASSERT_TRUE(CCryptoService::Instance().Start());
    CInterfaceController controller(ui, 0);
    controller.StartInterfaces();
    ASSERT_TRUE(controller.IsRunning());

    const std::string card = "4111111111111111";
    client::CPosClient lane;
    client::CReplyDocument login;
    ASSERT_TRUE(lane.Open("127.0.0.1", controller.ListeningPort(), "", 20s, &login)) << lane.FailureText();
    const std::string body = client::BuildBody({{"TStream", "Transaction"},
                                                {"TranType", "PrePaid"},
                                                {"TranCode", "Sale"},
                                                {"MerchantID", "42"},
                                                {"OperatorID", card},
                                                {"InvoiceNo", card},
                                                {"RefNo", "77"},
                                                {"Memo", card},
                                                {"AcctNo", "6011000000001234"},
                                                {"ExpDate", "1225"},
                                                {"Purchase", "1.00"}});
    client::CRequestKey key;
    ASSERT_TRUE(lane.SendRequest("T" + card, body, key));
    std::string document;
    client::CReplyDocument reply;
    ASSERT_TRUE(lane.ReadReply(&key, document, reply, 20s)) << lane.FailureText();  // queued
    ASSERT_TRUE(lane.ReadReply(&key, document, reply, 20s)) << lane.FailureText();
    EXPECT_EQ(reply.ResponseOrigin, "Processor") << document;
    EXPECT_NE(document.find("<Memo>" + card + "</Memo>"), std::string::npos) << document;
    // A clear-text request is refused and logged as the lane sent it.
    ASSERT_TRUE(lane.SendMessage("C" + card + "\x1C" "0\x02Memo=Memo=" + card));
    ASSERT_TRUE(lane.ReadReply(nullptr, document, reply, 20s)) << lane.FailureText();
    EXPECT_EQ(reply.UserTraceData, "C" + card);
    controller.StopInterfaces();
    CCryptoService::Instance().Stop();

    const std::string log = TodaysLog();
    EXPECT_NE(log.find("Memo=XXXXXXXXXXXX1111"), std::string::npos) << log;
    EXPECT_NE(log.find("<Memo>XXXXXXXXXXXX1111</Memo>"), std::string::npos) << log;
    EXPECT_NE(log.find("<UserTraceData>CXXXXXXXXXXXX1111</UserTraceData>"), std::string::npos) << log;
    EXPECT_EQ(log.find(card), std::string::npos) << log;
    EXPECT_EQ(log.find("Memo=" + card), std::string::npos) << log;
}

}  // namespace
