// vornique-server: the gateway without a window.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/CApplication.h"
#include "app/CHeadlessUi.h"
#include "app/CInterfaceController.h"
#include "app/CMetricsServer.h"
#include "app/CServiceNotifier.h"
#include "app/ExitStatus.h"
#include "app/ServerOptions.h"
#include "app/StatusScreen.h"
#include "app/StderrLine.h"
#include "client/CClientListener.h"
#include "client/CPendingRequestTable.h"
#include "client/NetAddress.h"
#include "host/CVedeApi.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "platform/Tick.h"
#include "platform/Timing.h"
#include "stats/CStats.h"

using namespace vornique;

namespace {

// The value a reload request carries with its SIGHUP, and the signal that
// answers it once the server serves again.
constexpr int ReloadMark = 0x564f524e;
constexpr int ReloadDoneSignal = SIGUSR1;

// Waits for the stop and reload signals on a thread of its own, so that the
// rest of the server never sees a signal handler.
class CSignalThread {
public:
    CSignalThread(CHeadlessUi& ui, CInterfaceController& controller, CServiceNotifier& notifier,
                  CServiceMonitor& monitor)
        : m_ui(ui), m_controller(controller), m_notifier(notifier), m_monitor(monitor) {
        m_thread = std::thread([this] { Loop(); });
    }
    ~CSignalThread() {
        m_done = true;
        m_thread.join();
    }
    CSignalThread(const CSignalThread&) = delete;
    CSignalThread& operator=(const CSignalThread&) = delete;

    bool StopRequested() const { return m_stopRequested.load(); }

    // On the user-interface thread, once the interfaces run again: tells
    // the service manager and whoever asked for a reload.
    void Serving() {
        m_monitor.SetPhase({});
        m_notifier.Ready();
        for (const pid_t asker : m_reloadAskers) (void)::kill(asker, ReloadDoneSignal);
        m_reloadAskers.clear();
    }

private:
    void Loop() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        const timespec pollPeriod{0, 100 * 1000 * 1000};
        while (!m_done) {
            siginfo_t info{};
            const int sig = sigtimedwait(&set, &info, &pollPeriod);
            if (sig == SIGTERM || sig == SIGINT) {
                if (m_stopRequested.exchange(true)) continue;
                m_notifier.Stopping();
                m_monitor.SetPhase("Stopping: draining clients");
                m_ui.Interrupt();
                m_ui.Post([this] {
                    if (m_controller.IsRunning()) m_controller.StopInterfaces();
                    m_ui.Quit();
                });
            } else if (sig == SIGHUP) {
                // Whoever asks with a queued signal and our mark hears back
                // once the server serves again (see RequestReload).
                const pid_t asker = info.si_code == SI_QUEUE && info.si_value.sival_int == ReloadMark ? info.si_pid : 0;
                m_ui.Post([this, asker] {
                    if (m_stopRequested) return;
                    if (asker > 0) m_reloadAskers.push_back(asker);
                    m_notifier.Reloading();
                    m_monitor.SetPhase("Reloading: restarting the interfaces");
                    m_controller.ReloadInterfaces();
                });
            }
        }
    }

    CHeadlessUi& m_ui;
    CInterfaceController& m_controller;
    CServiceNotifier& m_notifier;
    CServiceMonitor& m_monitor;
    std::vector<pid_t> m_reloadAskers;  // the user-interface thread's own
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stopRequested{false};
    std::thread m_thread;
};

// Asks the server with process id pid to reload and waits until it serves
// again (its reply signal) or has ended: what ExecReload runs, since the
// service manager counts a reload as done when that command returns.
int RequestReload(pid_t pid, int timeoutSeconds) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, ReloadDoneSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigval mark{};
    mark.sival_int = ReloadMark;
    if (::sigqueue(pid, SIGHUP, mark) != 0) {
        WriteStderrLine(LinePriority::Error, "cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno));
        return 1;
    }
    const timespec slice{0, 250 * 1000 * 1000};
    for (int waited = 0; waited < timeoutSeconds * 4; ++waited) {
        siginfo_t info{};
        if (sigtimedwait(&set, &info, &slice) == ReloadDoneSignal && info.si_pid == pid) return 0;
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            WriteStderrLine(LinePriority::Error, "the server ended during the reload");
            return 1;
        }
    }
    WriteStderrLine(LinePriority::Error, "the server did not serve again within " + std::to_string(timeoutSeconds) + " s");
    return 1;
}

// The one screen of --status, from the running server's metrics page.
int ShowStatus(const std::string& metrics) {
    if (metrics.empty()) {
        WriteStderrLine(LinePriority::Error, "--status: name the running server's metrics endpoint with --metrics ADDRESS:PORT");
        return 2;
    }
    std::string page;
    std::string error;
    if (!FetchPage(metrics, "/metrics", Ms{5000}, page, error)) {
        WriteStderrLine(LinePriority::Error, "--status: " + error);
        return 2;
    }
    const CStatusScreen screen = RenderStatusScreen(page, WallClockMs());
    std::fputs(screen.Text.c_str(), stdout);
    return screen.Ready ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CServerOptions options;
    if (const CParsedOptions parsed = ParseServerOptions(EProgram::Server, argc, argv, options); parsed.Exit) {
        std::fputs(parsed.Output.c_str(), stdout);
        // At error priority: a usage error in the unit's options ends up in the journal.
        if (!parsed.Error.empty()) WriteStderrLine(LinePriority::Error, parsed.Error);
        return ToInt(*parsed.Exit);
    }
    if (options.ReloadPid > 0) return RequestReload(static_cast<pid_t>(options.ReloadPid), options.ReloadTimeout);
    if (options.Status) return ShowStatus(options.Metrics);

    // The packaged service names its host library or does not start.
    if (const std::string missing = CVedeApi::MissingRequiredPath(); !missing.empty()) {
        WriteStderrLine(LinePriority::Error, missing);
        return ToInt(EExitStatus::Config);
    }

    CServerSetup setup(options);
    if (std::string error; const auto failed = setup.Prepare(error)) {
        WriteStderrLine(LinePriority::Error, error);
        return ToInt(*failed);
    }

    // Block the stop and reload signals before any thread exists, so that only
    // the signal thread receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    CServiceNotifier notifier;
    CServiceMonitor monitor(notifier, stats::Counters(),
                            [] { return static_cast<std::int64_t>(CPendingRequestTable::Instance().Count()); });
    monitor.SetPhase("Starting");
    CHeadlessUi ui;
    ui.SetVerbose(options.Verbose);
    ui.SetRetryHook([&](const std::string& question, Ms pause) {
        monitor.SetPhase("Waiting for the card host: " + question + " Yes in " + std::to_string(pause.count()) +
                         " ms");
        // The start is still going: a host that is down must not fail it.
        notifier.ExtendTimeout(pause * 3);
    });
    CApplication app;
    if (!app.InitInstance(ui)) {
        app.ExitInstance();
        return ToInt(EExitStatus::Failed);
    }

    CMetricsServer metricsServer;
    metricsServer.SetWatchdogPeriod(notifier.WatchdogPeriod());
    if (std::string error; const auto failed = setup.StartServices(metricsServer, error)) {
        WriteStderrLine(LinePriority::Error, error);
        app.ExitInstance();
        return ToInt(*failed);
    }

    EExitStatus status = EExitStatus::Stopped;
    {
        CInterfaceController controller(ui, setup.Port(), setup.Journal());
        setup.Configure(controller);
        CSignalThread signals(ui, controller, notifier, monitor);
        // Interfaces that did not come up at a start or a reload end the
        // server with a failure, so that its supervisor restarts it.
        controller.SetOnSettled([&] {
            if (signals.StopRequested()) return;
            if (controller.IsRunning()) {
                signals.Serving();
                return;
            }
            // What the operator must mend first is not worth a restart.
            status = ui.ConfigProblemShown() ? EExitStatus::Config : EExitStatus::Failed;
            ui.Quit();
        });
        ui.Post([&] {
            controller.StartInterfaces();
            if (!controller.IsRunning()) return;
            std::printf("Listening on port %d\n", controller.ListeningPort());
            std::fflush(stdout);
        });
        ui.Run();
        if (controller.IsRunning()) controller.StopInterfaces();
        // A stop asked for while the host link was still being retried is a
        // clean stop, not a failed start.
        if (signals.StopRequested()) status = EExitStatus::Stopped;
    }
    metricsServer.Stop();
    app.ExitInstance();
    return ToInt(status);
}
