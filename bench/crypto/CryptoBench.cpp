// Request decryption beside what it cannot avoid: one RSA-1024 private-key
// decryption and RC4 over the same bytes.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "client/ClientCrypto.h"
#include "crypto/CCryptoLibrary.h"
#include "crypto/CCryptoService.h"
#include "crypto/Hex.h"
#include "platform/ControlChars.h"

namespace vornique {
namespace {

namespace fs = std::filesystem;

// A Sale body of the usual size (about 200 bytes).
const std::string SaleBody =
    "TStream=Transaction\x1CMerchantID=000000000042\x1CTerminalID=LANE-03\x1COperatorID=CASHIER7\x1C"
    "TranType=PrePaid\x1CTranCode=Sale\x1CInvoiceNo=0000100123\x1CRefNo=0000100123\x1C"
    "Track2=6006491234567890=29121010000000000000\x1CPurchase=12.34\x1CMemo=Vornique bench";

// Built once and shared by every benchmark in this file: it holds a started crypto service, a
// request encrypted for it, and the raw pieces the bare benchmark needs.
struct Fixture {
    fs::path keyStore;
    std::string keyBlock;
    std::string cipherText;
    // The blob's first 12 bytes are dropped and the rest is reversed, so a blob of 12 + 128 bytes
    // leaves those 128 bytes last-to-first.
    std::vector<std::uint8_t> wrapped;  // big-endian RSA block, as OpenSSL takes it
    std::vector<std::uint8_t> body;
    CCryptoLibrary library;
    ossl::PkeyPtr privateKey;
    // Set only when every set-up step succeeds; each benchmark skips otherwise.
    bool ready = false;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "vornique-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer, so pattern becomes the created
        // directory's path.
        if (mkdtemp(pattern.data()) == nullptr) return;
        keyStore = fs::path(pattern) / "KeyStore";
        CCryptoService& service = CCryptoService::Instance();
        // The key store directory is set before Start so that the service keeps its key under the
        // temporary directory.
        service.SetKeyStoreDirectory(keyStore.string());
        if (!service.Start()) return;

        client::CClientCrypto crypto;
        client::CRequestKey key;
        // The client side encrypts with the service's own public key, so the service can unwrap
        // the key block.
        if (!crypto.SetServerPublicKey(service.PublicKeyField()) || !crypto.NewRequestKey(key) ||
            !crypto.EncryptBody(key, SaleBody, cipherText)) {
            return;
        }
        keyBlock = key.KeyBlockHex;

        std::vector<std::uint8_t> blob;
        if (!HexDecode(keyBlock, blob) || !HexDecode(cipherText, body)) return;
        wrapped.assign(blob.rbegin(), blob.rend() - 12);

        if (!library.Load()) return;
        const fs::path pem = keyStore / (std::string(CCryptoService::KeyContainerName) + ".pem");
        ossl::BioPtr bio(BIO_new_file(pem.c_str(), "r"));
        // Reads the service's private key from its PEM file in the key store, using the loaded
        // library's context.
        privateKey.reset(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, library.Context(), nullptr));
        ready = privateKey != nullptr;
    }
    ~Fixture() {
        CCryptoService::Instance().Stop();
        std::error_code ec;
        // Removes the whole temporary directory, the parent of the key store.
        fs::remove_all(keyStore.parent_path(), ec);
    }
};

// A function-local static, so set-up runs once, on first use, and teardown runs at program exit.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_DecryptRequest(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ready) return state.SkipWithError("set-up failed");
    CCryptoService& service = CCryptoService::Instance();
    std::string plain;
    for (auto _ : state) {
        // The full service path: hex key block and hex ciphertext in, plaintext out.
        if (!service.DecryptRequest(f.keyBlock, f.cipherText, plain)) return state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(plain.data());
    }
    // Checked once after the loop, so the comparison is not timed.
    if (plain != SaleBody) state.SkipWithError("wrong plaintext");
    state.SetLabel(std::to_string(SaleBody.size()) + " bytes");
}

// The floor: contexts made once, no hex, no blob checks, no lock.
void BM_BareRsa1024PlusRc4(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ready) return state.SkipWithError("set-up failed");
    // These contexts are made once, outside the loop; each iteration only unwraps the key and runs
    // the cipher.
    ossl::PkeyCtxPtr rsa(EVP_PKEY_CTX_new_from_pkey(f.library.Context(), f.privateKey.get(), nullptr));
    ossl::CipherPtr rc4(EVP_CIPHER_fetch(f.library.Context(), "RC4", nullptr));
    ossl::CipherCtxPtr cipher(EVP_CIPHER_CTX_new());
    if (!rsa || !rc4 || !cipher || EVP_PKEY_decrypt_init(rsa.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_PKCS1_PADDING) != 1) {
        return state.SkipWithError("OpenSSL set-up failed");
    }
    unsigned char key[256];
    std::vector<std::uint8_t> data(f.body.size());
    for (auto _ : state) {
        size_t keyLength = sizeof key;
        int written = 0;
        // The cipher is initialised once without a key to set the key length to the unwrapped
        // key's length, then again with the key. Re-keying each iteration restarts RC4's
        // keystream, so every pass turns the ciphertext back into the same plaintext.
        if (EVP_PKEY_decrypt(rsa.get(), key, &keyLength, f.wrapped.data(), f.wrapped.size()) != 1 ||
            EVP_EncryptInit_ex2(cipher.get(), rc4.get(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_key_length(cipher.get(), static_cast<int>(keyLength)) != 1 ||
            EVP_EncryptInit_ex2(cipher.get(), nullptr, key, nullptr, nullptr) != 1 ||
            EVP_EncryptUpdate(cipher.get(), data.data(), &written, f.body.data(), static_cast<int>(f.body.size())) != 1) {
            return state.SkipWithError("OpenSSL failed");
        }
        benchmark::DoNotOptimize(data.data());
    }
    // RC4 applies the same keystream XOR both ways, so the result must equal the Sale body.
    if (std::string(data.begin(), data.end()) != SaleBody) state.SkipWithError("wrong plaintext");
}

void BM_EncryptReply(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ready) return state.SkipWithError("set-up failed");
    // A 1200-byte reply of repeated 'R', encrypted under the fixture's key block on each
    // iteration.
    const std::string reply(static_cast<std::size_t>(state.range(0)), 'R');
    std::string cipher;
    for (auto _ : state) {
        if (!CCryptoService::Instance().EncryptReply(f.keyBlock, reply, cipher)) return state.SkipWithError("failed");
        benchmark::DoNotOptimize(cipher.data());
    }
}

BENCHMARK(BM_DecryptRequest);
BENCHMARK(BM_BareRsa1024PlusRc4);
BENCHMARK(BM_EncryptReply)->Arg(1200);

}  // namespace
}  // namespace vornique
