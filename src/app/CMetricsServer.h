#pragma once

#include <memory>
#include <string>

#include "platform/Timing.h"

namespace vornique {

// Over HTTP, on a thread of its own with two workers: "/metrics" (the
// counters in Prometheus' text format, rendered when asked for), "/health"
// (readiness: 200 or 503 with a JSON status word and every reason, see
// stats::Readiness) and "/livez" (200 while every running thread progresses,
// the watchdog's rule). At most 16 connections are held at once, and one
// that sends no request within CTimings::MetricsIdle is closed.
class CMetricsServer {
public:
    CMetricsServer();
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // "ADDR:PORT" ("[::1]:9101" for IPv6; port 0 picks a free one). False
    // with the reason in error when it cannot listen.
    [[nodiscard]] bool Start(const std::string& endpoint, std::string& error);
    // The service manager's watchdog period (zero: none), before Start:
    // /livez then calls a thread stuck exactly when the watchdog would.
    void SetWatchdogPeriod(Ms period);
    void Stop();
    // The port it listens on; -1 when stopped.
    [[nodiscard]] int Port() const;

    // Whether this build has an HTTP server at all.
    static bool Available();

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

// GET `path` from an endpoint as Start takes it, within `timeout`; false
// with the reason in error (no answer, or a status other than 200).
bool FetchPage(const std::string& endpoint, const std::string& path, Ms timeout, std::string& body, std::string& error);

// "host:port" or "[v6]:port" into its parts; false when malformed.
bool SplitEndpoint(const std::string& endpoint, std::string& host, int& port);

}  // namespace vornique
