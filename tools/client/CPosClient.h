#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/ClientCrypto.h"

namespace vornique::client {

using Ms = std::chrono::milliseconds;

// One server message: FS, mode ("0" clear, "2" encrypted), "00", STX, body, ETX.
struct CFrame {
    char Mode = '0';
    std::string Body;
    [[nodiscard]] bool IsEncrypted() const { return Mode == '2'; }
};

// The parts of an RStream reply document a point-of-sale system looks at.
struct CReplyDocument {
    std::string ResponseOrigin;
    std::string ReturnCode;  // six digits, as sent
    std::string CmdStatus;   // Approved, Declined, Success, Error
    std::string TextResponse;
    std::string UserTraceData;
    bool HasTranResponse = false;
    std::map<std::string, std::string> TranResponse;  // element name to value (Amount's children too)
    bool HasServerVersion = false;
    std::map<std::string, std::string> ServerVersion;

    [[nodiscard]] int ReturnCodeValue() const;
    [[nodiscard]] std::string Tran(const std::string& name) const;
};

// Parses an RStream document; false when it is not one.
[[nodiscard]] bool ParseReplyDocument(const std::string& xml, CReplyDocument& out);

// What the server said in its greeting.
struct CGreeting {
    CReplyDocument Document;
    std::string PublicKeyField;  // DC1, hex, DC2
    std::string ChallengeHex;    // 32 hex characters between RS and US
};

// Items of a request body, joined with FS. Later items win on the server.
std::string BuildBody(const std::vector<std::pair<std::string, std::string>>& items);

// Why the last operation of a CPosClient failed.
enum class ClientFailure {
    None,
    ConnectRefused,
    ConnectFailed,
    Timeout,
    Closed,
    BadFrame,
    LoginRefused,
    Crypto,
};

// The point-of-sale side of one connection: connect, greeting, login,
// requests and replies. One object per connection, used by one thread.
class CPosClient {
public:
    CPosClient();
    ~CPosClient();
    CPosClient(const CPosClient&) = delete;
    CPosClient& operator=(const CPosClient&) = delete;

    [[nodiscard]] bool Connect(const std::string& host, int port, Ms timeout);
    void Close();
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }

    // Reads and checks the greeting: its public key becomes the key of requests.
    [[nodiscard]] bool ReadGreeting(CGreeting& greeting, Ms timeout);
    // The login answer: the server's block encrypted, our own challenge, and
    // the password as the last characters. Reads the server's answer into
    // `reply`; true only for "Login Verified." with a correct answer to ours.
    [[nodiscard]] bool Login(const CGreeting& greeting, const std::string& password, CReplyDocument& reply, Ms timeout);
    // Connect, greeting and login in one.
    [[nodiscard]] bool Open(const std::string& host, int port, const std::string& password, Ms timeout,
                            CReplyDocument* loginReply = nullptr);

    // Raw bytes, as they are.
    [[nodiscard]] bool SendRaw(const std::string& bytes);
    // A message: the text and ETX.
    [[nodiscard]] bool SendMessage(const std::string& text);
    // An encrypted request (mode "2") with a fresh key; `key` decrypts its reply.
    [[nodiscard]] bool SendRequest(const std::string& trace, const std::string& body, CRequestKey& key);
    // A cancel marker (mode "A"): withdraws this connection's queued requests.
    [[nodiscard]] bool SendCancel(const std::string& trace);

    // The next frame, waiting at most `timeout`.
    [[nodiscard]] bool ReadFrame(CFrame& frame, Ms timeout);
    // The document of a frame: decrypted with `key` when the frame is encrypted.
    [[nodiscard]] bool OpenFrame(const CFrame& frame, const CRequestKey* key, std::string& document) const;
    // ReadFrame, OpenFrame and ParseReplyDocument.
    [[nodiscard]] bool ReadReply(const CRequestKey* key, std::string& document, CReplyDocument& reply, Ms timeout);

    ClientFailure Failure() const { return m_failure; }
    const std::string& FailureText() const { return m_failureText; }
    CClientCrypto& Crypto() { return m_crypto; }
    int Descriptor() const { return m_fd; }

private:
    bool Fail(ClientFailure failure, std::string text);

    int m_fd = -1;
    std::string m_pending;  // bytes read beyond the last frame
    CClientCrypto m_crypto;
    ClientFailure m_failure = ClientFailure::None;
    std::string m_failureText;
};

}  // namespace vornique::client
