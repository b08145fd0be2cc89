// vornique-server: the gateway without a window.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "client/CClientListener.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "host/CVedeHostLink.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "platform/Tick.h"
#include "platform/Timing.h"

using namespace vornique;

namespace {

constexpr const char* LogDirectoryFailedText = "Unable to create Log Directory - logging disabled!";
constexpr const char* ConfigNotSetText = "Configuration not Set! - Use Setup | Merchant Parameters";
constexpr const char* ConfigProblemText = "Problem reading Configuration File - Use Setup | Merchant Parameters";
constexpr const char* SetupHintText =
    "Enter the merchant parameters with the command vornique-setup in this working directory "
    "(for example: vornique-setup set 1 123456 2 1234567890), then start the server again.";
constexpr const char* CryptoFatalText =
    "Could Not Start Crypto API \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";
constexpr const char* StartupLine = "Server Startup %s";
constexpr const char* ShutdownLine = "Server Shutdown . . .";
constexpr const char* ListenFailedText = "Failed to start TCP/IP Server(9100)!";
constexpr const char* ListenFailedLine = "Failed to initialize TCP/IP Server (9100) interface return code: %d.";
constexpr const char* ListenStartedLine = "TCP/IP Server (9100) initialized successfully.";
constexpr const char* InterfacesStartedLine = "Interfaces initialized successfully.";
constexpr const char* AcceptStopFailedText = "Error Stopping TCP/IP Accept thread!";
constexpr const char* InterfacesStoppedLine = "Interfaces Stopped.";
constexpr const char* RetryLine = "Retry? - answering Yes in %lld ms";
constexpr const char* RetryStopLine = "Retry? - No (stopping)";

constexpr int ClientLimit = 200;

// An operator message: standard error and the traffic log.
void Tell(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    (void)CTrafficLog::Instance().Write("%s", text);
}

// The last entry of every run that got as far as the log.
int Exit(int status) {
    CCryptoService::Instance().Stop();
    (void)CTrafficLog::Instance().Write("%s", ShutdownLine);
    CTrafficLog::Instance().Shutdown();
    return status;
}

// Waits until the clients have gone (bounded), then the drain after the last one.
void DrainClients(const CClientListener& listener) {
    const auto& t = Timings();
    const std::uint32_t start = TickCount();
    while (listener.GetClientCount() > 0 && TicksSince(start) < static_cast<std::uint32_t>(t.DrainBound.count())) {
        std::this_thread::sleep_for(t.DrainPoll);
    }
    const std::uint32_t drainStart = TickCount();
    while (TicksSince(drainStart) < static_cast<std::uint32_t>(t.DrainMinimum.count())) {
        std::this_thread::sleep_for(t.DrainPoll);
    }
}

// True when a stop signal came within the pause.
bool StopSignalWithin(const sigset_t& stopSignals, std::chrono::milliseconds pause) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(pause - seconds).count())};
    for (;;) {
        if (::sigtimedwait(&stopSignals, nullptr, &wait) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

int WaitForStopSignal(const sigset_t& stopSignals) {
    for (;;) {
        int signal = 0;
        if (::sigwait(&stopSignals, &signal) == 0) return signal;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory = ".";
    int port = CClientListener::DefaultPort;
    CLI::App app{"Vornique gateway server without a window. Stops cleanly on SIGTERM or SIGINT."};
    app.add_option("-C,--directory", directory,
                   "working directory: merchant parameters, key store and VELTRAX_LOGS live here")
        ->capture_default_str();
    app.add_option("--port", port, "client port; 0 lets the system choose (the port is printed)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    CLI11_PARSE(app, argc, argv);

    // Every thread started from here on inherits the mask, so only sigwait sees these.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (::chdir(directory.c_str()) != 0) {
        std::fprintf(stderr, "Cannot use the working directory %s: %s\n", directory.c_str(), std::strerror(errno));
        return 2;
    }
    const bool logDirectoryFailed = ::mkdir(LogDirectoryName, 0755) != 0 && errno != EEXIST;

    CMerchantParamStore::Instance().Load();
    if (logDirectoryFailed) Tell(LogDirectoryFailedText);

    const CMerchantParamSet current = CMerchantParamStore::Instance().GetParams();
    CMerchantParamSet defaults;
    (void)defaults.SetDefaults();
    if (current.Version() != defaults.Version()) {
        Tell(ConfigProblemText);
        std::fprintf(stderr, "%s\n", SetupHintText);
        return Exit(1);
    }
    if (current.IsSameSet(defaults)) {
        Tell(ConfigNotSetText);
        std::fprintf(stderr, "%s\n", SetupHintText);
        return Exit(1);
    }

    if (!CCryptoService::Instance().Start()) {
        Tell(CryptoFatalText);
        return Exit(1);
    }
    (void)CTrafficLog::Instance().Write(StartupLine, VersionText);

    // Interfaces: the host link before the listener.
    int status = 0;
    {
        CVedeHostLink hostLink;
        bool hostUp = hostLink.Start();
        while (!hostUp) {
            Tell(hostLink.ErrorText().c_str());
            // No operator to ask "Retry?": the answer is yes, after a pause, until told to stop.
            (void)CTrafficLog::Instance().Write(RetryLine, static_cast<long long>(Timings().RetryPause.count()));
            if (StopSignalWithin(stopSignals, Timings().RetryPause)) {
                (void)CTrafficLog::Instance().Write("%s", RetryStopLine);
                break;
            }
            hostUp = hostLink.Start();
        }
        if (!hostUp) {
            (void)CTrafficLog::Instance().Write("%s", InterfacesStoppedLine);
            return Exit(1);
        }

        CClientListener listener;
        (void)listener.SetMaxConnections(ClientLimit);
        listener.SetPort(port);
        const int started = listener.Start();
        if (started != 0) {
            Tell(ListenFailedText);
            (void)CTrafficLog::Instance().Write(ListenFailedLine, started);
            hostLink.Stop();
            return Exit(1);
        }
        (void)CTrafficLog::Instance().Write("%s", ListenStartedLine);
        (void)CTrafficLog::Instance().Write("%s", InterfacesStartedLine);
        std::printf("Listening on port %d\n", listener.GetPort());
        std::fflush(stdout);

        (void)WaitForStopSignal(stopSignals);

        if (listener.StopAcceptThread() == 1) Tell(AcceptStopFailedText);
        hostLink.Stop();
        listener.SetGoingOffline();
        DrainClients(listener);
    }
    (void)CTrafficLog::Instance().Write("%s", InterfacesStoppedLine);
    return Exit(status);
}
