/*
 * Converts OpenSSL RSA keys to and from the public-key blob, and wraps or unwraps RC4 keys under
 * the exchange key in simple blobs. Both blob kinds start with a type byte, a version byte, two
 * zero bytes and a 32-bit algorithm id. The public blob then adds magic, bit length and exponent,
 * followed by the modulus least significant byte first. The simple blob adds the wrapping
 * algorithm id, followed by the RSA ciphertext stored byte-reversed. The overloads taking a
 * library build a fresh RSA context for one call; those taking an EVP_PKEY_CTX let the caller
 * reuse one.
 */
#include "crypto/KeyBlob.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

namespace vornique {
namespace {

// Least significant byte first: 0x00010001 is written as 01 00 01 00.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The caller must have checked that at + 4 lies within the span; no bound is checked here.
std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

void PutBlobHeader(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t algorithm) {
    out.push_back(type);
    out.push_back(BlobVersion);
    out.push_back(0);
    out.push_back(0);
    PutU32(out, algorithm);
}

// Modulus size in bytes of an RSA key, 0 when it is not one.
std::size_t ModulusBytes(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_is_a(key, "RSA") != 1) return 0;
    const int bits = EVP_PKEY_get_bits(key);
    // Rounds up to whole bytes: a 1023-bit key gives 128, a 1024-bit key also 128.
    return bits > 0 ? (static_cast<std::size_t>(bits) + 7) / 8 : 0;
}

}  // namespace

bool ExportPublicKeyBlob(EVP_PKEY* key, std::vector<std::uint8_t>& blob) {
    const std::size_t modulusBytes = ModulusBytes(key);
    if (modulusBytes == 0) return false;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool gotN = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1;
    // Each BIGNUM is owned right after its fetch, so it is freed on every return path.
    ossl::BignumPtr modulus(n);
    const bool gotE = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    ossl::BignumPtr exponent(e);
    // The blob holds the exponent in a 32-bit field, so a wider exponent cannot be exported.
    if (!gotN || !gotE || BN_num_bits(exponent.get()) > 32) return false;

    std::vector<std::uint8_t> out;
    out.reserve(PublicKeyBlobHeaderSize + modulusBytes);
    PutBlobHeader(out, PublicKeyBlobType, CalgRsaKeyx);
    PutU32(out, RsaPublicMagic);
    PutU32(out, static_cast<std::uint32_t>(modulusBytes * 8));
    PutU32(out, static_cast<std::uint32_t>(BN_get_word(exponent.get())));
    // The resize zero-fills the modulus area, and BN_bn2lebinpad writes the modulus little-endian,
    // padded with zeros to exactly modulusBytes.
    out.resize(PublicKeyBlobHeaderSize + modulusBytes);
    if (BN_bn2lebinpad(modulus.get(), out.data() + PublicKeyBlobHeaderSize, static_cast<int>(modulusBytes)) < 0) {
        return false;
    }
    blob = std::move(out);
    return true;
}

bool ImportPublicKeyBlob(const CCryptoLibrary& library, std::span<const std::uint8_t> blob, ossl::PkeyPtr& key) {
    // A blob too short for the header is refused before any field is read.
    if (!library.IsLoaded() || blob.size() < PublicKeyBlobHeaderSize) return false;
    if (blob[0] != PublicKeyBlobType || blob[1] != BlobVersion || GetU32(blob, 4) != CalgRsaKeyx ||
        GetU32(blob, 8) != RsaPublicMagic) {
        return false;
    }
    const std::uint32_t bits = GetU32(blob, 12);
    const std::uint32_t publicExponent = GetU32(blob, 16);
    // The bit length must be whole bytes and match the blob's size exactly: 1024 bits needs the
    // header plus 128 bytes. The exponent must be odd and at least 3.
    if (bits < 384 || bits > 16384 || bits % 8 != 0 || blob.size() != PublicKeyBlobHeaderSize + bits / 8 ||
        publicExponent < 3 || publicExponent % 2 == 0) {
        return false;
    }
    const std::span<const std::uint8_t> modulusBytes = blob.subspan(PublicKeyBlobHeaderSize);
    ossl::BignumPtr n(BN_lebin2bn(modulusBytes.data(), static_cast<int>(modulusBytes.size()), nullptr));
    ossl::BignumPtr e(BN_new());
    // An odd modulus of exactly the declared width is required, so a blob declaring 1024 bits
    // whose top byte is zero fails here.
    if (!n || !e || BN_set_word(e.get(), publicExponent) != 1 || BN_is_odd(n.get()) != 1 ||
        static_cast<std::uint32_t>(BN_num_bits(n.get())) != bits) {
        return false;
    }
    ossl::ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return false;
    }
    ossl::ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(library.Context(), "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
    EVP_PKEY* made = nullptr;
    // key is replaced only on success; on any failure it keeps what it held.
    if (EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
    key.reset(made);
    return true;
}

bool BuildSimpleBlob(const CCryptoLibrary& library, EVP_PKEY* exchangeKey, std::span<const std::uint8_t> rc4Key,
                     std::vector<std::uint8_t>& blob) {
    // The temporary encryption context lives until the end of this full expression, so it outlasts
    // the inner call.
    return BuildSimpleBlob(exchangeKey, library.NewRsaEncryption(exchangeKey).get(), rc4Key, blob);
}

bool BuildSimpleBlob(EVP_PKEY* exchangeKey, EVP_PKEY_CTX* encryption, std::span<const std::uint8_t> rc4Key,
                     std::vector<std::uint8_t>& blob) {
    const std::size_t modulusBytes = ModulusBytes(exchangeKey);
    // A missing RSA key or an RC4 key outside MinRc4KeyBytes..MaxRc4KeyBytes is refused before any
    // encryption.
    if (modulusBytes == 0 || rc4Key.size() < MinRc4KeyBytes || rc4Key.size() > MaxRc4KeyBytes) return false;
    std::vector<std::uint8_t> wrapped;
    // The ciphertext must fill exactly one modulus, since the blob's layout has room for
    // modulusBytes and no length field.
    if (!CCryptoLibrary::RsaEncrypt(encryption, rc4Key, wrapped) || wrapped.size() != modulusBytes) return false;
    std::vector<std::uint8_t> out;
    out.reserve(SimpleBlobHeaderSize + modulusBytes);
    PutBlobHeader(out, SimpleBlobType, CalgRc4);
    PutU32(out, CalgRsaKeyx);
    // The big-endian RSA output is appended reversed, so the blob holds it least significant byte
    // first.
    out.insert(out.end(), wrapped.rbegin(), wrapped.rend());
    blob = std::move(out);
    return true;
}

PlatformCode OpenSimpleBlob(const CCryptoLibrary& library, EVP_PKEY* exchangeKey, std::span<const std::uint8_t> blob,
                            std::vector<std::uint8_t>& rc4Key) {
    return OpenSimpleBlob(exchangeKey, library.NewRsaDecryption(exchangeKey).get(), blob, rc4Key);
}

PlatformCode OpenSimpleBlob(EVP_PKEY* exchangeKey, EVP_PKEY_CTX* decryption, std::span<const std::uint8_t> blob,
                            std::vector<std::uint8_t>& rc4Key) {
    const std::size_t modulusBytes = ModulusBytes(exchangeKey);
    // Checks run in this order, so a blob that is both short and of the wrong type reports
    // NTE_BAD_DATA.
    if (modulusBytes == 0) return NTE_NO_KEY;
    if (blob.size() < SimpleBlobHeaderSize) return NTE_BAD_DATA;
    if (blob[0] != SimpleBlobType) return NTE_BAD_TYPE;
    if (blob[1] != BlobVersion) return NTE_BAD_VER;
    if (GetU32(blob, 4) != CalgRc4 || GetU32(blob, 8) != CalgRsaKeyx) return NTE_BAD_ALGID;
    if (blob.size() != SimpleBlobHeaderSize + modulusBytes) return NTE_BAD_DATA;

    // Reversing the whole blob and stopping short of the header's bytes gives the ciphertext back
    // in big-endian order: a header followed by c0..cN yields cN..c0.
    std::vector<std::uint8_t> wrapped(blob.rbegin(), blob.rend() - SimpleBlobHeaderSize);
    std::vector<std::uint8_t> key;
    const bool unwrapped = CCryptoLibrary::RsaDecrypt(decryption, wrapped, key);
    // A random answer to bad padding usually has a length outside 5..16;
    // one that does not decrypts the body to garbage, which the caller sees.
    if (!unwrapped || key.size() < MinRc4KeyBytes || key.size() > MaxRc4KeyBytes) {
        // A rejected key is wiped before returning, and rc4Key is left unchanged.
        OPENSSL_cleanse(key.data(), key.size());
        return NTE_BAD_DATA;
    }
    rc4Key = std::move(key);
    return CodeSuccess;
}

// Only a key of exactly SaltedRc4KeyBytes is extended, to a copy followed by Rc4SaltBytes zero
// bytes; the original buffer is wiped and swapped out. Keys of any other length are left
// unchanged.
void ApplyImportSalt(std::vector<std::uint8_t>& rc4Key) {
    if (rc4Key.size() != SaltedRc4KeyBytes) return;
    std::vector<std::uint8_t> salted(SaltedRc4KeyBytes + Rc4SaltBytes, 0);
    std::copy(rc4Key.begin(), rc4Key.end(), salted.begin());
    OPENSSL_cleanse(rc4Key.data(), rc4Key.size());
    rc4Key.swap(salted);
}

}  // namespace vornique
