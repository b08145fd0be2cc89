#include "client/CClientListener.h"

#include <new>

#include "client/CClientHandler.h"

namespace vornique {

CClientListener::CClientListener() { (void)SetMaxConnections(DefaultMaxConnections); }

CClientListener::~CClientListener() { Close(); }

int CClientListener::Start() {
    const int listened = Listen(m_requestedPort, 5);
    if (listened != 0) return listened;
    return StartAcceptThread();
}

std::unique_ptr<CTcpConnection> CClientListener::CreateHandler() {
    try {
        return std::make_unique<CClientHandler>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CClientListener::DestroyHandler(std::unique_ptr<CTcpConnection> handler) { handler.reset(); }

}  // namespace vornique
