/*
 * Wraps a private OpenSSL library context that supplies RC4, MD5, random bytes and RSA key
 * exchange. Load must succeed before any operation. Each operation checks for the handle it needs
 * and returns false when that handle is absent. Unload releases the handles in dependency order.
 * RSA work goes through per-key contexts, all built by one helper with PKCS #1 v1.5 padding: the
 * key-based calls build a new context on every call, while the context-based static calls let a
 * caller reuse one.
 */
#include "crypto/CCryptoLibrary.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace vornique {

CCryptoLibrary::CCryptoLibrary() {
    // OpenSSL registers its exit-time cleanup here, before any owner of a
    // library object is fully built, so that cleanup runs after the owner's
    // destructor even for objects of static storage.
    OPENSSL_init_crypto(0, nullptr);
}

CCryptoLibrary::~CCryptoLibrary() { Unload(); }

bool CCryptoLibrary::Load() {
    // Unloading first means a failed reload leaves nothing loaded, rather than the previous
    // handles.
    Unload();
    // The context and the default provider stay in locals until both exist, so an early return
    // frees them here.
    ossl::LibCtxPtr context(OSSL_LIB_CTX_new());
    if (!context) return false;
    ossl::ProviderPtr defaultProvider(OSSL_PROVIDER_load(context.get(), "default"));
    if (!defaultProvider) return false;
    m_legacy.reset(OSSL_PROVIDER_load(context.get(), "legacy"));
    // MD5 is fetched whether or not the legacy provider loaded, and a failed fetch only leaves
    // HasMd5() false; RC4 needs the legacy provider.
    m_md5.reset(EVP_MD_fetch(context.get(), "MD5", nullptr));
    if (m_legacy) m_rc4.reset(EVP_CIPHER_fetch(context.get(), "RC4", nullptr));
    m_default = std::move(defaultProvider);
    m_context = std::move(context);
    return true;
}

void CCryptoLibrary::Unload() {
    // Fetched algorithms and providers go before the context that holds them.
    m_rc4.reset();
    m_md5.reset();
    m_legacy.reset();
    m_default.reset();
    m_context.reset();
}

bool CCryptoLibrary::Rc4(std::span<const std::uint8_t> key, std::uint8_t* data, std::size_t length) const {
    // RC4 keys run from 1 to 256 bytes, and a null buffer is accepted only when there is nothing
    // to encrypt.
    if (!m_rc4 || key.empty() || key.size() > 256 || (data == nullptr && length != 0)) return false;
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // The cipher is chosen first and the key given afterwards, because RC4's default key length
    // must be changed to the caller's before the key is set.
    if (EVP_EncryptInit_ex2(ctx.get(), m_rc4.get(), nullptr, nullptr, nullptr) != 1) return false;
    if (EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) return false;
    if (EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr) != 1) return false;
    // EVP_EncryptUpdate takes an int length, so the data goes in pieces of at most 1 GiB; 3 GiB
    // takes three calls. A stream cipher writes exactly as much as it reads, so any other count is
    // a failure.
    constexpr std::size_t Chunk = 1u << 30;
    for (std::size_t done = 0; done < length;) {
        const int piece = static_cast<int>(std::min(Chunk, length - done));
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), data + done, &written, data + done, piece) != 1 || written != piece) {
            return false;
        }
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

bool CCryptoLibrary::Md5(std::span<const std::uint8_t> data, std::array<std::uint8_t, 16>& digest) const {
    if (!m_md5) return false;
    unsigned int size = 0;
    return EVP_Digest(data.data(), data.size(), digest.data(), &size, m_md5.get(), nullptr) == 1 &&
           size == digest.size();
}

bool CCryptoLibrary::Random(std::uint8_t* buffer, std::size_t length) const {
    if (!m_context || (buffer == nullptr && length != 0)) return false;
    // A zero length succeeds without touching the generator.
    if (length == 0) return true;
    return RAND_bytes_ex(m_context.get(), buffer, length, 0) == 1;
}

bool CCryptoLibrary::GenerateRsaKey(unsigned bits, ossl::PkeyPtr& key) const {
    if (!m_context) return false;
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(m_context.get(), "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return false;
    unsigned int exponent = 65537;
    // OpenSSL takes the "bits" parameter as a size_t, so the unsigned argument is widened into
    // one.
    size_t bitCount = bits;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t("bits", &bitCount),
        OSSL_PARAM_construct_uint("e", &exponent),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return false;
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &generated) != 1) return false;
    // The caller's key is replaced only after generation succeeds; on failure it keeps whatever it
    // held.
    key.reset(generated);
    return true;
}

namespace {

// A context for one key, set up for encryption or decryption (`init`) with
// PKCS #1 v1.5 padding; empty when any step fails.
ossl::PkeyCtxPtr RsaContext(OSSL_LIB_CTX* context, EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
    if (context == nullptr || key == nullptr) return nullptr;
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(context, key, nullptr));
    if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return nullptr;
    }
    return ctx;
}

}  // namespace

ossl::PkeyCtxPtr CCryptoLibrary::NewRsaEncryption(EVP_PKEY* publicKey) const {
    return RsaContext(m_context.get(), publicKey, EVP_PKEY_encrypt_init);
}

ossl::PkeyCtxPtr CCryptoLibrary::NewRsaDecryption(EVP_PKEY* privateKey) const {
    return RsaContext(m_context.get(), privateKey, EVP_PKEY_decrypt_init);
}

bool CCryptoLibrary::RsaEncrypt(EVP_PKEY* publicKey, std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t>& out) const {
    const ossl::PkeyCtxPtr ctx = NewRsaEncryption(publicKey);
    return ctx && RsaEncrypt(ctx.get(), in, out);
}

bool CCryptoLibrary::RsaDecrypt(EVP_PKEY* privateKey, std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t>& out) const {
    const ossl::PkeyCtxPtr ctx = NewRsaDecryption(privateKey);
    return ctx && RsaDecrypt(ctx.get(), in, out);
}

bool CCryptoLibrary::RsaEncrypt(EVP_PKEY_CTX* encryption, std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t>& out) {
    if (encryption == nullptr) return false;
    size_t size = 0;
    // The first call passes no output buffer and gets an upper bound on the size; the second
    // writes the data and reports the real length, which the final resize keeps.
    if (EVP_PKEY_encrypt(encryption, nullptr, &size, in.data(), in.size()) != 1) return false;
    out.resize(size);
    if (EVP_PKEY_encrypt(encryption, out.data(), &size, in.data(), in.size()) != 1) return false;
    out.resize(size);
    return true;
}

bool CCryptoLibrary::RsaDecrypt(EVP_PKEY_CTX* decryption, std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t>& out) {
    if (decryption == nullptr) return false;
    size_t size = 0;
    if (EVP_PKEY_decrypt(decryption, nullptr, &size, in.data(), in.size()) != 1) return false;
    out.resize(size);
    if (EVP_PKEY_decrypt(decryption, out.data(), &size, in.data(), in.size()) != 1) {
        // The buffer may hold part of a decrypted message, so it is wiped before being emptied.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

}  // namespace vornique
