#include "FuzzSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "FuzzHarness.h"
#include "client/ClientCrypto.h"
#include "crypto/CCryptoService.h"
#include "crypto/Hex.h"
#include "crypto/KeyBlob.h"
#include "platform/ControlChars.h"

namespace vornique::fuzz {
namespace {

// Made for the fuzz harnesses only and published with them: no server uses it.
constexpr const char* FixedExchangeKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAOvdyafCxHNCO1GA
ZllLvIr/L7ZOD4PmjN83iJMkD6vne/R7177VnJuirSNJSdn3EurcvpCiT554z/o8
QT9fE8NSlkBzO6WeB9obScweUqfTcgJqRLgOX2JMJcTN/6WMFug9qA4vzzec9CiM
ipENoY4oI65ob3pn+PwoA5RyxYaRAgMBAAECgYEAwsQY8bvGBrsJSoqxeUkt/sUs
O+kHrM5jQyuTTpV3j2cOF1twUvgHYwkY2Ut6fU8lwuTXQ42UG3L9ok/BPTggkxK3
lpvczZ74NtdO+pUcIx+SKM3f8gOkB7HS9msqoi12jXSWlVs0T1EgEXmIRC2dZ/ur
7F8+kfXldAwjbPtGaAUCQQD35/bRt++5h+BaxeIcFhiDskkQEIBEWuPuNBAv+FOp
Hk0b1XCbqUnGnb7VRTBu0a6O2yXAMqXhI8/UjPvXU8kDAkEA85ExjPL4KcFMwpyb
l0lFAGmaiavA1CU0ENpcAoXdFekLBZJxJDeDub1qo+afUGpgvtuqhGn0EAsbEjVo
zWHb2wJBAMGwVsNcNsx6QOwrF5JiIR0kOrl2awD9EoCV5N/V4WeM6SoKBUVZau7n
aKYwvLqY0Q2EY2ZbLAdPd53V2R5PtAkCQEhN3tbHvfGvR1kyYmHrx0cTEmQyD2Eq
1iT2nX/GO1ZowvPZgCrPLBR0bXbQXJTjr2qZDSqXxXMJyPSD1GO73CcCQQCiOOvh
oEourZQYTt4fypectsAEYB+mi0t+Ck5aMkqdBoCArKczq7T2nc/6lRf828a+/OnR
X5kGnKZjvWd5W4/3
-----END PRIVATE KEY-----
)";

constexpr std::uint8_t FixedRequestKey[16] = {0x52, 0x43, 0x34, 0x2D, 0x46, 0x55, 0x5A, 0x5A,
                                              0x2D, 0x4B, 0x45, 0x59, 0x2D, 0x30, 0x30, 0x31};
constexpr std::uint8_t LoginPlainBlock[16] = {'V', 'O', 'R', 'N', 'I', 'Q', 'U', 'E',
                                              '-', 'L', 'O', 'G', 'I', 'N', '-', '1'};

FailureHandler g_failureHandler = nullptr;

class CScratch {
public:
    CScratch() {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "vornique-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "fuzz: cannot make a scratch directory under %s\n", base.c_str());
            std::abort();
        }
        m_path = pattern;
    }
    ~CScratch() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

int NoPassword(char*, int, int, void*) { return 0; }

struct CHarnessLibrary {
    CCryptoLibrary library;
    ossl::PkeyPtr key;

    CHarnessLibrary() {
        if (!library.Load()) return;
        ossl::BioPtr bio(BIO_new_mem_buf(FixedExchangeKeyPem, -1));
        if (bio) {
            key.reset(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, NoPassword, nullptr, library.Context(), nullptr));
        }
    }
};

CHarnessLibrary& HarnessLibrary() {
    static CHarnessLibrary shared;
    return shared;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// PKCS#1 v1.5 type 2 with fixed non-zero padding bytes, then the raw RSA
// operation: a SIMPLEBLOB that the server opens like any other, but whose
// bytes do not change from run to run.
bool BuildFixedSimpleBlob(const CCryptoLibrary& library, EVP_PKEY* key, std::span<const std::uint8_t> rc4Key,
                          std::vector<std::uint8_t>& blob) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits <= 0) return false;
    const std::size_t k = (static_cast<std::size_t>(bits) + 7) / 8;
    if (k < rc4Key.size() + 11) return false;
    std::vector<std::uint8_t> encoded(k);
    encoded[0] = 0x00;
    encoded[1] = 0x02;
    const std::size_t padding = k - 3 - rc4Key.size();
    for (std::size_t i = 0; i < padding; ++i) encoded[2 + i] = static_cast<std::uint8_t>(1 + (i * 37) % 255);
    encoded[2 + padding] = 0x00;
    std::copy(rc4Key.begin(), rc4Key.end(), encoded.begin() + static_cast<std::ptrdiff_t>(3 + padding));

    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(library.Context(), key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        return false;
    }
    std::size_t size = k;
    std::vector<std::uint8_t> wrapped(k);
    if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &size, encoded.data(), encoded.size()) != 1 || size != k) {
        return false;
    }
    blob.clear();
    blob.push_back(SimpleBlobType);
    blob.push_back(BlobVersion);
    blob.push_back(0);
    blob.push_back(0);
    PutU32(blob, CalgRc4);
    PutU32(blob, CalgRsaKeyx);
    blob.insert(blob.end(), wrapped.rbegin(), wrapped.rend());
    return true;
}

bool WriteKeyStore(const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec || ::chmod(directory.c_str(), 0700) != 0) return false;
    const std::filesystem::path file = directory / (std::string(CCryptoService::KeyContainerName) + ".pem");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << FixedExchangeKeyPem;
        if (!out) return false;
    }
    return ::chmod(file.c_str(), 0600) == 0;
}

CServerCrypto StartServerCrypto() {
    CServerCrypto crypto;
    const CHarnessLibrary& harness = HarnessLibrary();
    if (!harness.key) return crypto;
    crypto.RequestKey.assign(std::begin(FixedRequestKey), std::end(FixedRequestKey));
    if (!BuildFixedSimpleBlob(harness.library, harness.key.get(), crypto.RequestKey, crypto.SimpleBlob)) return crypto;
    crypto.KeyBlockHex = HexEncode(crypto.SimpleBlob.data(), crypto.SimpleBlob.size());
    if (!ExportPublicKeyBlob(harness.key.get(), crypto.PublicKeyBlob)) return crypto;

    const std::filesystem::path store = ScratchDirectory() / "KeyStore";
    if (!WriteKeyStore(store)) return crypto;
    CCryptoService& service = CCryptoService::Instance();
    service.SetKeyStoreDirectory(store.string());
    if (!service.Start()) return crypto;
    crypto.PublicKeyField = service.PublicKeyField();
    const std::string expectedField =
        DC1 + HexEncode(crypto.PublicKeyBlob.data(), crypto.PublicKeyBlob.size()) + DC2;
    if (crypto.PublicKeyField != expectedField) return crypto;

    // The fixed blob must open to the fixed key in the service itself.
    std::string plain;
    client::CClientCrypto client;
    client::CRequestKey key{crypto.RequestKey, crypto.KeyBlockHex};
    std::string cipher;
    if (!client.EncryptBody(key, "TStream=Admin", cipher) || !service.DecryptRequest(crypto.KeyBlockHex, cipher, plain) ||
        plain != "TStream=Admin") {
        return crypto;
    }
    crypto.Ready = true;
    return crypto;
}

}  // namespace

FailureHandler SetFailureHandler(FailureHandler handler) {
    const FailureHandler previous = g_failureHandler;
    g_failureHandler = handler;
    return previous;
}

void ReportFailure(const char* expression, const char* file, int line) {
    char message[1024];
    std::snprintf(message, sizeof message, "property failed: %s (%s:%d)", expression, file, line);
    if (g_failureHandler != nullptr) {
        g_failureHandler(message);
        return;
    }
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

const std::filesystem::path& ScratchDirectory() {
    static const CScratch scratch;
    return scratch.Path();
}

const CCryptoLibrary& Library() { return HarnessLibrary().library; }

EVP_PKEY* FixedExchangeKey() { return HarnessLibrary().key.get(); }

const CServerCrypto& ServerCrypto() {
    // The scratch directory must outlive the service that keeps its key store there.
    (void)ScratchDirectory();
    static const CServerCrypto crypto = StartServerCrypto();
    static std::once_flag reported;
    if (!crypto.Ready) std::call_once(reported, [] { FUZZ_EXPECT(!"the crypto service of the harness did not start"); });
    return crypto;
}

std::string SealWithRequestKey(std::string_view text) {
    const CServerCrypto& crypto = ServerCrypto();
    client::CClientCrypto client;
    const client::CRequestKey key{crypto.RequestKey, crypto.KeyBlockHex};
    std::string hex;
    if (!client.EncryptBody(key, text, hex)) return {};
    return hex;
}

bool OpenWithRequestKey(std::string_view hex, std::string& text) {
    const CServerCrypto& crypto = ServerCrypto();
    client::CClientCrypto client;
    const client::CRequestKey key{crypto.RequestKey, crypto.KeyBlockHex};
    return client.DecryptReply(key, hex, text);
}

std::string Envelope(std::string_view trace, char mode, std::string_view bodyHex, std::string_view keyBlockHex) {
    return client::CClientCrypto::BuildEnvelope(trace, mode, bodyHex, keyBlockHex);
}

const CLoginBlock& LoginBlock() {
    static const CLoginBlock block = [] {
        CLoginBlock made{};
        std::memcpy(made.Plain, LoginPlainBlock, sizeof made.Plain);
        client::CClientCrypto client;
        std::string answerHex;
        std::vector<std::uint8_t> encrypted;
        if (!client.AnswerChallenge(HexEncode(made.Plain, sizeof made.Plain), answerHex) ||
            !HexDecode(answerHex, encrypted) || encrypted.size() != sizeof made.Encrypted) {
            FUZZ_EXPECT(!"the challenge key of the harness is not available");
            return made;
        }
        std::memcpy(made.Encrypted, encrypted.data(), sizeof made.Encrypted);
        return made;
    }();
    return block;
}

bool IsFrame(const std::string& frame, bool encrypted, std::string* body) {
    if (frame.size() < 6 || frame[0] != FS || frame[1] != (encrypted ? '2' : '0') || frame[2] != '0' ||
        frame[3] != '0' || frame[4] != STX || frame.back() != ETX) {
        return false;
    }
    if (body != nullptr) *body = frame.substr(5, frame.size() - 6);
    return true;
}

}  // namespace vornique::fuzz
