#include "vede/lib/CTcpChannel.h"

#include <cstdlib>

#include "vede/lib/ErrorTexts.h"

namespace vornique::vede {

std::chrono::milliseconds AcknowledgeWait() {
    const char* text = std::getenv("VEDE_ACK_WAIT");
    if (text == nullptr || *text == '\0') return AcknowledgeLimit;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    return (*end == '\0' && ms > 0 && ms <= 600000) ? std::chrono::milliseconds(ms) : AcknowledgeLimit;
}

CTcpChannel::CTcpChannel(std::string host, std::uint16_t port, CAnswerSink sink,
                         std::function<void(const char*)> trace)
    : m_host(std::move(host)), m_port(port), m_sink(std::move(sink)), m_trace(std::move(trace)) {}

CTcpChannel::~CTcpChannel() {
    m_socket.Shutdown();
    if (m_reader.joinable()) m_reader.join();
}

bool CTcpChannel::Open(std::string& error) {
    std::string why;
    m_socket = ConnectTcp(m_host, m_port, ConnectLimit, why);
    if (!m_socket.IsOpen()) {
        // Where it tried first: the text is cut at 67 characters.
        error = std::string(ErrorText::HostUnreachable) + m_host + ":" + std::to_string(m_port) + " (" + why + ")";
        return false;
    }
    m_ackWait = AcknowledgeWait();
    m_trace("connected to the host");
    m_reader = std::thread([this] { Read(); });
    return true;
}

bool CTcpChannel::IsUp() const {
    std::lock_guard lock(m_mutex);
    return m_socket.IsOpen() && !m_lost;
}

bool CTcpChannel::Send(std::string_view request, std::string& error) {
    std::unique_lock lock(m_mutex);
    if (m_lost || !m_socket.IsOpen()) {
        error = ErrorText::HostLost;
        return false;
    }
    m_ack = EAck::None;
    // Sends come one at a time from the library; the reader never writes.
    if (!SendFrame(m_socket.Fd(), Frame::Request, request)) {
        lock.unlock();
        MarkLost();
        error = ErrorText::HostLost;
        return false;
    }
    const bool answered = m_acked.wait_for(lock, m_ackWait, [this] { return m_ack != EAck::None || m_lost; });
    if (m_ack == EAck::Refused) {
        error = m_refusal.empty() ? std::string(ErrorText::HostRefused) : m_refusal;
        return false;
    }
    lock.unlock();
    // Written is sent: the host may apply it whatever happens to the
    // acknowledgement, so only the caller's answer limit may decide. A late
    // acknowledgement would be taken for the next request's, so the
    // connection is given up; the next send connects again.
    if (!answered) {
        m_trace("no acknowledgement in time; the request counts as sent");
        MarkLost();
    }
    return true;
}

void CTcpChannel::MarkLost() {
    {
        std::lock_guard lock(m_mutex);
        m_lost = true;
    }
    m_socket.Shutdown();
    m_acked.notify_all();
}

void CTcpChannel::Read() {
    char type = 0;
    std::string payload;
    while (ReadFrame(m_socket.Fd(), type, payload) == EReadResult::Frame) {
        if (type == Frame::Answer) {
            m_sink(std::move(payload));
            continue;
        }
        if (type != Frame::Accepted && type != Frame::Refused) break;
        {
            std::lock_guard lock(m_mutex);
            m_ack = type == Frame::Accepted ? EAck::Accepted : EAck::Refused;
            m_refusal = type == Frame::Refused ? payload : std::string();
        }
        m_acked.notify_all();
    }
    m_trace("connection to the host lost");
    MarkLost();
}

}  // namespace vornique::vede
