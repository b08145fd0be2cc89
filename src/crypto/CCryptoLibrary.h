#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/OsslHandles.h"

namespace vornique {

// An OpenSSL library context of our own with the default provider (RSA, MD5,
// random bytes) and the legacy provider (RC4), so RC4 is available here
// without enabling legacy algorithms for the rest of the process.
// The const operations keep no state between calls and may run on several
// threads at once.
class CCryptoLibrary {
public:
    CCryptoLibrary();
    ~CCryptoLibrary();
    CCryptoLibrary(const CCryptoLibrary&) = delete;
    CCryptoLibrary& operator=(const CCryptoLibrary&) = delete;

    // False when the default provider cannot be loaded. A missing legacy
    // provider shows later, as HasRc4() false.
    [[nodiscard]] bool Load();
    void Unload();
    bool IsLoaded() const { return m_context != nullptr; }
    bool HasRc4() const { return m_rc4 != nullptr; }
    bool HasMd5() const { return m_md5 != nullptr; }
    OSSL_LIB_CTX* Context() const { return m_context.get(); }

    // RC4 in place, the key stream started afresh for every call.
    [[nodiscard]] bool Rc4(std::span<const std::uint8_t> key, std::uint8_t* data, std::size_t length) const;
    [[nodiscard]] bool Md5(std::span<const std::uint8_t> data, std::array<std::uint8_t, 16>& digest) const;
    [[nodiscard]] bool Random(std::uint8_t* buffer, std::size_t length) const;

    // RSA key-exchange pair with the public exponent 65537.
    [[nodiscard]] bool GenerateRsaKey(unsigned bits, ossl::PkeyPtr& key) const;
    // RSAES-PKCS1-v1_5 (block type 2), big-endian as OpenSSL has it.
    [[nodiscard]] bool RsaEncrypt(EVP_PKEY* publicKey, std::span<const std::uint8_t> in,
                                  std::vector<std::uint8_t>& out) const;
    // Newer OpenSSL releases answer bad padding with a random message instead
    // of an error: callers check what comes out.
    [[nodiscard]] bool RsaDecrypt(EVP_PKEY* privateKey, std::span<const std::uint8_t> in,
                                  std::vector<std::uint8_t>& out) const;

    // The same with a context set up once for one key and reused: setting a
    // context up looks the algorithm up in the library's store, which many
    // threads at once contend on. A context serves one thread at a time and
    // holds its key; empty when the set-up fails.
    [[nodiscard]] ossl::PkeyCtxPtr NewRsaEncryption(EVP_PKEY* publicKey) const;
    [[nodiscard]] ossl::PkeyCtxPtr NewRsaDecryption(EVP_PKEY* privateKey) const;
    [[nodiscard]] static bool RsaEncrypt(EVP_PKEY_CTX* encryption, std::span<const std::uint8_t> in,
                                         std::vector<std::uint8_t>& out);
    [[nodiscard]] static bool RsaDecrypt(EVP_PKEY_CTX* decryption, std::span<const std::uint8_t> in,
                                         std::vector<std::uint8_t>& out);

private:
    ossl::LibCtxPtr m_context;
    ossl::ProviderPtr m_default;
    ossl::ProviderPtr m_legacy;
    ossl::CipherPtr m_rc4;
    ossl::MdPtr m_md5;
};

}  // namespace vornique
