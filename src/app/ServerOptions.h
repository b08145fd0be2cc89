#pragma once

#include <optional>
#include <string>

#include "app/ExitStatus.h"
#include "client/CClientListener.h"
#include "client/NetAddress.h"
#include "journal/CTransactionJournal.h"

namespace vornique {

class CInterfaceController;
class CMetricsServer;

// Both programs take the same options; only the headless server asks a
// running server to reload or shows its status.
enum class EProgram { Server, Window };

// The command line of the gateway's programs, as given.
struct CServerOptions {
    std::string Directory;
    int Port = CClientListener::DefaultPort;
    bool Verbose = false;
    int JournalDays = CJournalSettings{}.RetentionDays;
    bool NoJournal = false;
    bool NoJournalSync = false;
    std::string Listen;
    std::string Allow;
    std::string Metrics;
    int LogDays = 400;
    int LogCompressDays = 7;
    int ReloadPid = 0;  // 0: run a server
    int ReloadTimeout = 600;
    bool Status = false;  // show the running server's status screen instead
};

// What reading a command line came to. With Exit set the program ends at
// once with that status: Output goes to standard output (help, version),
// Error to standard error (and, in the window program, a message box).
struct CParsedOptions {
    std::optional<EExitStatus> Exit;
    std::string Output;
    std::string Error;
};

// Reads argv (for the window program: what Qt left of it) into options.
// A usage error, also an option the program does not take, ends with
// EExitStatus::Usage and a sentence saying what is wrong.
[[nodiscard]] CParsedOptions ParseServerOptions(EProgram program, int argc, const char* const* argv,
                                                CServerOptions& options);

// Turns the options into the gateway's settings, the same way for both
// programs, in the order start-up needs them.
class CServerSetup {
public:
    explicit CServerSetup(CServerOptions options) : m_options(std::move(options)) {}

    // Before any thread exists: --listen, --allow, VORNIQUE_TIMINGS and the
    // working directory. On failure the status to end with and the message.
    [[nodiscard]] std::optional<EExitStatus> Prepare(std::string& error);
    // Once start-up has the log running: retention and the metrics endpoint.
    [[nodiscard]] std::optional<EExitStatus> StartServices(CMetricsServer& metrics, std::string& error) const;
    // Where the controller listens and whom it serves, before its first start.
    void Configure(CInterfaceController& controller) const;

    [[nodiscard]] int Port() const { return m_options.Port; }
    [[nodiscard]] CJournalSettings Journal() const;
    [[nodiscard]] const CServerOptions& Options() const { return m_options; }

private:
    CServerOptions m_options;
    CListenAddress m_listenAddress = CListenAddress::AnyIPv4();
    CAllowList m_allow;
};

}  // namespace vornique
