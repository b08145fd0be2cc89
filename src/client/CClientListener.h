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
    // What Start did; the number is the one the start-up failure line logs
    // (Listen's codes, 1 for an accept thread that did not start).
    enum class StartResult : int { Started = 0, AcceptThreadNotStarted = 1, SocketFailed = 2, BindFailed = 3, ListenFailed = 4 };

    // Listen on the port (deep backlog), then start the accept thread.
    [[nodiscard]] StartResult Start();

protected:
    std::unique_ptr<CTcpConnection> CreateHandler() override;
    void DestroyHandler(std::unique_ptr<CTcpConnection> handler) override;
    // The offline reply in place of the greeting.
    void TurnAway(CClientStart& start) override;

private:
    int m_requestedPort = DefaultPort;
    CRequestServices m_services = CRequestServices::Process();
};

}  // namespace vornique
