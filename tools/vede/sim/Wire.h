#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornique::vede {

// A socket descriptor, closed when the owner goes.
class CSocket {
public:
    CSocket() = default;
    explicit CSocket(int fd) : m_fd(fd) {}
    ~CSocket() { Close(); }
    CSocket(CSocket&& other) noexcept : m_fd(other.Release()) {}
    CSocket& operator=(CSocket&& other) noexcept;
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    [[nodiscard]] int Fd() const { return m_fd; }
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
    // Wakes a thread blocked on the socket without closing the descriptor under it.
    void Shutdown() const;
    void Close();
    int Release();

private:
    int m_fd = -1;
};

// Frames between the library and the simulated host: a 4-byte big-endian
// length (type byte plus payload), a type byte, then the payload.
namespace Frame {
inline constexpr char Request = 'Q';   // library to host: one request text
inline constexpr char Accepted = 'K';  // host: the request was taken
inline constexpr char Refused = 'R';   // host: the request was refused; payload is the reason
inline constexpr char Answer = 'A';    // host: one answer text
inline constexpr std::size_t MaxPayload = 65536;
}  // namespace Frame

// Small frames leave at once: a host sends an acknowledgement and then an
// answer, and with Nagle's rule the answer would wait for the peer's delayed
// acknowledgement of the first (about 40 ms on Linux).
void SetNoDelay(int fd);

[[nodiscard]] bool SendFrame(int fd, char type, std::string_view payload);

enum class EReadResult { Frame, Closed, Failed };
[[nodiscard]] EReadResult ReadFrame(int fd, char& type, std::string& payload);

// TCP connection to host:port within the time limit; error says why not.
[[nodiscard]] CSocket ConnectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                                 std::string& error);

// Listening socket on address:port (port 0: the system picks one).
[[nodiscard]] CSocket ListenTcp(const std::string& address, std::uint16_t port, std::uint16_t& boundPort,
                                std::string& error);

// "host:port" with a port of 1 to 65535.
[[nodiscard]] bool SplitHostPort(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace vornique::vede
