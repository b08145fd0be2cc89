#include "client/CClientListener.h"

#include <sys/socket.h>

#include <new>

#include "client/CClientHandler.h"

namespace vornique {

namespace {
// The client speaks only after the greeting, so a connection that the kernel
// completes with a SYN cookie while the accept queue is full is lost without
// either side noticing. A backlog as deep as the system allows keeps a burst
// of point-of-sale clients from falling into that gap.
constexpr int ListenBacklog = SOMAXCONN;
}  // namespace

CClientListener::CClientListener() { (void)SetMaxConnections(DefaultMaxConnections); }

CClientListener::~CClientListener() { Close(); }

int CClientListener::Start() {
    const ListenResult listened = Listen(m_requestedPort, ListenBacklog);
    if (listened != ListenResult::Listening) return static_cast<int>(listened);
    return StartAcceptThread();
}

std::unique_ptr<CTcpConnection> CClientListener::CreateHandler() {
    try {
        return std::make_unique<CClientHandler>(m_services);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CClientListener::DestroyHandler(std::unique_ptr<CTcpConnection> handler) { handler.reset(); }

}  // namespace vornique
