#include "app/CMetricsServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if VORNIQUE_HAVE_HTTPLIB
#include <httplib.h>
#endif

#include "client/CPendingRequestTable.h"
#include "platform/ControlChars.h"
#include "platform/ThreadTuning.h"
#include "platform/Tick.h"
#include "platform/Timing.h"
#include "stats/CStats.h"
#include "stats/Health.h"
#include "stats/MetricsText.h"
#include "transaction/CRequest.h"

namespace vornique {

namespace {
// Scrapes are rare; two workers are plenty and keep the thread count small.
constexpr std::size_t Workers = 2;
// Connections held at once, served or waiting for a worker.
constexpr std::size_t MaxConnections = 16;
}  // namespace

bool SplitEndpoint(const std::string& endpoint, std::string& host, int& port) {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= endpoint.size()) return false;
    host = endpoint.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = endpoint.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(digits);
    return port <= 65535 && !host.empty();
}

#if VORNIQUE_HAVE_HTTPLIB

namespace {

// The connections the endpoint holds at once, being served or waiting for a
// worker. While they are all taken the accepting thread waits here, so
// further clients wait in the kernel's backlog (or are refused by it)
// instead of each holding a descriptor of ours: a flood of idle connections
// cannot take the descriptors the lanes need.
class CBoundedQueue final : public httplib::TaskQueue {
public:
    // `gone` runs at the end of the destructor, once no worker is left.
    CBoundedQueue(std::size_t workers, std::size_t limit, std::function<void()> gone)
        : m_limit(limit), m_gone(std::move(gone)) {
        for (std::size_t i = 0; i < workers; ++i) {
            m_workers.emplace_back([this] {
                NameThisThread("vq-metrics");
                Work();
            });
        }
    }
    ~CBoundedQueue() override {
        shutdown();
        if (m_gone) m_gone();
    }
    CBoundedQueue(const CBoundedQueue&) = delete;
    CBoundedQueue& operator=(const CBoundedQueue&) = delete;

    void enqueue(std::function<void()> connection) override {
        {
            std::unique_lock lock(m_mutex);
            // Once stopping, the connection is taken all the same: its job
            // is what closes its socket, and it ends at once then.
            m_room.wait(lock, [this] { return m_held < m_limit || m_stopping; });
            ++m_held;
            m_jobs.push_back(std::move(connection));
        }
        m_work.notify_one();
    }

    void shutdown() override {
        Stopping();
        for (auto& worker : m_workers) {
            if (worker.joinable()) worker.join();
        }
        // A connection taken after the workers left: its job closes it (at
        // once, the server being stopped).
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(m_mutex);
            left.swap(m_jobs);
        }
        for (auto& job : left) job();
    }

    // Lets a waiting enqueue go, so that the listening thread can end.
    void Stopping() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_room.notify_all();
        m_work.notify_all();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_work.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
            {
                std::lock_guard lock(m_mutex);
                --m_held;
            }
            m_room.notify_one();
        }
    }

    const std::size_t m_limit;
    const std::function<void()> m_gone;
    std::mutex m_mutex;
    std::condition_variable m_room;
    std::condition_variable m_work;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_held = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

}  // namespace

class CMetricsServer::CImpl {
public:
    CImpl() {
        // The listening thread owns the queue; Stop reaches it only while it exists.
        m_server.new_task_queue = [this] {
            auto* queue = new CBoundedQueue(Workers, MaxConnections, [this] {
                std::lock_guard lock(m_queueMutex);
                m_queue = nullptr;
            });
            std::lock_guard lock(m_queueMutex);
            m_queue = queue;
            return queue;
        };
        // Whole seconds only here; at least one.
        const auto idle = std::max<long long>((Timings().MetricsIdle.count() + 999) / 1000, 1);
        m_server.set_keep_alive_timeout(static_cast<time_t>(idle));
        m_server.set_read_timeout(Timings().MetricsIdle);
        m_server.set_write_timeout(Timings().MetricsIdle);
        m_server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
            stats::CMetricsInputs inputs;
            inputs.QueueLength = CPendingRequestTable::Instance().Count();
            inputs.TranCodeName = [](std::int32_t id) { return std::string(TranCodeText(id)); };
            inputs.Version = VersionText;
            inputs.NowMs = SteadyClockMs();
            inputs.Ready = stats::Readiness(stats::Counters(), inputs.NowMs, Limits()).Ready ? 1 : 0;
            stats::ReadProcessFigures(inputs);
            response.set_content(stats::RenderMetrics(stats::Counters(), inputs),
                                 "text/plain; version=0.0.4; charset=utf-8");
        });
        m_server.Get("/health", [this](const httplib::Request&, httplib::Response& response) {
            const stats::CHealthReport report = stats::Readiness(stats::Counters(), SteadyClockMs(), Limits());
            response.status = report.Ready ? 200 : 503;
            response.set_content(stats::HealthJson(report), "application/json");
        });
        m_server.Get("/livez", [this](const httplib::Request&, httplib::Response& response) {
            const auto stuck = stats::StuckThreads(stats::Counters(), SteadyClockMs(), Limits().StallBound);
            response.status = stuck.empty() ? 200 : 503;
            response.set_content(stats::LivenessJson(stuck), "application/json");
        });
    }

    void SetWatchdogPeriod(Ms period) { m_watchdog = period; }

    bool Start(const std::string& endpoint, std::string& error) {
        std::string host;
        int port = 0;
        if (!SplitEndpoint(endpoint, host, port)) {
            error = "expected ADDRESS:PORT, got " + endpoint;
            return false;
        }
        errno = 0;
        const int bound = port == 0 ? m_server.bind_to_any_port(host) : (m_server.bind_to_port(host, port) ? port : -1);
        if (bound < 0) {
            error = "cannot listen on " + endpoint + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
            return false;
        }
        m_port = bound;
        m_thread = std::thread([this] {
            NameThisThread("vq-metrics");
            (void)m_server.listen_after_bind();
        });
        return true;
    }

    void Stop() {
        if (!m_thread.joinable()) return;
        m_server.stop();
        {
            // The listening thread may be waiting for room in the queue.
            std::lock_guard lock(m_queueMutex);
            if (m_queue != nullptr) m_queue->Stopping();
        }
        m_thread.join();
        m_port = -1;
    }

    int Port() const { return m_port; }

private:
    stats::CHealthLimits Limits() const {
        return stats::CHealthLimits{stats::StallBound(m_watchdog), Timings().HostAnswerLimit};
    }

    httplib::Server m_server;
    std::mutex m_queueMutex;
    CBoundedQueue* m_queue = nullptr;  // owned by the listening thread while it runs
    Ms m_watchdog{0};
    std::thread m_thread;
    int m_port = -1;
};

bool CMetricsServer::Available() { return true; }

bool FetchPage(const std::string& endpoint, const std::string& path, Ms timeout, std::string& body, std::string& error) {
    std::string host;
    int port = 0;
    if (!SplitEndpoint(endpoint, host, port)) {
        error = "expected ADDRESS:PORT, got " + endpoint;
        return false;
    }
    httplib::Client client(host, port);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    const auto result = client.Get(path.c_str());
    if (!result) {
        error = "no answer from " + endpoint + ": " + httplib::to_string(result.error());
        return false;
    }
    if (result->status != 200) {
        error = endpoint + path + " answered " + std::to_string(result->status);
        return false;
    }
    body = result->body;
    return true;
}

#else

class CMetricsServer::CImpl {
public:
    bool Start(const std::string&, std::string& error) {
        error = "this build has no HTTP server";
        return false;
    }
    void SetWatchdogPeriod(Ms) {}
    void Stop() {}
    int Port() const { return -1; }
};

bool CMetricsServer::Available() { return false; }

bool FetchPage(const std::string&, const std::string&, Ms, std::string&, std::string& error) {
    error = "this build has no HTTP client";
    return false;
}

#endif

CMetricsServer::CMetricsServer() : m_impl(std::make_unique<CImpl>()) {}

CMetricsServer::~CMetricsServer() { Stop(); }

bool CMetricsServer::Start(const std::string& endpoint, std::string& error) { return m_impl->Start(endpoint, error); }

void CMetricsServer::Stop() { m_impl->Stop(); }

void CMetricsServer::SetWatchdogPeriod(Ms period) { m_impl->SetWatchdogPeriod(period); }

int CMetricsServer::Port() const { return m_impl->Port(); }

}  // namespace vornique
