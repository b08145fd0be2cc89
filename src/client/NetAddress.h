#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vornique {

// An address to listen on, as the socket calls want it.
struct CListenAddress {
    sockaddr_storage Address{};
    socklen_t Length = 0;
    // Every IPv4 address: what the listener binds when nothing is chosen.
    static CListenAddress AnyIPv4();
};

// An IPv4 or IPv6 literal, or a host name (its first address). False with
// the resolver's text in error when nothing is found.
bool ResolveListenAddress(const std::string& text, CListenAddress& address, std::string& error);

// The address of a peer as text: dotted IPv4 (also for an IPv4-mapped IPv6
// peer), IPv6 in its short form; empty for other families.
std::string AddressText(const sockaddr_storage& peer);

// The networks clients may connect from: addresses and CIDR ranges, IPv4 or
// IPv6. An empty list allows everyone.
class CAllowList {
public:
    // "10.1.0.0/16,192.168.7.20,fd00::/8". False with the bad item in error;
    // the list is unchanged then.
    bool Parse(const std::string& text, std::string& error);
    [[nodiscard]] bool Allows(const sockaddr_storage& peer) const;
    [[nodiscard]] bool Empty() const { return m_ranges.empty(); }

private:
    struct CRange {
        bool V6 = false;
        std::array<std::uint8_t, 16> Bytes{};
        int PrefixBits = 0;
    };
    std::vector<CRange> m_ranges;
};

}  // namespace vornique
