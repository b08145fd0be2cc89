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

#include <CLI/CLI.hpp>

#include "app/CApplication.h"
#include "app/CHeadlessUi.h"
#include "app/CInterfaceController.h"
#include "app/CMetricsServer.h"
#include "app/CServiceNotifier.h"
#include "app/StderrLine.h"
#include "client/CClientListener.h"
#include "client/CPendingRequestTable.h"
#include "client/NetAddress.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Vornique gift and stored-value card gateway (no window).\n"
                 "Serves point-of-sale clients on TCP port " + std::to_string(CClientListener::DefaultPort) +
                 " and forwards their requests to the VEDE host.\n"
                 "Stop with SIGTERM or SIGINT; SIGHUP reloads the merchant parameters and restarts the interfaces.\n"
                 "The lane protocol cannot protect itself on a shared network: keep the client port on the lane\n"
                 "network (--listen) and name the lanes (--allow)."};
    cli.set_version_flag("--version", std::string("vornique-server ") + VersionText);
    std::string directory;
    int port = CClientListener::DefaultPort;
    bool verbose = false;
    cli.add_option("-C,--directory", directory, "Working directory (parameters, key store, logs, ledger)");
    cli.add_option("-p,--port", port, "Client port (0: any free port, printed on standard output)")
        ->check(CLI::Range(0, 65535));
    cli.add_flag("-v,--verbose", verbose, "Show progress steps and traffic lines on standard error");
    CJournalSettings journal;
    bool noJournal = false;
    cli.add_option("--journal-days", journal.RetentionDays,
                   "Days the transaction journal (Journal.db) keeps its rows; 0 keeps every row")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    cli.add_flag("--no-journal", noJournal, "Keep no transaction journal (for comparisons; not for production)");
    bool noJournalSync = false;
    cli.add_flag("--no-journal-sync", noJournalSync,
                 "Do not sync the journal row written ahead of each send to disk: it then survives a killed process "
                 "but not a power cut (for comparisons; not for production)");
    std::string listen;
    std::string allow;
    std::string metrics;
    int logDays = 400;
    int logCompressDays = 7;
    int reloadPid = 0;
    int reloadTimeout = 600;
    cli.add_option("--listen", listen,
                   "Address the client port listens on: IPv4 or IPv6 literal or host name (default: every IPv4 address)");
    cli.add_option("--allow", allow,
                   "Only clients from these addresses and CIDR ranges, comma-separated (default: everyone); "
                   "others are closed before the greeting");
    cli.add_option("--metrics", metrics, "Serve /metrics and /health over HTTP on ADDRESS:PORT (default: off)");
    cli.add_option("--log-days", logDays, "Remove daily log files older than this many days (0 keeps all)")
        ->check(CLI::NonNegativeNumber);
    cli.add_option("--log-compress-days", logCompressDays,
                   "Compress daily log files older than this many days to .log.gz (0 never)")
        ->check(CLI::NonNegativeNumber);
    cli.add_option("--reload", reloadPid,
                   "Ask the running server with this process id to reload, and wait until it serves again")
        ->check(CLI::PositiveNumber);
    cli.add_option("--reload-timeout", reloadTimeout, "Seconds --reload waits at most")->check(CLI::PositiveNumber);
    CLI11_PARSE(cli, argc, argv);

    if (reloadPid > 0) return RequestReload(static_cast<pid_t>(reloadPid), reloadTimeout);

    CListenAddress listenAddress = CListenAddress::AnyIPv4();
    if (!listen.empty()) {
        std::string error;
        if (!ResolveListenAddress(listen, listenAddress, error)) {
            WriteStderrLine(LinePriority::Error, "--listen: " + error);
            return 2;
        }
    }
    CAllowList allowList;
    if (std::string error; !allowList.Parse(allow, error)) {
        WriteStderrLine(LinePriority::Error, "--allow: " + error);
        return 2;
    }

    if (const char* overrides = std::getenv("VORNIQUE_TIMINGS"); overrides != nullptr) {
        std::string error;
        if (!ApplyTimingOverrides(overrides, error)) {
            WriteStderrLine(LinePriority::Error, "VORNIQUE_TIMINGS: " + error);
            return 2;
        }
    }

    if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
        WriteStderrLine(LinePriority::Error, "cannot use directory " + directory + ": " + std::strerror(errno));
        return 2;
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
    ui.SetVerbose(verbose);
    ui.SetRetryHook([&](const std::string& question, Ms pause) {
        monitor.SetPhase("Waiting for the card host: " + question + " Yes in " + std::to_string(pause.count()) +
                         " ms");
        // The start is still going: a host that is down must not fail it.
        notifier.ExtendTimeout(pause * 3);
    });
    CApplication app;
    if (!app.InitInstance(ui)) {
        app.ExitInstance();
        return 1;
    }
    CTrafficLog::Instance().SetRetention(CLogRetention{logDays, logCompressDays});

    CMetricsServer metricsServer;
    if (!metrics.empty()) {
        std::string error;
        if (!metricsServer.Start(metrics, error)) {
            WriteStderrLine(LinePriority::Error, "--metrics: " + error);
            app.ExitInstance();
            return 2;
        }
        CTrafficLog::Instance().Write("Metrics served on %s (port %d).", metrics.c_str(), metricsServer.Port());
        std::printf("Metrics on port %d\n", metricsServer.Port());
        std::fflush(stdout);
    }

    int status = 0;
    {
        journal.Enabled = !noJournal;
        journal.DurableSends = !noJournalSync;
        CInterfaceController controller(ui, port, journal);
        controller.SetListenSettings(listenAddress, std::move(allowList));
        CSignalThread signals(ui, controller, notifier, monitor);
        // Interfaces that did not come up at a start or a reload end the
        // server with a failure, so that its supervisor restarts it.
        controller.SetOnSettled([&] {
            if (signals.StopRequested()) return;
            if (controller.IsRunning()) {
                signals.Serving();
                return;
            }
            status = 1;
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
        if (signals.StopRequested()) status = 0;
    }
    metricsServer.Stop();
    app.ExitInstance();
    return status;
}
