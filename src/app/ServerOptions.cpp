/*
 * Turns the command line of both gateway programs into a CServerOptions and then into start-up
 * settings. ParseServerOptions builds one CLI11 parser whose help text and accepted options depend
 * on the program, and turns every way parsing ends early into a CParsedOptions holding an exit
 * status and the text to print. CServerSetup then uses the parsed options in a fixed order.
 * Prepare checks the addresses, the timing overrides and the working directory. StartServices sets
 * log retention and the metrics endpoint. Configure and Journal hand settings to the interface
 * controller. Each step that fails returns the status to end with and fills the error text.
 */
#include "app/ServerOptions.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

#include "app/CInterfaceController.h"
#include "app/CMetricsServer.h"
#include "client/CClientListener.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "platform/Timing.h"

namespace vornique {

namespace {

constexpr const char* ProgramName[] = {"vornique-server", "vornique"};

// The server program uses the first name; any other program value uses the second.
const char* NameOf(EProgram program) { return ProgramName[program == EProgram::Server ? 0 : 1]; }

std::string Description(EProgram program) {
    const std::string port = std::to_string(CClientListener::DefaultPort);
    if (program == EProgram::Window) {
        return "Vornique gift and stored-value card gateway with its operator window.\n"
               "Serves point-of-sale clients on TCP port " + port +
               " and forwards their requests to the VEDE host.\n"
               "Takes the options of vornique-server (but not --reload or --status) and Qt's own, such as -platform.\n"
               "The lane protocol cannot protect itself on a shared network: keep the client port on the lane\n"
               "network (--listen) and name the lanes (--allow).";
    }
    // The headless text names the signals because they are the only way to stop or reload this
    // program; the window's text instead warns that --reload and --status are refused.
    return "Vornique gift and stored-value card gateway (no window).\n"
           "Serves point-of-sale clients on TCP port " + port +
           " and forwards their requests to the VEDE host.\n"
           "Stop with SIGTERM or SIGINT; SIGHUP reloads the merchant parameters and restarts the interfaces.\n"
           "The lane protocol cannot protect itself on a shared network: keep the client port on the lane\n"
           "network (--listen) and name the lanes (--allow).";
}

// The help footer, kept in step with the statuses that ParseServerOptions, Prepare and
// StartServices return.
constexpr const char* ExitStatusText =
    "Exit status: 0 after a stop; 1 when the server could not start or its interfaces went down (also after a\n"
    "reload): a restart may cure it; 2 for a usage error (an unknown or malformed option); 78 for a configuration\n"
    "problem a restart cannot cure: the merchant parameters not set or not readable, the working directory\n"
    "unusable, the card host library missing or not loading.";

// A count of days: a negative one is refused with a sentence, not a bound.
CLI::Validator Days(const char* zeroMeans) {
    // The check only judges text that parses fully as a whole number; anything else passes here
    // and is left to the option's own conversion. For example, --log-days -3 is refused with "a
    // number of days cannot be negative (0 keeps every file), not -3".
    return CLI::Validator(
        [zeroMeans](std::string& text) -> std::string {
            long long value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size() || value >= 0) return {};
            return "a number of days cannot be negative (0 " + std::string(zeroMeans) + "), not " + text;
        },
        "DAYS");
}

}  // namespace

CParsedOptions ParseServerOptions(EProgram program, int argc, const char* const* argv, CServerOptions& options) {
    CLI::App cli{Description(program), NameOf(program)};
    cli.footer(ExitStatusText);
    // The version flag is answered through CallForVersion below, whose message already holds the
    // program name and version.
    cli.set_version_flag("--version", std::string(NameOf(program)) + " " + VersionText);
    cli.add_option("-C,--directory", options.Directory, "Working directory (parameters, key store, logs, ledger)");
    // Port 0 is allowed by the range so that the system picks a free port; the server then prints
    // the port it really got.
    cli.add_option("-p,--port", options.Port, "Client port (0: any free port, printed on standard output)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    cli.add_flag("-v,--verbose", options.Verbose,
                 "Show progress steps and traffic lines on standard error (the window shows them anyway)");
    cli.add_option("--journal-days", options.JournalDays,
                   "Days the transaction journal (Journal.db) keeps its rows; 0 keeps every row")
        ->check(Days("keeps every row"))
        ->capture_default_str();
    cli.add_flag("--no-journal", options.NoJournal, "Keep no transaction journal (for comparisons; not for production)");
    cli.add_flag("--no-journal-sync", options.NoJournalSync,
                 "Do not sync the journal row written ahead of each send to disk: it then survives a killed process "
                 "but not a power cut (for comparisons; not for production)");
    cli.add_option("--listen", options.Listen,
                   "Address the client port listens on: IPv4 or IPv6 literal or host name (default: every IPv4 address)");
    cli.add_option("--allow", options.Allow,
                   "Only clients from these addresses and CIDR ranges, comma-separated (default: everyone); "
                   "others are closed before the greeting");
    cli.add_option("--metrics", options.Metrics, "Serve /metrics and /health over HTTP on ADDRESS:PORT (default: off)");
    cli.add_option("--log-days", options.LogDays, "Remove daily log files older than this many days (0 keeps all)")
        ->check(Days("keeps every file"))
        ->capture_default_str();
    cli.add_option("--log-compress-days", options.LogCompressDays,
                   "Compress daily log files older than this many days to .log.gz (0 never)")
        ->check(Days("never compresses"))
        ->capture_default_str();
    // The three option pointers are kept so that, after parsing, the window program can refuse
    // these options by their count.
    auto* reload = cli.add_option("--reload", options.ReloadPid,
                                  "vornique-server only: ask the running server with this process id to reload, "
                                  "and wait until it serves again")
                       ->check(CLI::PositiveNumber);
    auto* reloadTimeout = cli.add_option("--reload-timeout", options.ReloadTimeout,
                                         "vornique-server only: seconds --reload waits at most")
                              ->check(CLI::PositiveNumber)
                              ->capture_default_str();
    auto* status = cli.add_flag("--status", options.Status,
                                "vornique-server only: show one screen on the running server read from its metrics "
                                "page (--metrics ADDRESS:PORT) and exit: 0 serving and ready, 1 not, 2 page not read");

    CParsedOptions parsed;
    try {
        // Help, version and every parse failure arrive as exceptions, each mapped below to an exit
        // status and the text to show.
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        parsed.Exit = EExitStatus::Stopped;
        parsed.Output = cli.help();
        return parsed;
    } catch (const CLI::CallForAllHelp&) {
        parsed.Exit = EExitStatus::Stopped;
        parsed.Output = cli.help("", CLI::AppFormatMode::All);
        return parsed;
    } catch (const CLI::CallForVersion& e) {
        parsed.Exit = EExitStatus::Stopped;
        parsed.Output = std::string(e.what()) + "\n";
        return parsed;
    } catch (const CLI::ExtrasError&) {
        parsed.Exit = EExitStatus::Usage;
        std::string extras;
        // The words the parser could not place, joined by single spaces, e.g. "foo --bar" gives
        // "unknown option or argument: foo --bar".
        for (const std::string& extra : cli.remaining()) extras += (extras.empty() ? "" : " ") + extra;
        parsed.Error = "unknown option or argument: " + extras + "\nRun with --help for more information.";
        return parsed;
    } catch (const CLI::ParseError& e) {
        // CLI11's own statuses (105, 109, ...) mean nothing to a service
        // manager: every usage error is one status.
        parsed.Exit = EExitStatus::Usage;
        parsed.Error = std::string(e.what()) + "\nRun with --help for more information.";
        return parsed;
    }
    // Parsing itself accepts these options for both programs, so the window program refuses them
    // only here. If both reload options are given, the message names --reload.
    if (program == EProgram::Window && (reload->count() > 0 || reloadTimeout->count() > 0)) {
        parsed.Exit = EExitStatus::Usage;
        parsed.Error = std::string(reload->count() > 0 ? "--reload" : "--reload-timeout") +
                       " is for vornique-server, which runs without a window; the window restarts its interfaces "
                       "with Setup | Merchant Parameters (OK).";
    } else if (program == EProgram::Window && status->count() > 0) {
        parsed.Exit = EExitStatus::Usage;
        parsed.Error = "--status is for vornique-server, which runs without a window; the window shows the server's "
                       "state itself.";
    }
    return parsed;
}

// Each check runs even when the option is empty except --listen, whose default address is already
// set in m_listenAddress.
std::optional<EExitStatus> CServerSetup::Prepare(std::string& error) {
    if (!m_options.Listen.empty()) {
        std::string why;
        if (!ResolveListenAddress(m_options.Listen, m_listenAddress, why)) {
            error = "--listen: " + why;
            return EExitStatus::Usage;
        }
    }
    if (std::string why; !m_allow.Parse(m_options.Allow, why)) {
        error = "--allow: " + why;
        return EExitStatus::Usage;
    }
    if (const char* overrides = std::getenv("VORNIQUE_TIMINGS"); overrides != nullptr) {
        std::string why;
        if (!ApplyTimingOverrides(overrides, why)) {
            error = "VORNIQUE_TIMINGS: " + why;
            // A bad override is a usage error like a bad option, since it is fixed where the
            // program is invoked.
            return EExitStatus::Usage;
        }
    }
    // A directory that is not there or not ours stays so until the operator acts.
    if (!m_options.Directory.empty() && ::chdir(m_options.Directory.c_str()) != 0) {
        error = "cannot use directory " + m_options.Directory + ": " + std::strerror(errno);
        return EExitStatus::Config;
    }
    return std::nullopt;
}

std::optional<EExitStatus> CServerSetup::StartServices(CMetricsServer& metrics, std::string& error) const {
    // Retention is set whether or not metrics are served.
    CTrafficLog::Instance().SetRetention(CLogRetention{m_options.LogDays, m_options.LogCompressDays});
    if (m_options.Metrics.empty()) return std::nullopt;
    if (std::string why; !metrics.Start(m_options.Metrics, why)) {
        error = "--metrics: " + why;
        // An endpoint that cannot be served counts as a usage error, not a configuration problem:
        // it comes from the command line.
        return EExitStatus::Usage;
    }
    CTrafficLog::Instance().Write("Metrics served on %s (port %d).", m_options.Metrics.c_str(), metrics.Port());
    // Printed on standard output like the client port, so that a caller that gave port 0 can learn
    // the real one.
    std::printf("Metrics on port %d\n", metrics.Port());
    std::fflush(stdout);
    return std::nullopt;
}

void CServerSetup::Configure(CInterfaceController& controller) const {
    controller.SetListenSettings(m_listenAddress, m_allow);
}

CJournalSettings CServerSetup::Journal() const {
    CJournalSettings journal;
    // The flags say what to turn off, so the journal settings hold their negations.
    journal.Enabled = !m_options.NoJournal;
    journal.DurableSends = !m_options.NoJournalSync;
    journal.RetentionDays = m_options.JournalDays;
    return journal;
}

}  // namespace vornique
