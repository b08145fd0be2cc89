/*
 * Wraps socket descriptors with close-on-destroy ownership, and sets socket time-outs and
 * no-delay. CWakeFd wraps an eventfd: Signal adds to its counter, and Drain or Wait reads the
 * counter back to zero.
 */
#include "client/CSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vornique {

CSocket& CSocket::operator=(CSocket&& other) noexcept {
    if (this != &other) {
        // The self-check matters, because otherwise this would close the descriptor it is about to
        // take.
        Close();
        m_fd = other.Release();
    }
    return *this;
}

int CSocket::Release() noexcept {
    const int fd = m_fd;
    // The number is handed out without being closed, so the destructor then does nothing.
    m_fd = -1;
    return fd;
}

void CSocket::Close() noexcept {
    if (m_fd < 0) return;
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_fd = -1;
}

bool SetSocketTimeouts(int fd, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    timeval tv{};
    // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    const bool rcv = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    const bool snd = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    // Both options are tried even when the first fails; the result is true only if both succeeded.
    return rcv && snd;
}

bool SetNoDelay(int fd) {
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// On failure m_fd is -1, and every method then falls back.
CWakeFd::CWakeFd() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CWakeFd::~CWakeFd() {
    if (m_fd >= 0) ::close(m_fd);
}

void CWakeFd::Signal() noexcept {
    if (m_fd < 0) return;
    const std::uint64_t one = 1;
    // A full counter already means "signalled"; nothing more to do then.
    [[maybe_unused]] const auto written = ::write(m_fd, &one, sizeof one);
}

bool CWakeFd::Drain() noexcept {
    if (m_fd < 0) return false;
    std::uint64_t value = 0;
    // A read returns the counter and resets it to zero, so several Signals collapse into one wake.
    // Being non-blocking, an unsignalled read fails, and the method returns false.
    return ::read(m_fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool CWakeFd::Wait(std::chrono::milliseconds timeout) noexcept {
    // Without a descriptor, the wait sleeps for the full time-out and reports that it was not
    // signalled.
    if (m_fd < 0) {
        ::usleep(static_cast<useconds_t>(timeout.count() * 1000));
        return false;
    }
    pollfd p{m_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A time-out or a poll error gives false.
    return r > 0 && Drain();
}

}  // namespace vornique
