#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vornique::vede {

// Hands one host answer to the library's caller (on the library's worker thread).
using CAnswerSink = std::function<void(std::string answer)>;

// The way to the host: the simulation in this process, or a host over TCP.
class CHostChannel {
public:
    virtual ~CHostChannel() = default;
    [[nodiscard]] virtual bool Open(std::string& error) = 0;
    // True once the host has taken the request; its answer comes through the sink.
    [[nodiscard]] virtual bool Send(std::string_view request, std::string& error) = 0;
    // False after the connection was lost; the next send then opens a new one.
    [[nodiscard]] virtual bool IsUp() const = 0;
};

}  // namespace vornique::vede
