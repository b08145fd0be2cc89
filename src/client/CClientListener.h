#pragma once

#include <memory>

#include "client/CTcpServer.h"
#include "journal/CTransactionJournal.h"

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
    // The transaction journal each connection records in (none when null).
    void SetJournal(CTransactionJournal* journal) { m_journal = journal; }
    // Listen on the port (deep backlog), then start the accept thread; the
    // Listen code unchanged on failure, else the accept thread's result.
    [[nodiscard]] int Start();

protected:
    std::unique_ptr<CTcpConnection> CreateHandler() override;
    void DestroyHandler(std::unique_ptr<CTcpConnection> handler) override;

private:
    int m_requestedPort = DefaultPort;
    CTransactionJournal* m_journal = nullptr;
};

}  // namespace vornique
