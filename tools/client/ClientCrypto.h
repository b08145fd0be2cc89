#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vornique::client {

// One request's RC4 key and the same key wrapped for the server's exchange
// key; the reply to the request comes back encrypted with Key. Key holds the
// bytes the RC4 key schedule runs over: for a 40-bit key, the five key bytes
// and the eleven zero bytes of salt the server's import adds.
struct CRequestKey {
    std::vector<std::uint8_t> Key;
    std::string KeyBlockHex;  // SIMPLEBLOB, upper-case hex: what goes between DC1 and DC2
};

// The point-of-sale side of the client protocol's cryptography. One object
// per connection; objects are independent and may be used on different
// threads at once (one object is not meant for two threads at a time).
class CClientCrypto {
public:
    CClientCrypto();
    ~CClientCrypto();
    CClientCrypto(const CClientCrypto&) = delete;
    CClientCrypto& operator=(const CClientCrypto&) = delete;

    // Login. The server's 16-byte challenge block (hex) encrypted with the
    // shared challenge key, as upper-case hex.
    [[nodiscard]] bool AnswerChallenge(std::string_view challengeHex, std::string& answerHex) const;
    // Makes this client's own challenge (16 random bytes, upper-case hex) and
    // remembers it for CheckChallengeAnswer.
    [[nodiscard]] bool MakeChallenge(std::string& challengeHex);
    // True when answerHex is the server's correct answer to the last MakeChallenge.
    [[nodiscard]] bool CheckChallengeAnswer(std::string_view answerHex) const;

    // The public key field of the greeting: DC1, PUBLICKEYBLOB hex, DC2 (the
    // bare hex is accepted too).
    [[nodiscard]] bool SetServerPublicKey(std::string_view publicKeyField);
    [[nodiscard]] bool HasServerPublicKey() const;

    // Length of the request keys NewRequestKey makes: 40 to 128 bits in whole
    // bytes (128 unless set); false, and no change, for any other length.
    [[nodiscard]] bool SetRequestKeyBits(int bits);
    int RequestKeyBits() const;
    // A fresh RC4 key wrapped for the server's public key.
    [[nodiscard]] bool NewRequestKey(CRequestKey& key) const;
    // RC4 of the body in one pass, upper-case hex.
    [[nodiscard]] bool EncryptBody(const CRequestKey& key, std::string_view body, std::string& cipherHex) const;
    // The hex body of an encrypted reply (mode "2"), decrypted with the request's key.
    [[nodiscard]] bool DecryptReply(const CRequestKey& key, std::string_view cipherHex, std::string& body) const;

    // trace text, FS, mode character, STX, hex ciphertext, DC1, key block hex, DC2 (no ETX).
    static std::string BuildEnvelope(std::string_view traceText, char mode, std::string_view cipherHex,
                                     std::string_view keyBlockHex);
    // A new key, the encrypted body and the envelope in one step (mode "2").
    [[nodiscard]] bool BuildRequest(std::string_view traceText, std::string_view body, CRequestKey& key,
                                    std::string& envelope) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vornique::client
