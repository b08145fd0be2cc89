#pragma once

#include <chrono>

namespace vornique {

// Owns one socket descriptor. Closing shuts the connection down in both
// directions first, so the peer sees the end even if a copy of the number
// is still in use somewhere.
class CSocket {
public:
    CSocket() = default;
    explicit CSocket(int fd) noexcept : m_fd(fd) {}
    ~CSocket() { Close(); }
    CSocket(CSocket&& other) noexcept : m_fd(other.Release()) {}
    CSocket& operator=(CSocket&& other) noexcept;
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    [[nodiscard]] int Get() const noexcept { return m_fd; }
    [[nodiscard]] bool IsValid() const noexcept { return m_fd >= 0; }
    int Release() noexcept;
    void Close() noexcept;

private:
    int m_fd = -1;
};

// Receive and send time-outs of a connected socket.
[[nodiscard]] bool SetSocketTimeouts(int fd, std::chrono::milliseconds timeout);

// Every frame goes out in one send, so holding back a small one until the
// previous one is acknowledged (Nagle) only adds a delayed-ACK wait.
[[nodiscard]] bool SetNoDelay(int fd);

// An eventfd that other threads signal to wake one thread out of poll.
class CWakeFd {
public:
    CWakeFd();
    ~CWakeFd();
    CWakeFd(const CWakeFd&) = delete;
    CWakeFd& operator=(const CWakeFd&) = delete;

    [[nodiscard]] int Get() const noexcept { return m_fd; }
    [[nodiscard]] bool IsValid() const noexcept { return m_fd >= 0; }
    void Signal() noexcept;
    // Clears the signal; true when it was set.
    bool Drain() noexcept;
    // Waits until signalled or the time-out passes; true when signalled.
    bool Wait(std::chrono::milliseconds timeout) noexcept;

private:
    int m_fd = -1;
};

}  // namespace vornique
