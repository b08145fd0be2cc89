#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "app/ExitStatus.h"
#include "TestEnv.h"
#include "client/CClientHandler.h"
#include "client/CPosClient.h"
#include "config/CMerchantParamStore.h"

namespace vornique::test {
namespace {

using namespace std::chrono_literals;

const std::string BinDir = VORNIQUE_BIN_DIR;

class ServerProcess : public InTempDir {
protected:
    // Servers of parallel tests must not meet at the single-instance guard.
    void SetUp() override {
        ::setenv("VORNIQUE_INSTANCE_NAME", Dir().c_str(), 1);
        ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=50,DrainPoll=10,RetryPause=100", 1);
    }

    std::string Dir() const { return dir.Path().string(); }

    void SetParams(const std::string& usePassword = "N", const std::string& password = "") {
        CMerchantParamStore store(Dir());
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "4242"));
        ASSERT_TRUE(set.SetValue(ParamUsePassword, usePassword));
        ASSERT_TRUE(set.SetValue(ParamPassword, password));
        ASSERT_TRUE(store.SetParams(set));
    }

    // Starts the server on a port of the system's choosing.
    void StartServer() {
        server = std::make_unique<CChildProcess>(BinDir + "/vornique-server",
                                                 std::vector<std::string>{"-C", Dir(), "--port", "0"},
                                                 Dir() + "/server.err");
        ASSERT_TRUE(server->Started());
        std::string line;
        ASSERT_TRUE(server->ReadLine(line, 60s)) << server->ErrorText();
        const std::string prefix = "Listening on port ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        port = std::stoi(line.substr(prefix.size()));
        ASSERT_GT(port, 0);
    }

    struct CRun {
        int Status;
        std::string Out;
        std::string Err;
    };

    CRun RunClient(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(port)});
        CChildProcess client(BinDir + "/vornique-client", args, Dir() + "/client.err");
        CRun run;
        run.Out = client.ReadAll(60s);
        run.Status = client.Wait(60s);
        run.Err = client.ErrorText();
        return run;
    }

    std::string ReadLog() const { return ReadDailyLogs(dir.Path()); }

    static int Occurrences(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    std::string RecordPath() const { return Dir() + "/MerchantParams.dat"; }

    // Waits until every reload logged so far has finished its start and
    // nothing more happened for a while; false when that does not come.
    bool ReloadsSettled(int atLeast) {
        int last = -1;
        int steady = 0;
        for (int i = 0; i < 1200; ++i) {
            const std::string log = ReadLog();
            const int reloads = Occurrences(log, "Reloading merchant parameters.");
            const int starts = Occurrences(log, "Interfaces initialized successfully.");
            const int seen = reloads * 1000 + starts;
            if (reloads >= atLeast && starts == reloads + 1 && seen == last) {
                if (++steady >= 6) return true;
            } else {
                steady = 0;
            }
            last = seen;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::unique_ptr<CChildProcess> server;
    int port = 0;
};

TEST_F(ServerProcess, RefusesToRunWhileTheParametersAreAtTheirDefaults) {
    CChildProcess run(BinDir + "/vornique-server", {"-C", Dir(), "--port", "0"}, Dir() + "/server.err");
    EXPECT_EQ(run.ReadAll(60s), "");
    EXPECT_NE(run.Wait(60s), 0);
    const std::string err = run.ErrorText();
    EXPECT_NE(err.find("Configuration not Set! - Use Setup | Merchant Parameters"), std::string::npos) << err;
    EXPECT_NE(err.find("vornique-setup"), std::string::npos) << err;
}

// The packaged service sets the requirement: it loads the library it was
// given or does not start, and says what to set; it is no failure a restart
// could cure.
TEST_F(ServerProcess, RequiredHostLibraryPathThatIsNotSetIsAConfigurationError) {
    SetParams();
    ::setenv("VORNIQUE_REQUIRE_VEDE_API_LIBRARY", "1", 1);
    ::unsetenv("VEDE_API_LIBRARY");
    CChildProcess run(BinDir + "/vornique-server", {"-C", Dir(), "--port", "0"}, Dir() + "/server.err");
    EXPECT_EQ(run.ReadAll(60s), "") << "nothing may listen";
    EXPECT_EQ(run.Wait(60s), 78);
    ::unsetenv("VORNIQUE_REQUIRE_VEDE_API_LIBRARY");
    const std::string err = run.ErrorText();
    EXPECT_NE(err.find("VEDE_API_LIBRARY is not set"), std::string::npos) << err;
    EXPECT_NE(err.find("/etc/default/vornique-server"), std::string::npos) << err;
}

TEST_F(ServerProcess, RequiredHostLibraryPathThatIsSetIsLoadedAndNamed) {
    SetParams();
    const std::string library = Dir() + "/chosen/libvede_api.so";
    std::filesystem::create_directories(Dir() + "/chosen");
    std::filesystem::copy_file(BinDir + "/libvede_api.so", library);
    ::setenv("VORNIQUE_REQUIRE_VEDE_API_LIBRARY", "1", 1);
    ::setenv("VEDE_API_LIBRARY", library.c_str(), 1);
    StartServer();
    ::unsetenv("VORNIQUE_REQUIRE_VEDE_API_LIBRARY");
    ::unsetenv("VEDE_API_LIBRARY");
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(120s), 0);
    EXPECT_NE(server->ErrorText().find("Host library " + library + " (stand-in"), std::string::npos)
        << server->ErrorText();
}

TEST_F(ServerProcess, AnswersServerVersion) {
    SetParams();
    StartServer();
    const CRun run = RunClient({"--server-version", "--trace", "E2E"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("\t\t<ProductVersion>RU 5.02</ProductVersion>\r\n"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("<UserTraceData>E2E</UserTraceData>"), std::string::npos);
    EXPECT_NE(run.Out.find("Success  code 500000  \"RU 5.02\""), std::string::npos) << run.Out;
}

TEST_F(ServerProcess, ClientExitStatusTellsWhatHappened) {
    SetParams("Y", "pw");
    StartServer();

    const CRun noPassword = RunClient({"--server-version"});
    EXPECT_EQ(noPassword.Status, 3);
    EXPECT_NE(noPassword.Err.find("Login failed: Password Failed!(Client/Server) -- Disconnecting."),
              std::string::npos)
        << noPassword.Err;

    const CRun refused = RunClient({"--password", "pw", "TStream=Transaction", "MerchantID=1"});
    EXPECT_EQ(refused.Status, 2);
    EXPECT_NE(refused.Out.find("Error  code 100201"), std::string::npos) << refused.Out;

    // A transaction is acknowledged first; whatever the host makes of it, or
    // if no answer comes in time, the exit status is neither success nor a
    // connection failure.
    const CRun queued = RunClient({"--password", "pw", "--tran", "Sale", "--acct", "6011000000001234", "--exp", "1225",
                                   "--amount", "1.00", "--timeout", "5"});
    EXPECT_NE(queued.Out.find("Acknowledged: Queued:045:000"), std::string::npos) << queued.Out;
    EXPECT_TRUE(queued.Status == 1 || queued.Status == 2) << queued.Status << queued.Out << queued.Err;
}

// Every request key length the platform's provider imports, a salted 40-bit
// key included, decrypts at the server and decrypts its reply at the client.
TEST_F(ServerProcess, RequestKeysOfEveryLengthAreAnswered) {
    SetParams();
    StartServer();
    for (const char* bits : {"40", "48", "88", "128"}) {
        SCOPED_TRACE(bits);
        const CRun run = RunClient({"--key-bits", bits, "--server-version", "--trace", std::string("K") + bits});
        EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
        EXPECT_NE(run.Out.find("<UserTraceData>K" + std::string(bits) + "</UserTraceData>"), std::string::npos)
            << run.Out;
    }
    const CRun odd = RunClient({"--key-bits", "44", "--server-version"});
    EXPECT_NE(odd.Status, 0);
}

TEST_F(ServerProcess, StopsCleanlyOnSigterm) {
    SetParams();
    StartServer();
    client::CPosClient pos;
    ASSERT_TRUE(pos.Open("127.0.0.1", port, "", 30s)) << pos.FailureText();

    server->Signal(SIGTERM);
    std::string document;
    client::CReplyDocument reply;
    ASSERT_TRUE(pos.ReadReply(nullptr, document, reply, 60s)) << pos.FailureText();
    EXPECT_EQ(reply.ReturnCodeValue(), CodeOffline);
    EXPECT_EQ(server->Wait(120s), 0) << server->ErrorText();

    const std::string log = ReadLog();
    const std::string last = "Server Shutdown . . .\r\n----------\r\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
    const auto stopped = log.find("Interfaces Stopped.");
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(log.find("Server Startup RU 5.02"), stopped);
    // Asked for any free port, the line names the one in use.
    EXPECT_LT(log.find("TCP/IP Server (" + std::to_string(port) + ") initialized successfully."), stopped);

    // The port is free again at once.
    client::CPosClient late;
    EXPECT_FALSE(late.Connect("127.0.0.1", port, 5s));
    EXPECT_EQ(late.Failure(), client::ClientFailure::ConnectRefused);
}

TEST_F(ServerProcess, SecondInstanceIsRefusedWhileTheFirstKeepsServing) {
    SetParams();
    StartServer();

    CChildProcess second(BinDir + "/vornique-server", {"-C", Dir(), "--port", "0"}, Dir() + "/second.err");
    const pid_t secondPid = second.Pid();
    EXPECT_EQ(second.ReadAll(60s), "");
    EXPECT_NE(second.Wait(60s), 0);
    EXPECT_NE(second.ErrorText().find("Only one instance of QTM VEDE TCPIP GIFT may be run at a time!"),
              std::string::npos)
        << second.ErrorText();

    EXPECT_EQ(RunClient({"--server-version"}).Status, 0);
    // In the log the running server writes, the refused one says who it was
    // before its shutdown line.
    const std::string log = ReadLog();
    const auto refused = log.find("Second instance (process " + std::to_string(secondPid) + ") refused");
    ASSERT_NE(refused, std::string::npos) << log;
    EXPECT_NE(log.find("Server Shutdown . . .", refused), std::string::npos);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(120s), 0);
}

TEST_F(ServerProcess, KilledServerIsFollowedByACleanStart) {
    SetParams();
    StartServer();
    const CRun before = RunClient({"--server-version"});
    ASSERT_EQ(before.Status, 0);
    server->Signal(SIGKILL);
    server->Wait(60s);

    // The guard died with the process; the key container and parameters are intact.
    StartServer();
    const CRun after = RunClient({"--server-version"});
    EXPECT_EQ(after.Status, 0) << after.Err;
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(120s), 0);
}

TEST_F(ServerProcess, SighupRestartsTheInterfacesWithTheStoredParameters) {
    SetParams();
    StartServer();
    // The new parameters ask for a password; they take effect at the restart.
    SetParams("Y", "pw");
    server->Signal(SIGHUP);

    // Wait until the restart has logged its second start.
    std::string log;
    for (int i = 0; i < 600; ++i) {
        log = ReadLog();
        const auto first = log.find("Interfaces initialized successfully.");
        if (first != std::string::npos &&
            log.find("Interfaces initialized successfully.", first + 1) != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    const auto stopped = log.find("Interfaces Stopped.");
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_NE(log.find("Interfaces initialized successfully.", stopped), std::string::npos) << log;

    EXPECT_EQ(RunClient({"--server-version"}).Status, 3);
    const CRun withPassword = RunClient({"--password", "pw", "--server-version"});
    EXPECT_EQ(withPassword.Status, 0) << withPassword.Err;
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(120s), 0);
}

// A reload reads the record without the reset of a start: a record that does
// not read is left as it is and the server goes on with the set in use.
TEST_F(ServerProcess, ReloadWithASpoiledRecordKeepsItAndKeepsServing) {
    SetParams("Y", "pw");
    StartServer();
    const std::vector<std::pair<std::string, std::string>> spoiled = {
        {"far too large", "1;10;654321;0;0;N;;N;N;1;00;0;" + std::string(100 * 1024, ' ')},
        {"other version", "2;10;654321;0;0;N;;N;N;1;00;0;\n"},
        {"empty", ""},
        {"truncated", "1;10;60064"},
        {"a value its rule refuses", "1;10;12345;0;0;N;;N;N;1;00;0;\n"},
    };
    int reloads = 0;
    for (const auto& [label, content] : spoiled) {
        SCOPED_TRACE(label);
        {
            std::ofstream out(RecordPath(), std::ios::binary | std::ios::trunc);
            out << content;
        }
        server->Signal(SIGHUP);
        ASSERT_TRUE(ReloadsSettled(++reloads)) << ReadLog();
        std::ifstream in(RecordPath(), std::ios::binary);
        std::ostringstream now;
        now << in.rdbuf();
        EXPECT_TRUE(now.str() == content) << "the record was changed";
        // Still the parameters in use: the password is still asked for.
        EXPECT_EQ(RunClient({"--password", "pw", "--server-version"}).Status, 0);
    }
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(120s), 0) << server->ErrorText();
}

TEST_F(ServerProcess, UnreadableRecordAtStartIsLeftAsItIs) {
    const std::string record = "1;10;654321;0;0;N;;N;N;1;00;0;" + std::string(100 * 1024, ' ');
    {
        std::ofstream out(RecordPath(), std::ios::binary);
        out << record;
    }
    CChildProcess run(BinDir + "/vornique-server", {"-C", Dir(), "--port", "0"}, Dir() + "/server.err");
    EXPECT_EQ(run.ReadAll(60s), "");
    EXPECT_EQ(run.Wait(60s), ToInt(EExitStatus::Config));
    EXPECT_NE(run.ErrorText().find("Problem reading Configuration File - Use Setup | Merchant Parameters"),
              std::string::npos)
        << run.ErrorText();
    std::ifstream in(RecordPath(), std::ios::binary);
    std::ostringstream now;
    now << in.rdbuf();
    EXPECT_TRUE(now.str() == record) << "the record was changed";
    EXPECT_NE(ReadLog().find("MerchantParams.dat could not be read: File too large"), std::string::npos);
}

// Two reloads close together: the second never runs inside the first's start
// (which would find the port taken and end the server).
TEST_F(ServerProcess, ReloadsInQuickSuccessionKeepTheServerListening) {
    // A stop drains for longer than the gap, so the second reload arrives
    // while the first is still under way, as with the real five seconds.
    ::setenv("VORNIQUE_TIMINGS", "DrainMinimum=700,DrainPoll=10,RetryPause=100", 1);
    SetParams();
    StartServer();
    int reloads = 0;
    for (const auto gap : {200ms, 500ms}) {
        server->Signal(SIGHUP);
        std::this_thread::sleep_for(gap);
        server->Signal(SIGHUP);
        reloads += 1;
        ASSERT_TRUE(ReloadsSettled(reloads)) << ReadLog();
        reloads = Occurrences(ReadLog(), "Reloading merchant parameters.");
        const CRun run = RunClient({"--server-version"});
        EXPECT_EQ(run.Status, 0) << run.Err;
    }
    const std::string log = ReadLog();
    EXPECT_EQ(log.find("Failed to start TCP/IP Server"), std::string::npos) << log;
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(120s), 0) << server->ErrorText();
}

// Interfaces that do not come back after a reload end the server; parameters
// stored as "not set" are the operator's to mend, so not worth a restart.
TEST_F(ServerProcess, FailedRestartEndsWithAFailureStatus) {
    SetParams();
    StartServer();
    CMerchantParamStore store(Dir());
    ASSERT_TRUE(store.ResetParams());
    server->Signal(SIGHUP);
    EXPECT_EQ(server->Wait(120s), ToInt(EExitStatus::Config));
    EXPECT_NE(server->ErrorText().find("Configuration not Set! - Use Setup | Merchant Parameters"), std::string::npos)
        << server->ErrorText();
}

// A service manager tells the outcomes apart by the exit status alone: a
// usage error (2) and a configuration problem (78) are not restarted, a
// failure a restart may cure is 1. Each ends at once, never in a retry loop.
TEST_F(ServerProcess, ExitStatusSaysWhetherARestartCanHelp) {
    struct Case {
        const char* Label;
        std::vector<std::string> Args;  // after -C DIR
        std::string Record;             // MerchantParams.dat as stored
        const char* Library;            // VEDE_API_LIBRARY; null: the stand-in
        EExitStatus Status;
        const char* Says;  // on standard error
    };
    const std::string valid = "1;10;123456;4242;0;N;;N;N;1;00;0;\n";
    const std::vector<Case> cases = {
        {"unknown option", {"--bogus"}, valid, nullptr, EExitStatus::Usage, "unknown option or argument: --bogus"},
        {"port out of range", {"--port", "70000"}, valid, nullptr, EExitStatus::Usage, "--port"},
        {"port not a number", {"--port", "nine"}, valid, nullptr, EExitStatus::Usage, "--port"},
        {"negative log days", {"--log-days", "-1"}, valid, nullptr, EExitStatus::Usage,
         "--log-days: a number of days cannot be negative"},
        {"negative journal days", {"--journal-days", "-3"}, valid, nullptr, EExitStatus::Usage,
         "--journal-days: a number of days cannot be negative"},
        {"malformed allow list", {"--allow", "10.0.0.0/99"}, valid, nullptr, EExitStatus::Usage, "--allow"},
        {"parameters not set", {}, "1;10;000000;0;0;N;;N;N;1;00;0;\n", nullptr, EExitStatus::Config,
         "Configuration not Set! - Use Setup | Merchant Parameters"},
        {"truncated record", {}, "1;10;60064", nullptr, EExitStatus::Config,
         "Problem reading Configuration File - Use Setup | Merchant Parameters"},
        {"record with a refused value", {}, "1;10;12345;4242;0;N;;N;N;1;00;0;\n", nullptr, EExitStatus::Config,
         "Problem reading Configuration File - Use Setup | Merchant Parameters"},
        {"host library missing", {}, valid, "/nonexistent/libvede_api.so", EExitStatus::Config,
         "VEDE_API_LIBRARY"},
        {"host library not a library", {}, valid, "/etc/hostname", EExitStatus::Config, "VEDE_API_LIBRARY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        {
            std::ofstream out(RecordPath(), std::ios::binary | std::ios::trunc);
            out << c.Record;
        }
        if (c.Library != nullptr) ::setenv("VEDE_API_LIBRARY", c.Library, 1);
        std::vector<std::string> args = {"-C", Dir(), "--port", "0"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        CChildProcess run(BinDir + "/vornique-server", args, Dir() + "/server.err");
        EXPECT_EQ(run.ReadAll(60s), "");
        EXPECT_EQ(run.Wait(60s), ToInt(c.Status)) << run.ErrorText();
        EXPECT_NE(run.ErrorText().find(c.Says), std::string::npos) << run.ErrorText();
        ::unsetenv("VEDE_API_LIBRARY");
    }
}

TEST_F(ServerProcess, AWorkingDirectoryThatCannotBeUsedIsAConfigurationProblem) {
    CChildProcess run(BinDir + "/vornique-server", {"-C", Dir() + "/not-there", "--port", "0"},
                      Dir() + "/server.err");
    EXPECT_EQ(run.Wait(60s), ToInt(EExitStatus::Config));
    EXPECT_NE(run.ErrorText().find("cannot use directory " + Dir() + "/not-there: No such file or directory"),
              std::string::npos)
        << run.ErrorText();
}

TEST_F(ServerProcess, HelpNamesEveryExitStatus) {
    CChildProcess run(BinDir + "/vornique-server", {"--help"}, Dir() + "/server.err");
    const std::string help = run.ReadAll(60s);
    EXPECT_EQ(run.Wait(60s), 0);
    for (const char* status : {"0 after a stop", "1 when", "2 for a usage error", "78 for a configuration"}) {
        EXPECT_NE(help.find(status), std::string::npos) << status << "\n" << help;
    }
}

// A failing start names the system's reason after the message's own text,
// with the address, path or host that explains it, on one line of standard
// error that carries its priority when the journal reads it.
struct CFailingStart {
    const char* Name;
    // Prepares the case in the working directory; answers the extra options
    // and the line expected on standard error (its priority included).
    std::function<void(const std::string& dir, std::vector<std::string>& options, std::string& line)> Arrange;
    bool AsAnotherUser = false;  // the working directory read-only for the server
};

void PrintTo(const CFailingStart& c, std::ostream* os) { *os << c.Name; }

// A port of this machine that nothing listens on once the socket is closed
// (held open when `keep` is given).
int LoopbackPort(int* keep = nullptr) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(s);
        return -1;
    }
    if (keep != nullptr) {
        *keep = s;
    } else {
        ::close(s);
    }
    return ntohs(address.sin_port);
}

class FailingStart : public ServerProcess, public ::testing::WithParamInterface<CFailingStart> {
protected:
    void TearDown() override {
        if (m_held >= 0) ::close(m_held);
        ::unsetenv("JOURNAL_STREAM");
        ::unsetenv("VEDE_API_LIBRARY");
        ::unsetenv("VEDE_HOST");
        ::chmod(Dir().c_str(), 0700);
    }

public:
    static int m_held;
};

int FailingStart::m_held = -1;

TEST_P(FailingStart, SaysWhyOnOneLineWithItsPriority) {
    const CFailingStart& c = GetParam();
    SetParams();
    std::vector<std::string> args{"-C", Dir(), "--port", "0"};
    std::string expected;
    c.Arrange(Dir(), args, expected);
    ASSERT_FALSE(expected.empty());
    int user = -1;
    if (c.AsAnotherUser) {
        // Permissions do not bind the superuser: its server runs as nobody.
        if (::geteuid() == 0) user = 65534;
        ASSERT_EQ(::chmod(Dir().c_str(), 0555), 0);
    }
    // Standard error stands for the journal's stream, so lines carry priorities.
    const std::string errorFile = (dir.Path().parent_path() / (dir.Path().filename().string() + ".err")).string();
    { std::ofstream(errorFile).flush(); }
    struct stat info {};
    ASSERT_EQ(::stat(errorFile.c_str(), &info), 0);
    ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);

    CChildProcess run(BinDir + "/vornique-server", args, errorFile, user);
    ASSERT_TRUE(run.Started());
    std::string err;
    for (int i = 0; i < 1200; ++i) {
        err = run.ErrorText();
        if (err.find(expected + "\n") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    run.Signal(SIGTERM);
    EXPECT_GE(run.Wait(120s), 0);
    std::filesystem::remove(errorFile);
    EXPECT_NE(("\n" + err).find("\n" + expected + "\n"), std::string::npos) << err;
    // Every line is one the journal files under a priority.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind('<', 0), 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingStart,
    ::testing::Values(
        CFailingStart{"PortTaken",
                      [](const std::string&, std::vector<std::string>& args, std::string& line) {
                          const int port = LoopbackPort(&FailingStart::m_held);
                          const std::string p = std::to_string(port);
                          args = {args[0], args[1], "--listen", "127.0.0.1", "--port", p};
                          line = "<3>vornique-server: Failed to start TCP/IP Server(" + p + ")! (127.0.0.1:" + p +
                                 ": Address already in use)";
                      }},
        // TEST-NET-1, an address no machine of this network has; nothing is sent.
        CFailingStart{"AddressNotOnTheMachine",
                      [](const std::string&, std::vector<std::string>& args, std::string& line) {
                          args = {args[0], args[1], "--listen", "192.0.2.1", "--port", "9100"};
                          line = "<3>vornique-server: Failed to start TCP/IP Server(9100)! (192.0.2.1:9100: Cannot "
                                 "assign requested address)";
                      }},
        CFailingStart{"ReadOnlyDirectory",
                      [](const std::string& dir, std::vector<std::string>&, std::string& line) {
                          line = "<3>vornique-server: Could Not Start Crypto API Ensure that 128 bit encryption is "
                                 "installed.- FATAL Error!! (" + dir + "/KeyStore: Permission denied)";
                      },
                      true},
        CFailingStart{"LibraryMissing",
                      [](const std::string& dir, std::vector<std::string>&, std::string& line) {
                          const std::string path = dir + "/nowhere/libvede_api.so";
                          ::setenv("VEDE_API_LIBRARY", path.c_str(), 1);
                          line = "<3>vornique-server: VEDE API DLL Not Loaded! (" + path +
                                 ": cannot open shared object file: No such file or directory)";
                      }},
        CFailingStart{"HostUnreachable",
                      [](const std::string&, std::vector<std::string>&, std::string& line) {
                          const std::string where = "127.0.0.1:" + std::to_string(LoopbackPort());
                          ::setenv("VEDE_HOST", where.c_str(), 1);
                          line = "<3>vornique-server: Failed to Connect to Vede! - check Internet Connection! (Host "
                                 "unreachable: " + where + " (Connection refused))";
                      }},
        CFailingStart{"JournalUnavailable",
                      [](const std::string& dir, std::vector<std::string>&, std::string& line) {
                          // A directory where the journal's file should be.
                          std::filesystem::create_directory(dir + "/Journal.db");
                          line = "<3>vornique-server: Journal unavailable: cannot open ./Journal.db: not a "
                                 "regular file";
                      }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vornique::test
