// vede-host-sim: the simulated card host as a TCP server for libvede_api.so
// (VEDE_HOST=host:port). Prints "listening on ADDRESS:PORT" as its first line.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "vede/hostsim/CSimServer.h"
#include "vede/sim/CFaultPlan.h"
#include "vede/sim/CLedger.h"
#include "vede/sim/CSimHost.h"

using namespace vornique::vede;

// Exits with 2 when the stall text or the fault plan is rejected, and with 1 when signalfd, the
// ledger, listening or the times file fails. CLI11_PARSE returns its own code on bad options.
int main(int argc, char** argv) {
    CLI::App app{"Simulated VEDE card host with a SQLite ledger, for libvede_api.so over TCP"};
    std::string address = "127.0.0.1";
    unsigned port = 9190;
    std::string db = "vede-ledger.db";
    std::size_t maxConnections = 16;
    long long delay = 0;
    CFaultPlan faults;
    std::uint64_t seed = 0;
    bool verbose = false;
    std::string timesPath;
    // The range check keeps the later cast to uint16_t from wrapping.
    app.add_option("--port", port, "TCP port; 0 lets the system choose")->check(CLI::Range(0u, 65535u))->capture_default_str();
    app.add_option("--bind", address, "IPv4 address to listen on")->capture_default_str();
    app.add_option("--db", db, "ledger file (SQLite)")->capture_default_str();
    app.add_option("--max-connections", maxConnections, "connections served at once")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1024}))
        ->capture_default_str();
    app.add_option("--delay", delay, "milliseconds before every answer")->check(CLI::Range(0LL, 600000LL));
    app.add_option("--drop", faults.Drop, "share of answers dropped")->check(CLI::Range(0.0, 1.0));
    app.add_option("--short", faults.Short, "share of answers cut below 26 characters")->check(CLI::Range(0.0, 1.0));
    app.add_option("--refuse", faults.Refuse, "share of requests refused")->check(CLI::Range(0.0, 1.0));
    app.add_option("--unmatched", faults.Unmatched, "share of answers whose tag matches no request")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--disconnect", faults.Disconnect, "share of requests answered by closing the connection")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--dup", faults.Duplicate, "share of answers sent twice")->check(CLI::Range(0.0, 1.0));
    app.add_option("--wrongtag", faults.WrongTag, "share of answers carrying the next request's tag")
        ->check(CLI::Range(0.0, 1.0));
    std::string stall;
    // The text is parsed as the fault-plan entry "stall=" followed by it, and only StallFor and
    // StallEvery are copied from the result; for example "--stall 200/10" is read as
    // "stall=200/10".
    app.add_option("--stall", stall, "MS/SECONDS: no answers for MS every SECONDS");
    long long ackDelay = 0;
    app.add_option("--ackdelay", ackDelay, "milliseconds before every acknowledgement")->check(CLI::Range(0LL, 600000LL));
    auto* seedOption = app.add_option("--seed", seed, "seed of the fault draws, for repeatable runs");
    app.add_flag("--verbose", verbose, "one line per event on standard error");
    app.add_option("--times", timesPath,
                   "append to this file, at exit, when each request arrived and its answer was ready "
                   "(\"H t0 t1\" lines, monotonic nanoseconds)");
    CLI11_PARSE(app, argc, argv);

    faults.Delay = std::chrono::milliseconds(delay);
    faults.AckDelay = std::chrono::milliseconds(ackDelay);
    if (!stall.empty()) {
        CFaultPlan parsed;
        std::string why;
        if (!ParseFaultPlan("stall=" + stall, parsed, why)) {
            std::fprintf(stderr, "vede-host-sim: --stall: %s\n", why.c_str());
            return 2;
        }
        faults.StallFor = parsed.StallFor;
        faults.StallEvery = parsed.StallEvery;
    }
    // The seed is set only when the option was given; otherwise the plan keeps its own default.
    if (seedOption->count() > 0) faults.Seed = seed;
    std::string error;
    if (!faults.Validate(error)) {
        std::fprintf(stderr, "vede-host-sim: %s\n", error.c_str());
        return 2;
    }

    // Signals are taken through a descriptor, so every thread started below inherits them blocked.
    sigset_t stopSignals;
    // SIGTERM and SIGINT are blocked before any thread exists, so none of them takes the signals
    // asynchronously. signalfd then makes them readable on stopFd, which Run polls. Ignoring
    // SIGPIPE makes a write to a closed client fail with an error instead of ending the process.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (stopFd < 0) {
        std::perror("vede-host-sim: signalfd");
        return 1;
    }

    CLedger ledger;
    if (!ledger.Open(db, error)) {
        std::fprintf(stderr, "vede-host-sim: ledger %s: %s\n", db.c_str(), error.c_str());
        close(stopFd);
        return 1;
    }
    CSimHost host(ledger);
    std::unique_ptr<CTimeLog> times;
    if (!timesPath.empty()) times = std::make_unique<CTimeLog>(timesPath);
    int status = 0;
    {
        // The inner scope destroys the server, joining all of its threads, before stopFd is closed
        // and the times are flushed.
        CSimServer server(host, faults, maxConnections, verbose, times.get());
        if (!server.Listen(address, static_cast<std::uint16_t>(port), error)) {
            std::fprintf(stderr, "vede-host-sim: cannot listen on %s:%u: %s\n", address.c_str(), port, error.c_str());
            status = 1;
        } else {
            // Prints the port actually bound, which differs from the option when --port 0 lets the
            // system choose. The flush lets a process reading this output through a pipe see the
            // line at once.
            std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(server.Port()));
            std::fflush(stdout);
            server.Run(stopFd);
            if (verbose) std::fprintf(stderr, "vede-host-sim: stopped\n");
        }
    }
    close(stopFd);
    // The times are written only here, at exit, and a failed write turns a clean run's status into
    // 1.
    if (times && !times->Flush()) {
        std::fprintf(stderr, "vede-host-sim: cannot write %s\n", timesPath.c_str());
        status = 1;
    }
    return status;
}
