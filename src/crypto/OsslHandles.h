/*
 * Gives OpenSSL objects single-owner handles: each alias is a std::unique_ptr whose deleter calls
 * the matching OpenSSL free function when the handle is reset or goes out of scope. Share makes a
 * second handle to a key by taking a new reference rather than copying the key.
 */
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>

namespace vornique::ossl {

// Owning handles of OpenSSL objects.
template <auto Free>
struct Deleter {
    // Templated on the pointee so one Deleter serves whatever pointer type Free accepts; Free is a
    // template argument, so the deleter carries no state.
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, Deleter<OSSL_LIB_CTX_free>>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, Deleter<OSSL_PROVIDER_unload>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SecretBignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

// A second owner of the same key (EVP_PKEY is reference counted).
inline PkeyPtr Share(EVP_PKEY* key) {
    // A null key or a failed reference increment gives an empty handle; on success the caller
    // keeps its own reference, and this handle releases only the one taken here.
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
    return PkeyPtr(key);
}

}  // namespace vornique::ossl
