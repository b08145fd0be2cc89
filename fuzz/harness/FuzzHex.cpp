// The hexadecimal text rules of the client protocol and the reply frame.

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzHarness.h"
#include "FuzzSupport.h"
#include "crypto/FrameReply.h"
#include "crypto/Hex.h"
#include "platform/ControlChars.h"

namespace vornique::fuzz {
namespace {

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

int FuzzHex(const std::uint8_t* data, std::size_t size) {
    const std::string bytes = ToText(data, size);

    // Bytes to text and back.
    const std::string encoded = HexEncode(data, size);
    FUZZ_EXPECT(encoded.size() == 2 * size);
    for (const char c : encoded) FUZZ_EXPECT(IsUpperHexDigit(c));
    FUZZ_EXPECT(HexEncode(bytes) == encoded);
    std::vector<std::uint8_t> decoded;
    FUZZ_EXPECT(HexDecode(encoded, decoded));
    FUZZ_EXPECT(decoded.size() == size && std::equal(decoded.begin(), decoded.end(), data));

    // The input as text: odd lengths fail; any character outside 0-9 and A-F
    // is a zero nibble, so encoding the result gives the text with those
    // characters replaced by "0".
    std::vector<std::uint8_t> read = {0xAA};
    const bool ok = HexDecode(bytes, read);
    FUZZ_EXPECT(ok == (size % 2 == 0));
    if (ok) {
        std::string normalised = bytes;
        for (char& c : normalised) {
            if (!IsUpperHexDigit(c)) c = '0';
        }
        FUZZ_EXPECT(read.size() == size / 2);
        FUZZ_EXPECT(HexEncode(read.data(), read.size()) == normalised);
    }

    for (const bool encrypted : {false, true}) {
        const std::string frame = FrameReply(bytes, encrypted);
        std::string body;
        FUZZ_EXPECT(IsFrame(frame, encrypted, &body) && body == bytes);
    }
    return 0;
}

}  // namespace vornique::fuzz
