#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vede/sim/CFaultPlan.h"
#include "vede/sim/CSimHost.h"
#include "vede/sim/Wire.h"

namespace vornique::vede {

// The simulated host as a TCP server: one thread per connection, a bounded
// number of connections, every request answered from one shared CSimHost.
class CSimServer {
public:
    CSimServer(CSimHost& host, const CFaultPlan& faults, std::size_t maxConnections, bool verbose);
    ~CSimServer();
    CSimServer(const CSimServer&) = delete;
    CSimServer& operator=(const CSimServer&) = delete;

    [[nodiscard]] bool Listen(const std::string& address, std::uint16_t port, std::string& error);
    [[nodiscard]] std::uint16_t Port() const { return m_port; }

    // Accepts and serves until stopFd becomes readable, then closes every connection.
    void Run(int stopFd);

private:
    struct CConnection {
        CSocket Socket;
        std::thread Thread;
        std::atomic<bool> Done{false};
    };

    void Serve(CConnection& connection);
    void Reap();
    void StopAll();
    void Log(const std::string& text) const;

    CSimHost& m_host;
    CFaultPlan m_faults;
    CFaultDice m_dice;
    std::size_t m_maxConnections;
    bool m_verbose;
    CSocket m_listener;
    std::uint16_t m_port = 0;

    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::list<std::unique_ptr<CConnection>> m_connections;
};

}  // namespace vornique::vede
