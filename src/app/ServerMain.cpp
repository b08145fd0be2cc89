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

#include <CLI/CLI.hpp>

#include "app/CApplication.h"
#include "app/CHeadlessUi.h"
#include "app/CInterfaceController.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "platform/Timing.h"

using namespace vornique;

namespace {

// Waits for the stop and reload signals on a thread of its own, so that the
// rest of the server never sees a signal handler.
class CSignalThread {
public:
    CSignalThread(CHeadlessUi& ui, CInterfaceController& controller) : m_ui(ui), m_controller(controller) {
        m_thread = std::thread([this] { Loop(); });
    }
    ~CSignalThread() {
        m_done = true;
        m_thread.join();
    }
    CSignalThread(const CSignalThread&) = delete;
    CSignalThread& operator=(const CSignalThread&) = delete;

    bool StopRequested() const { return m_stopRequested.load(); }

private:
    void Loop() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        const timespec pollPeriod{0, 100 * 1000 * 1000};
        while (!m_done) {
            const int sig = sigtimedwait(&set, nullptr, &pollPeriod);
            if (sig == SIGTERM || sig == SIGINT) {
                if (m_stopRequested.exchange(true)) continue;
                m_ui.Interrupt();
                m_ui.Post([this] {
                    if (m_controller.IsRunning()) m_controller.StopInterfaces();
                    m_ui.Quit();
                });
            } else if (sig == SIGHUP) {
                m_ui.Post([this] {
                    if (!m_stopRequested) m_controller.ReloadInterfaces();
                });
            }
        }
    }

    CHeadlessUi& m_ui;
    CInterfaceController& m_controller;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stopRequested{false};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Vornique gift and stored-value card gateway (no window).\n"
                 "Serves point-of-sale clients on TCP port 9100 and forwards their requests to the VEDE host.\n"
                 "Stop with SIGTERM or SIGINT; SIGHUP reloads the merchant parameters and restarts the interfaces."};
    cli.set_version_flag("--version", std::string("vornique-server ") + VersionText);
    std::string directory;
    int port = 9100;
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
    CLI11_PARSE(cli, argc, argv);

    if (const char* overrides = std::getenv("VORNIQUE_TIMINGS"); overrides != nullptr) {
        std::string error;
        if (!ApplyTimingOverrides(overrides, error)) {
            std::fprintf(stderr, "vornique-server: VORNIQUE_TIMINGS: %s\n", error.c_str());
            return 2;
        }
    }

    if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
        std::fprintf(stderr, "vornique-server: cannot use directory %s: %s\n", directory.c_str(), std::strerror(errno));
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

    CHeadlessUi ui;
    ui.SetVerbose(verbose);
    CApplication app;
    if (!app.InitInstance(ui)) {
        app.ExitInstance();
        return 1;
    }

    int status = 0;
    {
        journal.Enabled = !noJournal;
        CInterfaceController controller(ui, port, journal);
        CSignalThread signals(ui, controller);
        // Interfaces that did not come up at a start or a reload end the
        // server with a failure, so that its supervisor restarts it.
        controller.SetOnSettled([&] {
            if (controller.IsRunning() || signals.StopRequested()) return;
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
    app.ExitInstance();
    return status;
}
