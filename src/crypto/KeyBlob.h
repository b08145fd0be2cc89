#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/CCryptoLibrary.h"
#include "crypto/PlatformError.h"

namespace vornique {

// Key blobs in the platform provider's byte layout; every integer
// little-endian.
//
// BLOBHEADER (8 bytes): bType, bVersion 0x02, reserved (2 bytes), aiKeyAlg (4 bytes).
// PUBLICKEYBLOB: BLOBHEADER{0x06, 0x02, 0, CALG_RSA_KEYX}, magic "RSA1",
//   bit length (4 bytes), public exponent (4 bytes), modulus (bit length / 8
//   bytes, least significant byte first).
// SIMPLEBLOB: BLOBHEADER{0x01, 0x02, 0, CALG_RC4}, ALG_ID of the wrapping key
//   (4 bytes, CALG_RSA_KEYX), then the RSA PKCS#1 v1.5 type 2 encryption of
//   the key bytes, exactly the modulus size, least significant byte first.
inline constexpr std::uint8_t PublicKeyBlobType = 0x06;
inline constexpr std::uint8_t SimpleBlobType = 0x01;
inline constexpr std::uint8_t BlobVersion = 0x02;
inline constexpr std::uint32_t CalgRsaKeyx = 0x0000A400;
inline constexpr std::uint32_t CalgRc4 = 0x00006801;
inline constexpr std::uint32_t RsaPublicMagic = 0x31415352;  // "RSA1"
inline constexpr std::size_t BlobHeaderSize = 8;
inline constexpr std::size_t PublicKeyBlobHeaderSize = BlobHeaderSize + 12;
inline constexpr std::size_t SimpleBlobHeaderSize = BlobHeaderSize + 4;
// RC4 key lengths the provider accepts: 40 to 128 bits.
inline constexpr std::size_t MinRc4KeyBytes = 5;
inline constexpr std::size_t MaxRc4KeyBytes = 16;
// The provider gives an imported 40-bit RC4 key eleven bytes of zero salt:
// the key schedule runs over the five key bytes followed by eleven zeros, for
// the request and for its reply alike. Longer keys get no salt.
inline constexpr std::size_t SaltedRc4KeyBytes = 5;
inline constexpr std::size_t Rc4SaltBytes = 11;

[[nodiscard]] bool ExportPublicKeyBlob(EVP_PKEY* key, std::vector<std::uint8_t>& blob);
[[nodiscard]] bool ImportPublicKeyBlob(const CCryptoLibrary& library, std::span<const std::uint8_t> blob,
                                       ossl::PkeyPtr& key);

// Wraps an RC4 key for the exchange key's public half.
[[nodiscard]] bool BuildSimpleBlob(const CCryptoLibrary& library, EVP_PKEY* exchangeKey,
                                   std::span<const std::uint8_t> rc4Key, std::vector<std::uint8_t>& blob);
// Unwraps the RC4 key with the exchange key's private half; CodeSuccess or the
// provider's code for the refusal.
[[nodiscard]] PlatformCode OpenSimpleBlob(const CCryptoLibrary& library, EVP_PKEY* exchangeKey,
                                          std::span<const std::uint8_t> blob, std::vector<std::uint8_t>& rc4Key);
// The same with a context of CCryptoLibrary::NewRsaEncryption or
// NewRsaDecryption for the exchange key, reused from call to call. An empty
// context fails like a wrapping that does not work (no blob; NTE_BAD_DATA).
[[nodiscard]] bool BuildSimpleBlob(EVP_PKEY* exchangeKey, EVP_PKEY_CTX* encryption,
                                   std::span<const std::uint8_t> rc4Key, std::vector<std::uint8_t>& blob);
[[nodiscard]] PlatformCode OpenSimpleBlob(EVP_PKEY* exchangeKey, EVP_PKEY_CTX* decryption,
                                          std::span<const std::uint8_t> blob, std::vector<std::uint8_t>& rc4Key);

// The bytes the RC4 key schedule runs over for an imported key: a 40-bit key
// gets its salt appended (the bytes it leaves behind are wiped), any other
// key stays as it is.
void ApplyImportSalt(std::vector<std::uint8_t>& rc4Key);

}  // namespace vornique
