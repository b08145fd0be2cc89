/*
 * Runs one point-of-sale connection from greeting to close. Greet sends a random challenge block
 * in hex, encrypts that block in place, and ReadLogin waits for an answer ending in ETX, which
 * CheckLoginAnswer compares with the encrypted block and the merchant password. Run then answers
 * the client's own challenge, registers a table watcher that lets other threads wake the
 * connection, and enters MessageLoop. MessageLoop splits input at ETX, hands each message on, and
 * passes over pending requests until the client disconnects, stays idle too long or the server
 * goes off line. Refuse and TurnAway reuse the same login replies.
 */
#include "client/CClientHandler.h"

#include "client/NetAddress.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "crypto/FrameReply.h"
#include "crypto/Hex.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "platform/Tick.h"
#include "platform/Timing.h"
#include "transaction/CCmdResponse.h"

namespace vornique {

namespace {

constexpr const char* SocketConnectLine = "Socket Connect from %s";
constexpr const char* RandomFailedLine = "Random Buffer Generator Failed!!!";
constexpr const char* EncryptBlockFailedLine = "Encryption failed on Random Block!!!";
constexpr const char* SentLine = "[%s] sent to %s";
constexpr const char* SentFailedLine = "[%s] sent to %s ** FAILED ** ";

constexpr std::size_t ChallengeBlockSize = 16;
constexpr std::size_t MaxChallengeAnswerBytes = 128;
// A client's challenge is answered only when its hex text is shorter than this.
constexpr std::size_t MaxClientChallengeHex = 512;
// Even hex shorter than 512 characters decodes to at most 255 bytes, so the decoded client
// challenge always fits this buffer before EncryptChallenge works on it.
constexpr std::size_t ClientChallengeBuffer = 256;

std::int64_t SteadyMs() { return SteadyClockMs(); }

// Connection identities are counted, never reused within the process.
std::uint64_t NextClientId() {
    static std::atomic<std::uint64_t> last{0};
    // The first connection gets 1; the atomic increment gives concurrent handlers distinct
    // numbers.
    return ++last;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is never searched again;
    // "Error: Error" becomes "Warning: Warning".
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Removes the watcher before the handler it calls goes away.
class CWatchGuard {
public:
    CWatchGuard(CPendingRequestTable& table, const std::string& clientName, CTcpConnection& connection, bool active)
        : m_table(table), m_clientName(clientName), m_active(active) {
        // The handler's own updates need no wake-up: it is not waiting, and
        // its pass goes on to act on them.
        if (m_active) {
            // The callback holds the connection by reference; the destructor's Unwatch waits out a
            // call in progress, so the callback never runs once the guard is gone. The thread test
            // compares the calling thread with the one that built the guard.
            m_table.Watch(m_clientName,
                                                   [&connection, self = std::this_thread::get_id()] {
                                                       if (std::this_thread::get_id() != self) connection.Wake();
                                                   });
        }
    }
    ~CWatchGuard() {
        if (m_active) m_table.Unwatch(m_clientName);
    }
    CWatchGuard(const CWatchGuard&) = delete;
    CWatchGuard& operator=(const CWatchGuard&) = delete;

private:
    CPendingRequestTable& m_table;
    std::string m_clientName;
    bool m_active;
};

}  // namespace

std::string MakeClientName(const sockaddr_storage& peer, int socket) {
    std::string address = AddressText(peer);
    // An IPv6 address holds colons itself: brackets keep the socket apart.
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    char name[16];
    // %04d pads to four digits; a longer socket number is written in full and still fits the
    // 16-byte buffer.
    std::snprintf(name, sizeof name, ":%04d", socket);
    return address + name;
}

LoginResult CheckLoginAnswer(std::string_view answer, const std::uint8_t (&block)[16], const CMerchantParamSet& params,
                     std::string& clientChallenge) {
    // The answer must carry the hex of the encrypted challenge block between an RS and the first
    // US after it; without both, the login fails as a bad challenge.
    const std::size_t rs = answer.find(RS);
    const std::size_t us = rs == std::string_view::npos ? std::string_view::npos : answer.find(US, rs + 1);
    if (us == std::string_view::npos) return LoginBadChallenge;
    std::vector<std::uint8_t> decoded;
    // The decoded bytes must be exactly the 16 bytes of the encrypted block. Bad hex, any other
    // length or one differing byte gives LoginBadChallenge before the password is looked at.
    if (!HexDecode(answer.substr(rs + 1, us - rs - 1), decoded) || decoded.size() > MaxChallengeAnswerBytes ||
        decoded.size() != ChallengeBlockSize || std::memcmp(decoded.data(), block, ChallengeBlockSize) != 0) {
        return LoginBadChallenge;
    }

    bool hasChallenge = false;
    // An optional client challenge sits between the first DC1 and the next DC2; a DC1 with no DC2
    // after it counts as no challenge.
    const std::size_t dc1 = answer.find(DC1);
    const std::size_t dc2 = dc1 == std::string_view::npos ? std::string_view::npos : answer.find(DC2, dc1 + 1);
    if (dc2 != std::string_view::npos) {
        clientChallenge = answer.substr(dc1 + 1, dc2 - dc1 - 1);
        hasChallenge = true;
    }

    // The password is checked only when the merchant parameter is exactly "Y"; otherwise an answer
    // with the right block passes.
    if (params.GetValue(ParamUsePassword) == "Y") {
        const std::string password = params.GetValue(ParamPassword);
        const std::size_t n = password.size();
        const std::size_t f = answer.size();  // the position of the ETX
        // The password must be the last n characters of the answer, with at least one character
        // before it. Example: password "abc" and a 10-character answer compare characters 7 to 9.
        if (f < n + 1 || answer.compare(f - n, n, password) != 0) return LoginBadPassword;
    }
    // Every check passed; a client that sent no challenge of its own is told to upgrade.
    return hasChallenge ? LoginAccepted : LoginNoClientChallenge;
}

CClientHandler::CClientHandler(const CRequestServices& services)
    : m_services(services), m_replies(*services.Crypto, *services.Log), m_clientId(NextClientId()) {}

CClientHandler::~CClientHandler() = default;

bool CClientHandler::Send(const std::string& frame, bool asWarning) {
    // Sent means handed to a connection open both ways: the journal records
    // a reply's delivery from this, so log and journal say the same.
    const bool sent = SendText(frame);
    // Only the logged text changes; the frame sent to the client keeps its "Error".
    const std::string logged = asWarning ? ReplaceAll(frame, "Error", "Warning") : frame;
    (void)m_services.Log->Write(sent ? SentLine : SentFailedLine, logged.c_str(), m_clientName.c_str());
    return sent;
}

bool CClientHandler::SendReply(const std::string& frame) { return Send(frame, false); }

bool CClientHandler::SendWarningReply(const std::string& frame) { return Send(frame, true); }

void CClientHandler::SendLoginReply(int code, const char* letter, const std::string& text,
                                    const std::string& userTraceData) {
    CCmdResponse response;
    const std::string frame = FrameReply(response.BuildDocument(code, letter, text, userTraceData), false);
    // A plain login failure (2002) is logged as a warning; every other code, the failures 2009,
    // 2010 and 2020 among them, is logged as sent.
    if (code == CodeLoginFailed) {
        (void)SendWarningReply(frame);
    } else {
        (void)SendReply(frame);
    }
}

void CClientHandler::SendLoginFailure(LoginResult result) {
    // LoginIncomplete, meaning a timeout or a lost connection, gets the generic 2002 reply; each
    // other failure has its own code.
    switch (result) {
        case LoginIncomplete:
            SendLoginReply(CodeLoginFailed, "E", LoginFailedText);
            break;
        case LoginBadPassword:
            SendLoginReply(CodePasswordFailed, "E", PasswordFailedText);
            break;
        case LoginBadChallenge:
            SendLoginReply(CodeChallengeFailed, "E", ChallengeFailedText);
            break;
        case LoginNoClientChallenge:
            SendLoginReply(CodeUpgradeRequired, "E", UpgradeRequiredText);
            break;
        default:
            // LoginOffline: its reply went out already.
            break;
    }
}

void CClientHandler::TurnAway() {
    // TurnAway runs without Greet, so the name used by the log lines is made here.
    m_clientName = MakeClientName(m_peer, m_socket);
    SendLoginReply(CodeOffline, "E", OfflineText);
}

LoginResult CClientHandler::Greet(std::string& clientChallenge) {
    m_clientName = MakeClientName(m_peer, m_socket);
    // Cleared so the connection starts with no requests in hand.
    m_work.clear();
    // A stop noticed before the greeting gets the offline reply and no connect line in the log.
    if (GoingOffline()) {
        SendLoginReply(CodeOffline, "E", OfflineText);
        return LoginOffline;
    }
    (void)m_services.Log->Write(SocketConnectLine, m_clientName.c_str());

    auto& crypto = *m_services.Crypto;
    std::uint8_t block[ChallengeBlockSize] = {};
    // If no random bytes come, the block is zeroed and the login goes on with it; the failure is
    // only logged.
    if (!crypto.GenerateRandom(ChallengeBlockSize, block)) {
        (void)m_services.Log->Write("%s", RandomFailedLine);
        std::memset(block, 0, sizeof block);
    }
    // The greeting is the text, the public key field, and then the block in hex framed by RS and
    // US, the same framing the answer must use.
    std::string greeting = GreetingText;
    greeting += crypto.PublicKeyField();
    greeting += RS;
    greeting += HexEncode(block, ChallengeBlockSize);
    greeting += US;
    SendLoginReply(CodeGreeting, "S", greeting);

    std::size_t length = ChallengeBlockSize;
    // The block is encrypted in place after its plain hex has gone out, so the client has to send
    // back the encrypted form. An encryption failure is logged, and the login still goes on to
    // ReadLogin.
    if (!crypto.EncryptChallenge(block, length, ChallengeBlockSize)) {
        (void)m_services.Log->Write("%s", EncryptBlockFailedLine);
    }
    return ReadLogin(block, clientChallenge);
}

void CClientHandler::Run() {
    std::string clientChallenge;
    const LoginResult result = Greet(clientChallenge);
    // Every failure ends the connection here, LoginOffline included; for LoginOffline,
    // SendLoginFailure sends nothing more.
    if (result != LoginAccepted) {
        SendLoginFailure(result);
        return;
    }

    std::string answer;
    std::vector<std::uint8_t> decoded;
    // The client challenge is answered only when it is even hex under 512 characters that decodes;
    // otherwise the verified reply carries an empty answer between RS and US.
    if (clientChallenge.size() < MaxClientChallengeHex && clientChallenge.size() % 2 == 0 &&
        HexDecode(clientChallenge, decoded)) {
        std::uint8_t buffer[ClientChallengeBuffer] = {};
        std::size_t length = decoded.size();
        std::memcpy(buffer, decoded.data(), length);
        if (!m_services.Crypto->EncryptChallenge(buffer, length, ClientChallengeBuffer)) {
            (void)m_services.Log->Write("%s", EncryptBlockFailedLine);
        }
        answer = HexEncode(buffer, length);
    }
    std::string text = LoginVerifiedText;
    text += RS;
    text += answer;
    text += US;
    SendLoginReply(CodeLoginVerified, "S", text);

    // UsesWakeUps decides whether a watcher is registered at all. The guard lives until Run
    // returns, so the watcher stays through MessageLoop and LeaveTable and is removed only after
    // both.
    const CWatchGuard watch(*m_services.Table, m_clientName, *this, UsesWakeUps());
    MessageLoop();
    LeaveTable();
}

void CClientHandler::Refuse() {
    std::string clientChallenge;
    const LoginResult result = Greet(clientChallenge);
    // Refuse runs the whole login first, so only a client that logs in correctly hears 2006 about
    // the connection limit; any other client gets its login failure.
    if (result == LoginAccepted) {
        SendLoginReply(CodeMaxConnections, "E", MaxConnectionsText);
    } else {
        SendLoginFailure(result);
    }
}

LoginResult CClientHandler::ReadLogin(const std::uint8_t (&block)[16], std::string& clientChallenge) {
    clientChallenge.clear();
    std::string accumulator;
    char chunk[ReceiveChunk];
    const std::uint32_t start = TickCount();
    // TicksSince measures from this one start, so the window bounds the whole login, not each
    // read.
    const auto window = static_cast<std::uint32_t>(Timings().LoginWindow.count());

    while (IsConnected() && TicksSince(start) < window) {
        const CReceiveResult received = Receive(chunk, sizeof chunk);
        if (received.Bytes > 0) accumulator.append(chunk, static_cast<std::size_t>(received.Bytes));

        const std::size_t f = accumulator.find(ETX);
        if (f != std::string::npos) {
            // By the framing rule, what follows the ETX starts the next message.
            m_afterLogin = accumulator.substr(f + 1);
            // Only the text before the first ETX is checked; the ETX is not part of it, so a
            // password sits right at its end.
            return CheckLoginAnswer(std::string_view(accumulator).substr(0, f), block,
                                    m_services.Params->GetParams(), clientChallenge);
        }
        if (GoingOffline()) {
            SendLoginReply(CodeOffline, "E", OfflineText);
            return LoginOffline;
        }
        // A login answer is a few hundred bytes; a client that streams bytes
        // without ETX must not grow this buffer for the whole login window.
        if (accumulator.size() > MessageCapacity) return LoginIncomplete;
        // A negative read result pauses 1 ms so that an empty socket does not spin this loop.
        if (received.Bytes < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return LoginIncomplete;
}

// The message is cut at its first zero byte: "abc\0def" is handled as "abc". The buffer is cleared
// before handling so that the next byte starts a new message.
void CClientHandler::HandOn(std::string& message) {
    // Intake sees the text up to a zero byte, as a C string would end there.
    const std::string text(message.c_str());
    message.clear();
    HandleMessage(text);
    // The idle limit counts from the end of the last message handled, not from the last byte read.
    m_idleDeadline = SteadyMs() + Timings().IdleLimit.count();
}

void CClientHandler::MessageLoop() {
    std::string message;
    message.reserve(MessageCapacity);
    // feed keeps one message across reads: bytes between ETXs gather in message, and each ETX
    // hands on what has gathered, even when that is empty.
    const auto feed = [this, &message](const char* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            const char c = data[i];
            if (c == ETX) {
                HandOn(message);
            } else if (message.size() >= MessageCapacity) {
                HandOn(message);  // the byte at hand is lost
            } else {
                message.push_back(c);
            }
        }
    };

    m_idleDeadline = SteadyMs() + Timings().IdleLimit.count();
    if (!m_afterLogin.empty()) {
        // Bytes that arrived with the login answer are handled before any new read; m_afterLogin
        // is cleared because a moved-from string has no set value.
        const std::string early = std::move(m_afterLogin);
        m_afterLogin.clear();
        feed(early.data(), early.size());
    }

    char chunk[ReceiveChunk];
    // Steady-clock time of the last pass over pending requests.
    std::int64_t lastPass = SteadyMs();
    for (;;) {
        const CReceiveResult received = Receive(chunk, sizeof chunk);
        if (received.Bytes > 0) {
            feed(chunk, static_cast<std::size_t>(received.Bytes));
            // A client that never falls silent still gets its replies.
            if (received.Woken || SteadyMs() - lastPass >= Timings().ReadinessWait.count()) {
                // Woken means another thread changed one of this client's requests; without it, a
                // pass still runs at least every ReadinessWait while data keeps arriving.
                ProcessPending();
                RemoveFinished();
                lastPass = SteadyMs();
            }
        } else {
            // A read that brought nothing always leads to a pass over pending requests.
            if (received.Bytes < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ProcessPending();
            RemoveFinished();
            lastPass = SteadyMs();
        }
        // The idle deadline ends the loop only on a read that brought no bytes; outstanding
        // requests are waited for before leaving.
        if (!IsConnected() || (received.Bytes <= 0 && SteadyMs() >= m_idleDeadline)) {
            WaitForOutstanding();
            break;
        }
        if (GoingOffline()) {
            // What the host answered goes out first, then each request that
            // will not be sent gets its own 2003, then the closing message.
            ProcessPending();
            RemoveFinished();
            // IsConnected decides whether each withdrawn request gets its own 2003 reply or is
            // only logged.
            WithdrawUnsent(IsConnected());
            SendLoginReply(CodeOffline, "E", OfflineText);
            break;
        }
    }
    // Both exits reach this line: a connection that is still open gets 2004 last, which comes
    // after the 2003 when the server is going off line.
    if (IsConnected()) SendLoginReply(CodeDisconnecting, "E", DisconnectingText);
}

}  // namespace vornique
