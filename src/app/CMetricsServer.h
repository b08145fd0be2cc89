#pragma once

#include <memory>
#include <string>

namespace vornique {

// "/metrics" (the counters in Prometheus' text format, rendered when asked
// for) and "/health" (200 "OK" while the interfaces run, 503 with the
// reason otherwise) over HTTP, on a thread of its own.
class CMetricsServer {
public:
    CMetricsServer();
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // "ADDR:PORT" ("[::1]:9101" for IPv6; port 0 picks a free one). False
    // with the reason in error when it cannot listen.
    [[nodiscard]] bool Start(const std::string& endpoint, std::string& error);
    void Stop();
    // The port it listens on; -1 when stopped.
    [[nodiscard]] int Port() const;

    // Whether this build has an HTTP server at all.
    static bool Available();

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

// "host:port" or "[v6]:port" into its parts; false when malformed.
bool SplitEndpoint(const std::string& endpoint, std::string& host, int& port);

}  // namespace vornique
