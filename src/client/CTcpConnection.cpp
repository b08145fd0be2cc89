#include "client/CTcpConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "client/CTcpServer.h"
#include "platform/Timing.h"

namespace vornique {

namespace {
// Errors of the peek that mean the connection is gone.
bool PeekErrorMeansDown(int error) {
    switch (error) {
        case EINTR:
        case EFAULT:
        case EINVAL:
        case ENOTSOCK:
        case EMSGSIZE:
        case EOPNOTSUPP:
        case ENETDOWN:
        case ENETRESET:
        case ECONNABORTED:
        case EISCONN:
        case ESHUTDOWN:
        case ETIMEDOUT:
        case ECONNRESET:
            return true;
        default:
            return false;
    }
}
}  // namespace

CTcpConnection::CTcpConnection() : m_useWake(Timings().WakeUps) {}

CTcpConnection::~CTcpConnection() = default;

void CTcpConnection::Attach(int socket, const sockaddr_storage& peer, int listenSocket, CTcpServer* server) {
    m_socket = socket;
    m_peer = peer;
    m_listenSocket = listenSocket;
    m_server = server;
}

bool CTcpConnection::IsConnected() const {
    pollfd p{m_socket, POLLIN, 0};
    const int polled = ::poll(&p, 1, 0);
    if (polled < 0) return !(errno == EBADF || errno == ENOTSOCK || errno == ENETDOWN);
    if (polled > 0 && (p.revents & POLLNVAL)) return false;
    const bool readable = polled > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));

    char byte = 0;
    const auto peeked = ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return true;
    if (peeked == 0) return !readable;
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return !readable;
    return !PeekErrorMeansDown(error);
}

void CTcpConnection::Wake() noexcept {
    if (m_useWake) m_wake.Signal();
}

CReceiveResult CTcpConnection::Receive(char* buffer, std::size_t length) {
    CReceiveResult result;
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
    const nfds_t count = (m_useWake && m_wake.IsValid()) ? 2 : 1;
    const int polled = ::poll(fds, count, static_cast<int>(Timings().ReadinessWait.count()));
    if (polled < 0) {
        result.Bytes = errno == EINTR ? 0 : -1;
        return result;
    }
    if (count == 2 && (fds[1].revents & POLLIN)) result.Woken = m_wake.Drain();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        const auto n = ::recv(m_socket, buffer, length, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            result.Bytes = 0;
        } else {
            result.Bytes = n;
            if (n <= 0) m_peerClosed = true;
        }
    }
    return result;
}

bool CTcpConnection::PeerHasClosed() {
    if (m_peerClosed) return true;
    // POLLRDHUP reports the peer's end-of-file even while bytes before it
    // are still unread; POLLHUP and POLLERR a connection that is down.
    pollfd p{m_socket, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) {
        if (errno == EBADF || errno == ENOTSOCK) m_peerClosed = true;
    } else if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        m_peerClosed = true;
    }
    return m_peerClosed;
}

bool CTcpConnection::SendText(const std::string& text) {
    const bool openBefore = !PeerHasClosed();
    // Tried even after an end-of-file: a lane that only stopped sending may
    // still read it. It does not count as sent all the same.
    // MSG_NOSIGNAL: a peer that has gone must cost a failed send, not the process.
    const auto sent = ::send(m_socket, text.data(), text.size(), MSG_NOSIGNAL);
    const bool written = sent >= 0 && static_cast<std::size_t>(sent) == text.size();
    return written && openBefore && !RefusedAfterWrite();
}

bool CTcpConnection::RefusedAfterWrite() {
    // After the write an end-of-file alone is what a lane does once it has
    // read its reply: it closes. A lane that closed before the bytes reached
    // it, or closed leaving them unread, answers them with a reset instead,
    // which comes within a round trip; only that counts against the reply.
    pollfd p{m_socket, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return errno == EBADF || errno == ENOTSOCK;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        m_peerClosed = true;
        return true;
    }
    if (!(p.revents & POLLRDHUP)) return false;
    m_peerClosed = true;
    const auto deadline = std::chrono::steady_clock::now() + Timings().DeliveryResetWait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // No events asked for: poll wakes only for an error or a hang-up.
        pollfd q{m_socket, 0, 0};
        const int ready = ::poll(&q, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

bool CTcpConnection::WaitForWake(std::chrono::milliseconds timeout) noexcept {
    if (m_useWake) return m_wake.Wait(timeout);
    std::this_thread::sleep_for(timeout);
    return false;
}

bool CTcpConnection::GoingOffline() const { return m_server != nullptr && m_server->IsGoingOffline(); }

}  // namespace vornique
