/*
 * Turns text into listen addresses, renders peer addresses as text, and parses and checks an allow
 * list of addresses and CIDR ranges. PeerBytes is the shared step. It reduces a peer to 4 or 16
 * bytes and folds an IPv4-mapped IPv6 peer into plain IPv4, so both AddressText and Allows treat
 * such a peer as its IPv4 address. Parse builds the new range list apart and swaps it in only when
 * every item is good.
 */
#include "client/NetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace vornique {

namespace {

// Strips spaces and tabs at both ends: "  a b\t" gives "a b", and all-blank text gives an empty
// string.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The peer as 4 (IPv4, also mapped) or 16 bytes; false for other families.
bool PeerBytes(const sockaddr_storage& peer, bool& v6, std::array<std::uint8_t, 16>& bytes) {
    // Cleared first so that an IPv4 result leaves bytes 4 to 15 zero.
    bytes = {};
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        v6 = false;
        return true;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            // A mapped address keeps its IPv4 part in its last four bytes, from offset 12.
            std::memcpy(bytes.data(), in6.sin6_addr.s6_addr + 12, 4);
            v6 = false;
        } else {
            std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
            v6 = true;
        }
        return true;
    }
    return false;
}

struct CAddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

CListenAddress CListenAddress::AnyIPv4() {
    CListenAddress any;
    auto& in = reinterpret_cast<sockaddr_in&>(any.Address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    any.Length = sizeof(sockaddr_in);
    return any;
}

bool ResolveListenAddress(const std::string& text, CListenAddress& address, std::string& error) {
    std::string host = Trimmed(text);
    // "[::1]" is accepted as well as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        error = "empty address";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, CAddrInfoFree> list(found);
    if (result != 0 || list == nullptr) {
        // With EAI_SYSTEM the resolver's reason is in errno, not in its own error text.
        error = host + ": " + (result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result));
        return false;
    }
    // Only the first result is kept; no service is asked for, so the result carries no chosen
    // port.
    std::memcpy(&address.Address, list->ai_addr, list->ai_addrlen);
    address.Length = list->ai_addrlen;
    return true;
}

std::string AddressText(const sockaddr_storage& peer) {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    if (!PeerBytes(peer, v6, bytes)) return {};
    char text[INET6_ADDRSTRLEN] = {};
    // A mapped peer arrives here as four bytes with v6 false, so it prints as dotted IPv4.
    if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text) == nullptr) return {};
    return text;
}

bool CAllowList::Parse(const std::string& text, std::string& error) {
    std::vector<CRange> ranges;
    std::size_t start = 0;
    // The loop condition uses <= so that the last item, after the final comma, is read too. An
    // item with no comma after it sets start past the end, which stops the loop. For "a,,b" the
    // items are "a", "" and "b", and the empty one is skipped.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string item = Trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (item.empty()) continue;

        CRange range;
        std::string address = item;
        int maxBits = 0;
        const auto slash = item.find('/');
        if (slash != std::string::npos) address = item.substr(0, slash);
        if (::inet_pton(AF_INET, address.c_str(), range.Bytes.data()) == 1) {
            maxBits = 32;
        } else if (::inet_pton(AF_INET6, address.c_str(), range.Bytes.data()) == 1) {
            range.V6 = true;
            maxBits = 128;
        } else {
            error = "not an address: " + item;
            return false;
        }
        range.PrefixBits = maxBits;
        if (slash != std::string::npos) {
            const std::string bits = item.substr(slash + 1);
            if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(bits) > maxBits) {
                error = "bad prefix length: " + item;
                return false;
            }
            range.PrefixBits = std::stoi(bits);
        }
        ranges.push_back(range);
    }
    m_ranges = std::move(ranges);
    return true;
}

bool CAllowList::Allows(const sockaddr_storage& peer) const {
    // An empty list lets any peer through, even one of another family; a non-empty list refuses
    // peers that are neither IPv4 nor IPv6.
    if (m_ranges.empty()) return true;
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    if (!PeerBytes(peer, v6, bytes)) return false;
    for (const CRange& range : m_ranges) {
        if (range.V6 != v6) continue;
        int bits = range.PrefixBits;
        bool match = true;
        for (std::size_t i = 0; bits > 0 && match; ++i, bits -= 8) {
            // For /20, bytes 0 and 1 use the mask 0xff and byte 2 uses 0xf0; bits then falls below
            // zero and the loop ends. A /0 range never enters the loop and matches every address.
            const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
            match = (bytes[i] & mask) == (range.Bytes[i] & mask);
        }
        if (match) return true;
    }
    return false;
}

}  // namespace vornique
