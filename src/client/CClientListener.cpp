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

CClientListener::StartResult CClientListener::Start() {
    switch (Listen(m_requestedPort, ListenBacklog)) {
        case ListenResult::Listening:
            break;
        case ListenResult::SocketFailed:
            return StartResult::SocketFailed;
        case ListenResult::BindFailed:
            return StartResult::BindFailed;
        case ListenResult::ListenFailed:
            return StartResult::ListenFailed;
    }
    return StartAcceptThread() == AcceptStart::Started ? StartResult::Started : StartResult::AcceptThreadNotStarted;
}

std::unique_ptr<CTcpConnection> CClientListener::CreateHandler() {
    try {
        return std::make_unique<CClientHandler>(m_services);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CClientListener::DestroyHandler(std::unique_ptr<CTcpConnection> handler) { handler.reset(); }

void CClientListener::TurnAway(CClientStart& start) {
    std::unique_ptr<CTcpConnection> handler = CreateHandler();
    if (!handler) return;
    handler->Attach(start.Socket.Get(), start.Peer, start.ListenSocket, this);
    static_cast<CClientHandler&>(*handler).TurnAway();
}

}  // namespace vornique
