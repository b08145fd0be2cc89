#pragma once

#include <cstddef>
#include <cstdint>

namespace vornique::vede {

// Layout of the 140-byte block of GetIPInterface and SetIPInterface:
//   0..3    "VQIF"
//   4..5    layout version, little-endian (1)
//   6       mode: 'L' simulated host in this process, 'T' host over TCP
//   7       1 while connected to the host, else 0
//   8..9    TCP port, little-endian (0 in mode 'L')
//   10..11  zero
//   12..139 host name or address, zero-terminated (empty in mode 'L')
namespace IpInterface {
inline constexpr std::size_t Size = 140;
inline constexpr char Marker[4] = {'V', 'Q', 'I', 'F'};
inline constexpr std::uint16_t Version = 1;
inline constexpr std::size_t VersionAt = 4;
inline constexpr std::size_t ModeAt = 6;
inline constexpr std::size_t ConnectedAt = 7;
inline constexpr std::size_t PortAt = 8;
inline constexpr std::size_t HostAt = 12;
inline constexpr std::size_t HostSize = Size - HostAt;
inline constexpr char LocalMode = 'L';
inline constexpr char TcpMode = 'T';
}  // namespace IpInterface

}  // namespace vornique::vede
