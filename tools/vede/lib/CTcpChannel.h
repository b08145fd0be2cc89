#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "vede/lib/CHostChannel.h"
#include "vede/sim/Wire.h"

namespace vornique::vede {

inline constexpr std::chrono::milliseconds ConnectLimit{3000};
inline constexpr std::chrono::milliseconds AcknowledgeLimit{5000};
// VEDE_ACK_WAIT=MS shortens or lengthens the wait for an acknowledgement
// (for tests); read when the connection opens.
std::chrono::milliseconds AcknowledgeWait();

// A connection to vede-host-sim. A reader thread takes the host's frames:
// acknowledgements wake the waiting send, answers go to the sink.
class CTcpChannel final : public CHostChannel {
public:
    CTcpChannel(std::string host, std::uint16_t port, CAnswerSink sink, std::function<void(const char*)> trace);
    ~CTcpChannel() override;

    [[nodiscard]] bool Open(std::string& error) override;
    [[nodiscard]] bool Send(std::string_view request, std::string& error) override;
    [[nodiscard]] bool IsUp() const override;

private:
    enum class EAck { None, Accepted, Refused };

    void Read();
    void MarkLost();

    std::string m_host;
    std::uint16_t m_port;
    CAnswerSink m_sink;
    std::function<void(const char*)> m_trace;
    CSocket m_socket;
    std::thread m_reader;

    mutable std::mutex m_mutex;
    std::condition_variable m_acked;
    EAck m_ack = EAck::None;
    std::string m_refusal;
    bool m_lost = false;
    std::chrono::milliseconds m_ackWait = AcknowledgeLimit;
};

}  // namespace vornique::vede
