#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornique {

// Upper-case hexadecimal, high nibble first.
std::string HexEncode(const std::uint8_t* data, std::size_t length);
std::string HexEncode(std::string_view bytes);
// Fails on an odd length; a character outside 0-9 and A-F counts 0.
[[nodiscard]] bool HexDecode(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace vornique
