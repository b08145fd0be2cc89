/*
 * Converts between bytes and upper-case hexadecimal text, two characters per byte, through a fixed
 * digit table for encoding and a lenient nibble mapping for decoding.
 */
#include "crypto/Hex.h"

namespace vornique {
namespace {

constexpr char Digits[] = "0123456789ABCDEF";

// Clients rely on this: anything but 0-9 and A-F (lower case too) is a zero nibble.
constexpr std::uint8_t NibbleOf(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
}

}  // namespace

std::string HexEncode(const std::uint8_t* data, std::size_t length) {
    std::string text;
    // A null pointer gives an empty string whatever length is passed.
    if (data == nullptr) return text;
    text.resize(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high nibble comes first: byte 0x3C gives '3' then 'C'.
        text[2 * i] = Digits[data[i] >> 4];
        text[2 * i + 1] = Digits[data[i] & 0x0F];
    }
    return text;
}

std::string HexEncode(std::string_view bytes) {
    return HexEncode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool HexDecode(std::string_view text, std::vector<std::uint8_t>& out) {
    // An odd length fails before out is touched; otherwise out is resized and fully overwritten,
    // so "1G" decodes to the single byte 0x10.
    if (text.size() % 2 != 0) return false;
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>((NibbleOf(text[2 * i]) << 4) | NibbleOf(text[2 * i + 1]));
    }
    return true;
}

}  // namespace vornique
