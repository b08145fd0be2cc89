/*
 * Does the client's cryptography on top of one process-wide crypto library context: the login
 * challenge exchange, importing the server's public key from the greeting, and making per-request
 * RC4 keys wrapped for that key. CClientLibrary loads the library and derives the shared challenge
 * key once, on first use. Every operation checks its Ready flag and returns false when that setup
 * failed. Per-object state lives in Impl: the server key and its encryption context, which
 * SetServerPublicKey sets and NewRequestKey needs, and the challenge that MakeChallenge remembers
 * for CheckChallengeAnswer.
 */
#include "client/ClientCrypto.h"

#include <array>

#include <openssl/crypto.h>

#include "crypto/CCryptoLibrary.h"
#include "crypto/ChallengePassPhrase.h"
#include "crypto/Hex.h"
#include "crypto/KeyBlob.h"
#include "platform/ControlChars.h"

namespace vornique::client {
namespace {

// Our challenge is this many random bytes, which is 32 hex characters.
constexpr std::size_t ChallengeBytes = 16;

// One library context and challenge key for every client object in the
// process: loading the providers per connection would dominate a load run.
class CClientLibrary {
public:
    // A function-local static is built once on first call, and C++ makes that first construction
    // thread-safe across client threads.
    static const CClientLibrary& Get() {
        static const CClientLibrary shared;
        return shared;
    }
    const CCryptoLibrary& Library() const { return m_library; }
    bool Ready() const { return m_ready; }
    const ChallengeKey& Key() const { return m_challengeKey; }

    // Wipes the derived challenge key from memory when the process tears the object down.
    ~CClientLibrary() { OPENSSL_cleanse(m_challengeKey.data(), m_challengeKey.size()); }

private:
    CClientLibrary() {
        // Ready is true only when the library loaded, RC4 is available and the challenge key was
        // derived; otherwise every later operation fails.
        m_ready = m_library.Load() && m_library.HasRc4() && DeriveChallengeKey(m_library, m_challengeKey);
    }

    CCryptoLibrary m_library;
    ChallengeKey m_challengeKey{};
    bool m_ready = false;
};

// Hex-decodes the input and runs RC4 with the shared challenge key over it in place. Invalid hex
// or an empty block gives false.
bool ChallengeCipher(std::string_view inputHex, std::vector<std::uint8_t>& block) {
    const CClientLibrary& shared = CClientLibrary::Get();
    if (!shared.Ready() || !HexDecode(inputHex, block) || block.empty()) return false;
    return shared.Library().Rc4(shared.Key(), block.data(), block.size());
}

}  // namespace

struct CClientCrypto::Impl {
    ossl::PkeyPtr serverKey;
    // Set up once per server key: a fresh context per request would queue
    // every client thread of a load run on the library's algorithm store.
    ossl::PkeyCtxPtr keyWrapping;
    // The raw bytes of the last MakeChallenge, empty until it is called.
    std::vector<std::uint8_t> challenge;
    std::size_t requestKeyBytes = MaxRc4KeyBytes;
};

CClientCrypto::CClientCrypto() : m_impl(std::make_unique<Impl>()) {}
CClientCrypto::~CClientCrypto() = default;

// The answer has the same length as the challenge, because RC4 does not change the length: 16
// bytes in give 32 hex characters out.
bool CClientCrypto::AnswerChallenge(std::string_view challengeHex, std::string& answerHex) const {
    std::vector<std::uint8_t> block;
    if (!ChallengeCipher(challengeHex, block)) return false;
    answerHex = HexEncode(block.data(), block.size());
    return true;
}

bool CClientCrypto::MakeChallenge(std::string& challengeHex) {
    const CClientLibrary& shared = CClientLibrary::Get();
    std::vector<std::uint8_t> challenge(ChallengeBytes);
    if (!shared.Ready() || !shared.Library().Random(challenge.data(), challenge.size())) return false;
    challengeHex = HexEncode(challenge.data(), challenge.size());
    // Stored only after the random bytes were produced, so a failure keeps the previous challenge.
    m_impl->challenge = std::move(challenge);
    return true;
}

bool CClientCrypto::CheckChallengeAnswer(std::string_view answerHex) const {
    if (m_impl->challenge.empty()) return false;
    std::vector<std::uint8_t> expected;
    // Computes the expected answer by encrypting our own challenge the same way the server must.
    // It then checks the length and compares with CRYPTO_memcmp, whose time does not depend on
    // where the bytes differ.
    if (!ChallengeCipher(HexEncode(m_impl->challenge.data(), m_impl->challenge.size()), expected)) return false;
    std::vector<std::uint8_t> answer;
    return HexDecode(answerHex, answer) && answer.size() == expected.size() &&
           CRYPTO_memcmp(answer.data(), expected.data(), answer.size()) == 0;
}

bool CClientCrypto::SetServerPublicKey(std::string_view publicKeyField) {
    const CClientLibrary& shared = CClientLibrary::Get();
    if (!shared.Ready()) return false;
    std::string_view hex = publicKeyField;
    // When a DC1 is present there must be a DC2 after it, and only the hex between them is
    // decoded. Without DC1 the whole input is taken as bare hex.
    if (const auto open = hex.find(DC1); open != std::string_view::npos) {
        const auto close = hex.find(DC2, open + 1);
        if (close == std::string_view::npos) return false;
        hex = hex.substr(open + 1, close - open - 1);
    }
    std::vector<std::uint8_t> blob;
    ossl::PkeyPtr key;
    if (!HexDecode(hex, blob) || !ImportPublicKeyBlob(shared.Library(), blob, key)) return false;
    ossl::PkeyCtxPtr wrapping = shared.Library().NewRsaEncryption(key.get());
    if (!wrapping) return false;
    // Key and context are replaced together and only after both were built, so a failed call keeps
    // the previous key usable.
    m_impl->keyWrapping = std::move(wrapping);
    m_impl->serverKey = std::move(key);
    return true;
}

bool CClientCrypto::HasServerPublicKey() const { return m_impl->serverKey != nullptr; }

// Accepts only whole bytes within the library's RC4 key limits. For example, 40 bits gives 5 key
// bytes, and 44 is refused because it is not a multiple of 8.
bool CClientCrypto::SetRequestKeyBits(int bits) {
    if (bits % 8 != 0 || bits < static_cast<int>(MinRc4KeyBytes * 8) || bits > static_cast<int>(MaxRc4KeyBytes * 8)) {
        return false;
    }
    m_impl->requestKeyBytes = static_cast<std::size_t>(bits / 8);
    return true;
}

int CClientCrypto::RequestKeyBits() const { return static_cast<int>(m_impl->requestKeyBytes * 8); }

// Fails without a server key, so SetServerPublicKey must succeed first.
bool CClientCrypto::NewRequestKey(CRequestKey& key) const {
    const CClientLibrary& shared = CClientLibrary::Get();
    if (!shared.Ready() || !m_impl->serverKey) return false;
    std::vector<std::uint8_t> bytes(m_impl->requestKeyBytes);
    std::vector<std::uint8_t> blob;
    if (!shared.Library().Random(bytes.data(), bytes.size()) ||
        !BuildSimpleBlob(m_impl->serverKey.get(), m_impl->keyWrapping.get(), bytes, blob)) {
        return false;
    }
    // The cipher runs over what the server's import of the blob gives.
    ApplyImportSalt(bytes);
    key.Key = std::move(bytes);
    key.KeyBlockHex = HexEncode(blob.data(), blob.size());
    return true;
}

// Works on a copy of the body, so the caller's text is untouched. The ciphertext has the same
// length as the body, which is twice as many hex characters.
bool CClientCrypto::EncryptBody(const CRequestKey& key, std::string_view body, std::string& cipherHex) const {
    const CClientLibrary& shared = CClientLibrary::Get();
    std::vector<std::uint8_t> data(body.begin(), body.end());
    if (!shared.Ready() || !shared.Library().Rc4(key.Key, data.data(), data.size())) return false;
    cipherHex = HexEncode(data.data(), data.size());
    return true;
}

// Runs the same RC4 pass as EncryptBody, with the request's key, over the hex-decoded reply.
// Invalid hex fails before any decryption.
bool CClientCrypto::DecryptReply(const CRequestKey& key, std::string_view cipherHex, std::string& body) const {
    const CClientLibrary& shared = CClientLibrary::Get();
    std::vector<std::uint8_t> data;
    if (!shared.Ready() || !HexDecode(cipherHex, data) || !shared.Library().Rc4(key.Key, data.data(), data.size())) {
        return false;
    }
    body.assign(data.begin(), data.end());
    return true;
}

std::string CClientCrypto::BuildEnvelope(std::string_view traceText, char mode, std::string_view cipherHex,
                                         std::string_view keyBlockHex) {
    std::string envelope;
    // The 5 extra characters are FS, the mode character, STX, DC1 and DC2.
    envelope.reserve(traceText.size() + cipherHex.size() + keyBlockHex.size() + 5);
    envelope.append(traceText);
    envelope += FS;
    envelope += mode;
    envelope += STX;
    envelope.append(cipherHex);
    envelope += DC1;
    envelope.append(keyBlockHex);
    envelope += DC2;
    return envelope;
}

bool CClientCrypto::BuildRequest(std::string_view traceText, std::string_view body, CRequestKey& key,
                                 std::string& envelope) const {
    // Builds into a local key, so `key` and `envelope` stay unchanged when any step fails.
    CRequestKey fresh;
    std::string cipherHex;
    if (!NewRequestKey(fresh) || !EncryptBody(fresh, body, cipherHex)) return false;
    envelope = BuildEnvelope(traceText, '2', cipherHex, fresh.KeyBlockHex);
    key = std::move(fresh);
    return true;
}

}  // namespace vornique::client
