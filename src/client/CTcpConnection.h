#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "client/CSocket.h"

namespace vornique {

class CTcpServer;

// What one readiness-bounded read brought.
struct CReceiveResult {
    long Bytes = 0;       // > 0 data, 0 nothing readable or orderly close, < 0 error
    bool Woken = false;   // another thread signalled this connection meanwhile
};

// One accepted connection. The socket itself belongs to the client thread;
// the connection only uses its number.
class CTcpConnection {
public:
    CTcpConnection();
    virtual ~CTcpConnection();
    CTcpConnection(const CTcpConnection&) = delete;
    CTcpConnection& operator=(const CTcpConnection&) = delete;

    // The client thread calls one of them: Refuse when the connection is over the limit.
    virtual void Run() = 0;
    virtual void Refuse() = 0;

    void Attach(int socket, const sockaddr_storage& peer, int listenSocket, CTcpServer* server);

    // Poll with a zero time-out plus a non-blocking one-byte peek.
    [[nodiscard]] bool IsConnected() const;

    // Any thread: interrupts the connection's current readiness wait.
    void Wake() noexcept;

    int Socket() const noexcept { return m_socket; }
    const sockaddr_storage& Peer() const noexcept { return m_peer; }

protected:
    // Waits for readability at most `Timings().ReadinessWait`, then reads up to
    // `length` bytes; a signal on the wake descriptor ends the wait early.
    CReceiveResult Receive(char* buffer, std::size_t length);
    // One send call of the whole text; true only when every byte went while
    // the connection was open both ways, before and after the write. A send
    // to a peer that has only ended its side (end-of-file) succeeds, so that
    // alone proves nothing; nor does this prove the point of sale read it.
    [[nodiscard]] bool SendText(const std::string& text);
    // Whether the peer has ended its side or the connection failed, as seen
    // by a read or by a look that reads nothing (an end-of-file behind
    // unread bytes counts). Once seen, it stays so.
    [[nodiscard]] bool PeerHasClosed();
    // Right after a write: whether the lane refused the bytes (a reset: it had
    // closed, or closed leaving them unread). An end-of-file alone is a lane
    // that read its reply and left.
    [[nodiscard]] bool RefusedAfterWrite();
    // Waits on the wake descriptor only (for pauses that a settled request may cut short).
    bool WaitForWake(std::chrono::milliseconds timeout) noexcept;
    bool GoingOffline() const;
    bool UsesWakeUps() const noexcept { return m_useWake; }

    int m_socket = -1;
    sockaddr_storage m_peer{};
    int m_listenSocket = -1;
    CTcpServer* m_server = nullptr;

private:
    const bool m_useWake;
    bool m_peerClosed = false;  // the client thread's own
    CWakeFd m_wake;
};

}  // namespace vornique
