#pragma once

#include <memory>

#include "client/CRequestServices.h"
#include "client/CTcpServer.h"

namespace vornique {

// The client listener of the gateway: point-of-sale clients on port 9100.
class CClientListener final : public CTcpServer {
public:
    static constexpr int DefaultPort = 9100;
    static constexpr int DefaultMaxConnections = 200;

    CClientListener();
    ~CClientListener() override;

    // The port Start listens on; 0 lets the system choose (GetPort tells which).
    void SetPort(int port) { m_requestedPort = port; }
    // What each connection's requests reach, its transaction journal among
    // them (the process's own, no journal, until set).
    void SetServices(const CRequestServices& services) { m_services = services; }
    // Listen on the port (deep backlog), then start the accept thread; the
    // Listen code unchanged on failure, else the accept thread's result.
    [[nodiscard]] int Start();

protected:
    std::unique_ptr<CTcpConnection> CreateHandler() override;
    void DestroyHandler(std::unique_ptr<CTcpConnection> handler) override;

private:
    int m_requestedPort = DefaultPort;
    CRequestServices m_services = CRequestServices::Process();
};

}  // namespace vornique
