#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vede/sim/CFaultPlan.h"
#include "vede/sim/CSimHost.h"
#include "vede/sim/CTimeLog.h"
#include "vede/sim/Wire.h"

namespace vornique::vede {

// The simulated host as a TCP server: one thread per connection, a bounded
// number of connections, every request answered from one shared CSimHost.
class CSimServer {
public:
    // `times`, when given, gets the moments each request arrived and its answer left.
    CSimServer(CSimHost& host, const CFaultPlan& faults, std::size_t maxConnections, bool verbose,
               CTimeLog* times = nullptr);
    ~CSimServer();
    CSimServer(const CSimServer&) = delete;
    CSimServer& operator=(const CSimServer&) = delete;

    [[nodiscard]] bool Listen(const std::string& address, std::uint16_t port, std::string& error);
    [[nodiscard]] std::uint16_t Port() const { return m_port; }

    // Accepts and serves until stopFd becomes readable, then closes every connection.
    void Run(int stopFd);

private:
    // Requests are acknowledged by the reader as they come, so a slow answer
    // never holds up the acknowledgement of the next request.
    struct CJob {
        std::string Request;
        EFault Fault = EFault::None;
        std::int64_t Received = 0;  // CTimeLog::Now() when the frame was read; 0 when not timed
        // The delay fault counts from here: a host that holds each request
        // D ms answers D ms after it arrived, whatever its own threads cost.
        std::chrono::steady_clock::time_point Arrived;
    };
    struct CConnection {
        CSocket Socket;
        std::thread Reader;
        std::thread Answerer;
        std::mutex WriteMutex;  // one frame at a time on the socket
        std::mutex Mutex;       // guards Jobs, Closing and Stop
        std::condition_variable Wake;
        std::deque<CJob> Jobs;
        bool Closing = false;   // no more requests will come: answer the rest, then end
        bool Stop = false;      // the server stops: end now
        std::atomic<int> Running{2};
    };

    void Read(CConnection& connection);
    void AnswerAll(CConnection& connection);
    [[nodiscard]] static bool Write(CConnection& connection, char type, std::string_view payload);
    void Reap();
    void StopAll();
    void Log(const std::string& text) const;

    CSimHost& m_host;
    CFaultPlan m_faults;
    CFaultDice m_dice;
    std::size_t m_maxConnections;
    bool m_verbose;
    CTimeLog* m_times;
    CSocket m_listener;
    std::uint16_t m_port = 0;

    std::mutex m_mutex;
    std::list<std::unique_ptr<CConnection>> m_connections;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

}  // namespace vornique::vede
