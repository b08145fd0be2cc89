/*
 * A thin POSIX socket layer: CSocket owns one descriptor, and the helpers connect, listen and
 * exchange frames over it. A frame is a 4-byte big-endian length counting the type byte plus the
 * payload, then the type byte, then the payload; SendFrame and ReadFrame are the two ends of that
 * format. The sockets handed out are blocking, so ReadFrame waits until a whole frame, an end or
 * an error arrives.
 */
#include "vede/sim/Wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace vornique::vede {

CSocket& CSocket::operator=(CSocket&& other) noexcept {
    if (this != &other) {
        // The self check keeps a self-move from closing the descriptor it is about to keep.
        Close();
        m_fd = other.Release();
    }
    return *this;
}

void CSocket::Shutdown() const {
    // Unlike Close, this keeps the descriptor number, so a thread blocked in recv on it sees an
    // end or an error while the number cannot be handed out again.
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

void CSocket::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int CSocket::Release() {
    const int fd = m_fd;
    // The caller now owns the descriptor; this object will no longer close it.
    m_fd = -1;
    return fd;
}

namespace {

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. A
        // partial send continues from where it stopped.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// 1 when all bytes came, 0 at a clean end before the first byte, -1 otherwise.
int ReadAll(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, data + got, size - got, 0);
        // An end after some bytes means a cut-off message, so it counts as a failure rather than a
        // clean close.
        if (n == 0) return got == 0 ? 0 : -1;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    return 1;
}

// strerror is not safe on several threads; the GNU strerror_r is.
std::string ErrorText(int code) {
    char buffer[128];
    return strerror_r(code, buffer, sizeof buffer);
}

struct CAddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

void SetNoDelay(int fd) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendFrame(int fd, char type, std::string_view payload) {
    if (payload.size() > Frame::MaxPayload) return false;
    // The length counts the type byte. For payload "abc" the length is 4, sent as bytes 00 00 00
    // 04, then the type, then "abc".
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::string frame;
    frame.reserve(5 + payload.size());
    frame.push_back(static_cast<char>(length >> 24));
    frame.push_back(static_cast<char>(length >> 16));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
    frame.push_back(type);
    frame.append(payload);
    return WriteAll(fd, frame.data(), frame.size());
}

EReadResult ReadFrame(int fd, char& type, std::string& payload) {
    unsigned char head[4];
    const int got = ReadAll(fd, reinterpret_cast<char*>(head), sizeof head);
    if (got == 0) return EReadResult::Closed;
    if (got < 0) return EReadResult::Failed;
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    // A length of zero (no type byte) or above MaxPayload + 1 is refused before anything is
    // allocated.
    if (length < 1 || length > Frame::MaxPayload + 1) return EReadResult::Failed;
    if (ReadAll(fd, &type, 1) != 1) return EReadResult::Failed;
    payload.assign(length - 1, '\0');
    // A length of 1 means an empty payload, so nothing more is read.
    if (length > 1 && ReadAll(fd, payload.data(), payload.size()) != 1) return EReadResult::Failed;
    return EReadResult::Frame;
}

CSocket ConnectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
    if (rc != 0) {
        error = gai_strerror(rc);
        return {};
    }
    std::unique_ptr<addrinfo, CAddrInfoFree> list(raw);
    // This text remains only when the address list is empty. Otherwise each failed address
    // overwrites it, so the last failure is the one reported.
    error = "no address";
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        // Non-blocking so that connect returns at once and poll can bound the wait by limit. The
        // limit applies to each address in turn, not to all of them together.
        CSocket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!sock.IsOpen()) {
            error = ErrorText(errno);
            continue;
        }
        int result = ::connect(sock.Fd(), ai->ai_addr, ai->ai_addrlen);
        if (result < 0 && errno == EINPROGRESS) {
            pollfd pfd{sock.Fd(), POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                error = "connection timed out";
                continue;
            }
            int soError = 0;
            socklen_t len = sizeof soError;
            // SO_ERROR holds the outcome of the pending connect. A failing poll or getsockopt
            // reports its own errno instead.
            if (ready < 0 || ::getsockopt(sock.Fd(), SOL_SOCKET, SO_ERROR, &soError, &len) < 0) soError = errno;
            errno = soError;
            result = soError == 0 ? 0 : -1;
        }
        if (result < 0) {
            error = ErrorText(errno);
            continue;
        }
        const int flags = ::fcntl(sock.Fd(), F_GETFL);
        ::fcntl(sock.Fd(), F_SETFL, flags & ~O_NONBLOCK);
        SetNoDelay(sock.Fd());
        error.clear();
        return sock;
    }
    return {};
}

CSocket ListenTcp(const std::string& address, std::uint16_t port, std::uint16_t& boundPort, std::string& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose, and boundPort then reports the port actually bound, read back
    // through getsockname.
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return {};
    }
    CSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.IsOpen()) {
        error = ErrorText(errno);
        return {};
    }
    const int one = 1;
    ::setsockopt(sock.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(sock.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 || ::listen(sock.Fd(), 16) < 0) {
        error = ErrorText(errno);
        return {};
    }
    socklen_t len = sizeof addr;
    if (::getsockname(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        error = ErrorText(errno);
        return {};
    }
    boundPort = ntohs(addr.sin_port);
    return sock;
}

bool SplitHostPort(std::string_view text, std::string& host, std::uint16_t& port) {
    // The last colon splits the text, so "[::1]:8080" gives host "::1" with the brackets stripped,
    // and port 8080. An empty host, port 0 or a port above 65535 is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view portText = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) return false;
    host = std::string(text.substr(0, colon));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace vornique::vede
