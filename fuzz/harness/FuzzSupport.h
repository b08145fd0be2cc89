#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CCryptoLibrary.h"

namespace vornique::fuzz {

// A directory of this process under the temporary directory (TMPDIR), made on
// first use and removed at exit.
const std::filesystem::path& ScratchDirectory();

inline std::string ToText(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

// A library context of the harnesses' own and the fixed key-exchange pair in
// it. The pair exists only for fuzzing, so that committed seeds made for it
// decrypt in every run.
const CCryptoLibrary& Library();
EVP_PKEY* FixedExchangeKey();

// The process-wide crypto service, started once with the fixed key-exchange
// pair in a key store under ScratchDirectory(). Ready is false when it could
// not start (each harness then reports one failure).
struct CServerCrypto {
    bool Ready = false;
    std::string PublicKeyField;  // DC1, PUBLICKEYBLOB hex, DC2
    std::vector<std::uint8_t> PublicKeyBlob;
    // The fixed RC4-128 request key and its SIMPLEBLOB for the fixed pair. The
    // blob's padding is fixed too, so the text is the same in every process.
    std::vector<std::uint8_t> RequestKey;
    std::vector<std::uint8_t> SimpleBlob;
    std::string KeyBlockHex;
};
const CServerCrypto& ServerCrypto();

// RC4 of text with the fixed request key, as upper-case hex (the body of a
// mode "2" request, or of an encrypted reply).
std::string SealWithRequestKey(std::string_view text);
// The reverse; false for text that is not hex of even length.
[[nodiscard]] bool OpenWithRequestKey(std::string_view hex, std::string& text);

// trace, FS, mode, STX, body hex, DC1, key block hex, DC2: the client's layout.
std::string Envelope(std::string_view trace, char mode, std::string_view bodyHex, std::string_view keyBlockHex);

// The server's challenge block of the login harness, as encrypted with the
// challenge key: what a correct login answer carries in hex between RS and US.
struct CLoginBlock {
    std::uint8_t Plain[16];
    std::uint8_t Encrypted[16];
};
const CLoginBlock& LoginBlock();

// A frame made by FrameReply: FS, "2" or "0", "00", STX, body, ETX.
[[nodiscard]] bool IsFrame(const std::string& frame, bool encrypted, std::string* body = nullptr);

}  // namespace vornique::fuzz
