/*
 * Serves "/metrics" and "/health" over HTTP when the build has cpp-httplib, and otherwise provides
 * a stand-alone CImpl whose Start always fails with a reason. CMetricsServer only forwards to its
 * CImpl. Start parses the endpoint, binds synchronously so that bind errors reach the caller, and
 * then hands accepting to a thread running listen_after_bind, with requests served by a pool of
 * Workers threads. Stop ends that loop and joins the thread, and the destructor calls Stop. Both
 * handlers read the shared counters and the pending request table at the moment each request
 * arrives.
 */
#include "app/CMetricsServer.h"

#include <cerrno>
#include <cstring>
#include <thread>

#if VORNIQUE_HAVE_HTTPLIB
#include <httplib.h>
#endif

#include "client/CPendingRequestTable.h"
#include "platform/ControlChars.h"
#include "platform/ThreadTuning.h"
#include "stats/CStats.h"
#include "stats/MetricsText.h"
#include "transaction/CRequest.h"

namespace vornique {

namespace {
// Scrapes are rare; two workers are plenty and keep the thread count small.
constexpr std::size_t Workers = 2;
}  // namespace

// The last colon separates the port, so "[::1]:9101" gives host "::1" and port 9101. An endpoint
// with no colon, an empty host part such as ":80", or an empty port such as "a:" is rejected.
bool SplitEndpoint(const std::string& endpoint, std::string& host, int& port) {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= endpoint.size()) return false;
    host = endpoint.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = endpoint.substr(colon + 1);
    // Allowing at most five digits keeps stoi from overflowing, so "99999" parses and is then
    // rejected by the 65535 check. Port 0 is accepted.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(digits);
    return port <= 65535 && !host.empty();
}

#if VORNIQUE_HAVE_HTTPLIB

class CMetricsServer::CImpl {
public:
    CImpl() {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(Workers); };
        m_server.Get("/metrics", [](const httplib::Request&, httplib::Response& response) {
            stats::CMetricsInputs inputs;
            inputs.QueueLength = CPendingRequestTable::Instance().Count();
            inputs.TranCodeName = [](std::int32_t id) { return std::string(TranCodeText(id)); };
            inputs.Version = VersionText;
            response.set_content(stats::RenderMetrics(stats::Counters(), inputs),
                                 "text/plain; version=0.0.4; charset=utf-8");
        });
        m_server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
            const std::string problem = stats::HealthProblem(stats::Counters());
            // Any non-empty problem text turns the reply into a 503, and the notes are appended in
            // either case.
            response.status = problem.empty() ? 200 : 503;
            std::string body = problem.empty() ? "OK\n" : problem + "\n";
            for (const std::string& note : stats::HealthNotes(stats::Counters())) body += note + "\n";
            response.set_content(body, "text/plain; charset=utf-8");
        });
    }

    bool Start(const std::string& endpoint, std::string& error) {
        std::string host;
        int port = 0;
        if (!SplitEndpoint(endpoint, host, port)) {
            error = "expected ADDRESS:PORT, got " + endpoint;
            return false;
        }
        // errno is cleared first, so the reason is added only when the bind itself set one.
        errno = 0;
        // Port 0 lets httplib choose a free port and return it, or -1 on failure. A fixed port
        // keeps the requested number when the bind succeeds.
        const int bound = port == 0 ? m_server.bind_to_any_port(host) : (m_server.bind_to_port(host, port) ? port : -1);
        if (bound < 0) {
            error = "cannot listen on " + endpoint + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
            return false;
        }
        m_port = bound;
        // The thread captures this, so Stop must join it before CImpl is destroyed; the destructor
        // of CMetricsServer does this.
        m_thread = std::thread([this] {
            NameThisThread("vq-metrics");
            (void)m_server.listen_after_bind();
        });
        return true;
    }

    void Stop() {
        // Returning early when nothing was started makes an explicit Stop followed by the
        // destructor's Stop harmless.
        if (!m_thread.joinable()) return;
        m_server.stop();
        m_thread.join();
        m_port = -1;
    }

    int Port() const { return m_port; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = -1;
};

bool CMetricsServer::Available() { return true; }

#else

class CMetricsServer::CImpl {
public:
    bool Start(const std::string&, std::string& error) {
        error = "this build has no HTTP server";
        return false;
    }
    void Stop() {}
    int Port() const { return -1; }
};

bool CMetricsServer::Available() { return false; }

#endif

CMetricsServer::CMetricsServer() : m_impl(std::make_unique<CImpl>()) {}

CMetricsServer::~CMetricsServer() { Stop(); }

bool CMetricsServer::Start(const std::string& endpoint, std::string& error) { return m_impl->Start(endpoint, error); }

void CMetricsServer::Stop() { m_impl->Stop(); }

int CMetricsServer::Port() const { return m_impl->Port(); }

}  // namespace vornique
