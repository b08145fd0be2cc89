#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/CRequestServices.h"
#include "client/CTcpConnection.h"
#include "journal/CTransactionJournal.h"
#include "transaction/CRequest.h"
#include "transaction/ResponseDocuments.h"

namespace vornique {

// Results of ReadLogin.
enum LoginResult : int {
    LoginAccepted = 0,
    LoginIncomplete = 1,      // no complete answer in the login window, or connection lost
    LoginBadPassword = 2,
    LoginBadChallenge = 3,
    LoginNoClientChallenge = 4,
    LoginOffline = 5,         // the offline reply was already sent
};

// Login and connection replies.
inline constexpr const char* GreetingText = "CONNECTED to QTM_IP! -- Password ?";
inline constexpr const char* LoginVerifiedText = "Login Verified.";
inline constexpr const char* LoginFailedText = "Login Failed! -- Disconnecting.";
inline constexpr const char* OfflineText = "System going off line - please try again later...";
inline constexpr const char* DisconnectingText = "****Disconnecting****";
inline constexpr const char* MaxConnectionsText = "REFUSED - Max Connections (Failed)";
inline constexpr const char* PasswordFailedText = "Password Failed!(Client/Server) -- Disconnecting.";
inline constexpr const char* ChallengeFailedText = "Password Failed!(Challenge/Response) -- Disconnecting.";
inline constexpr const char* UpgradeRequiredText =
    "Requires QTMClientX Upgrade to 3.xx or Above. - Failed! -- Disconnecting.";

inline constexpr int CodeGreeting = 0;
inline constexpr int CodeLoginVerified = 2000;
inline constexpr int CodeLoginFailed = 2002;
inline constexpr int CodeOffline = 2003;
inline constexpr int CodeDisconnecting = 2004;
inline constexpr int CodeMaxConnections = 2006;
inline constexpr int CodePasswordFailed = 2009;
inline constexpr int CodeChallengeFailed = 2010;
inline constexpr int CodeUpgradeRequired = 2020;

// Longest client message; longer runs without ETX are handed on in pieces.
inline constexpr std::size_t MessageCapacity = 32767;
// Bytes asked for by one read.
inline constexpr std::size_t ReceiveChunk = 1023;

class CMerchantParamSet;

// The checks of a complete login answer (the text before its ETX) against the
// server's challenge block as encrypted with the challenge key and the merchant
// parameters: LoginAccepted, LoginBadPassword, LoginBadChallenge or
// LoginNoClientChallenge. clientChallenge receives the text between the first
// DC1 and the first DC2 after it, when both are there.
[[nodiscard]] LoginResult CheckLoginAnswer(std::string_view answer, const std::uint8_t (&block)[16],
                                   const CMerchantParamSet& params, std::string& clientChallenge);

// "%s:%04d": dotted peer address and the connection's socket number.
std::string MakeClientName(const sockaddr_storage& peer, int socket);

// The request body as the log shows it: card number, expiry and card
// verification data masked, and card numbers typed into free text
// (MaskCardNumbers); the request itself is not changed. `withTrace`: the text
// is the lane's whole message, its trace text before the first FS.
std::string MaskRequestText(const std::string& text, bool withTrace = false);

// One logged-in point-of-sale client: greeting, login, message loop, request
// intake and the replies to its queued requests.
class CClientHandler final : public CTcpConnection {
public:
    // `services` carry what the lane's requests reach, its transaction
    // journal among them (none when null).
    explicit CClientHandler(const CRequestServices& services = CRequestServices::Process());
    ~CClientHandler() override;

    void Run() override;
    void Refuse() override;
    // A connection that arrives while the server stops: the offline reply
    // in place of the greeting, as Run sends once the server goes off line.
    void TurnAway();

    // Reads the login answer within the login window. `block` is the server's
    // challenge block as encrypted with the challenge key.
    [[nodiscard]] LoginResult ReadLogin(const std::uint8_t (&block)[16], std::string& clientChallenge);

    void HandleMessage(const std::string& text);
    void ProcessPending();
    void RemoveFinished();
    void WaitForOutstanding();
    // Takes back every request of this connection that never went to the
    // host, so none is sent after the lane has gone. With `tellClient` (the
    // server is going off line, the lane still connected) each gets its own
    // final reply, 2003 with its UserTraceData; otherwise each is logged.
    void WithdrawUnsent(bool tellClient);
    // The connection is over: nothing of it stays in the table.
    void LeaveTable();

    // One send of the whole frame and its log line.
    bool SendReply(const std::string& frame);
    // The same, logging "Warning" for every "Error" of the frame.
    bool SendWarningReply(const std::string& frame);

    const std::string& ClientName() const { return m_clientName; }
    std::uint64_t ClientId() const { return m_clientId; }
    const std::vector<std::uint32_t>& PendingIds() const { return m_pendingIds; }

private:
    // Greeting and challenge (steps shared by Run and Refuse); the login result.
    [[nodiscard]] LoginResult Greet(std::string& clientChallenge);
    void SendLoginReply(int code, const char* letter, const std::string& text,
                        const std::string& userTraceData = std::string());
    void Forget(std::int32_t sequenceNo);
    void SendLoginFailure(LoginResult result);
    void MessageLoop();
    void HandOn(std::string& message);
    bool Send(const std::string& frame, bool asWarning);

    const CRequestServices m_services;
    CReplyBuilder m_replies;
    std::string m_clientName;
    const std::uint64_t m_clientId;
    std::vector<std::uint32_t> m_pendingIds;
    std::vector<std::uint32_t> m_repliedIds;  // replied to, not yet removed from the table
    std::vector<CRequest> m_work;
    std::int64_t m_idleDeadline = 0;  // milliseconds of the steady clock
    std::string m_afterLogin;         // bytes that followed the login answer's ETX
    bool m_watching = false;
};

}  // namespace vornique
