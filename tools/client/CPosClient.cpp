/*
 * Implements the point-of-sale side of one gateway connection over a TCP socket. Connect opens the
 * socket. ReadGreeting takes the server's clear greeting with its challenge and public key. Login
 * answers that challenge and checks the server's answer to a challenge of its own. After that,
 * SendRequest encrypts each request with a fresh key, and ReadReply uses that key to open the
 * matching reply. Received bytes collect in m_pending and are cut into frames at ETX, and
 * ParseReplyDocument turns a frame's document into a CReplyDocument. Each failing step records a
 * ClientFailure and a text through Fail, which callers read after a false return.
 */
#include "client/CPosClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pugixml.hpp>

#include "platform/ControlChars.h"

namespace vornique::client {

namespace {

// Uses the steady clock, so deadlines built from it do not move when the wall clock is set.
std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Returns the text between the first `open` and the first `close` after it, or empty when either
// is missing. For example, "x<RS>ABC<US>y" gives "ABC".
std::string Between(const std::string& text, char open, char close) {
    const std::size_t a = text.find(open);
    if (a == std::string::npos) return {};
    const std::size_t b = text.find(close, a + 1);
    if (b == std::string::npos) return {};
    return text.substr(a + 1, b - a - 1);
}

// Flattens an element tree into one map keyed by element name, recursing into any child whose
// first child is itself an element. Nested values such as Amount's children therefore sit beside
// top-level ones. A later element with the same name overwrites an earlier one, and an element
// without text gives an empty value.
void CollectChildren(const pugi::xml_node& node, std::map<std::string, std::string>& out) {
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (child.first_child().type() == pugi::node_element) {
            CollectChildren(child, out);
        } else {
            out[child.name()] = child.child_value();
        }
    }
}

}  // namespace

// atoi drops leading zeros, so "002000" gives 2000. Text that does not start with digits,
// including an empty code, gives 0.
int CReplyDocument::ReturnCodeValue() const { return std::atoi(ReturnCode.c_str()); }

// A missing element and an empty one both come back as an empty string.
std::string CReplyDocument::Tran(const std::string& name) const {
    const auto it = TranResponse.find(name);
    return it == TranResponse.end() ? std::string() : it->second;
}

bool ParseReplyDocument(const std::string& xml, CReplyDocument& out) {
    // Resets the output first, so a failed parse leaves no fields from an earlier document.
    out = CReplyDocument{};
    pugi::xml_document doc;
    // No end-of-line normalisation: texts come back exactly as the server wrote them.
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_eol)) return false;
    // A missing RStream gives a null node, whose child is null too, so the single check on cmd
    // covers both cases.
    const pugi::xml_node root = doc.child("RStream");
    const pugi::xml_node cmd = root.child("CmdResponse");
    if (!cmd) return false;
    // Missing child elements give empty strings, not a failure; only a missing CmdResponse rejects
    // the document.
    out.ResponseOrigin = cmd.child_value("ResponseOrigin");
    out.ReturnCode = cmd.child_value("QTMXReturnCode");
    out.CmdStatus = cmd.child_value("CmdStatus");
    out.TextResponse = cmd.child_value("TextResponse");
    out.UserTraceData = cmd.child_value("UserTraceData");
    if (const pugi::xml_node tran = root.child("TranResponse")) {
        out.HasTranResponse = true;
        CollectChildren(tran, out.TranResponse);
    }
    if (const pugi::xml_node version = root.child("ServerVersion")) {
        out.HasServerVersion = true;
        CollectChildren(version, out.ServerVersion);
    }
    return true;
}

// Joins key=value items with FS and adds no separator before the first one. For example,
// {{"A","1"},{"B","2"}} gives "A=1<FS>B=2". Empty values still produce "key=".
std::string BuildBody(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string body;
    for (const auto& [key, value] : items) {
        if (!body.empty()) body += FS;
        body += key;
        body += '=';
        body += value;
    }
    return body;
}

CPosClient::CPosClient() = default;

CPosClient::~CPosClient() { Close(); }

// Records why the operation failed and returns false, so each caller can end with `return
// Fail(...)`.
bool CPosClient::Fail(ClientFailure failure, std::string text) {
    m_failure = failure;
    m_failureText = std::move(text);
    return false;
}

// Clears m_pending as well, so bytes left over from an old connection are never read as frames of
// the next one.
void CPosClient::Close() {
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
    }
    m_fd = -1;
    m_pending.clear();
}

// Drops any earlier connection and failure state first, so Failure() describes only this attempt.
bool CPosClient::Connect(const std::string& host, int port, Ms timeout) {
    Close();
    m_failure = ClientFailure::None;
    m_failureText.clear();
    const std::string where = host + ":" + std::to_string(port);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A literal IPv4 address is used as given. Any other host is resolved for IPv4 only, and the
    // first result's address is copied over `address`.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (resolved != 0 || found == nullptr) {
            return Fail(ClientFailure::ConnectFailed,
                        "cannot find the server " + host + ": " + ::gai_strerror(resolved));
        }
        std::memcpy(&address, found->ai_addr, sizeof address);
        ::freeaddrinfo(found);
    }

    // The socket starts non-blocking, so connect can return EINPROGRESS and the wait can be
    // bounded by `timeout` through poll.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(ClientFailure::ConnectFailed, std::string("cannot open a socket: ") + std::strerror(errno));
    m_fd = fd;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
        } else {
            // The socket becomes writable when the connect finishes, whether it worked or not. A
            // poll result of 0 means the timeout ran out first.
            pollfd p{fd, POLLOUT, 0};
            const int polled = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (polled == 0) {
                Close();
                return Fail(ClientFailure::Timeout, "no answer from the server at " + where + " (connection timed out)");
            }
            // SO_ERROR holds the outcome of the asynchronous connect: 0 on success, otherwise the
            // errno it failed with.
            socklen_t length = sizeof error;
            if (polled < 0) {
                error = errno;
            } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
    }
    if (error != 0) {
        Close();
        // A refusal gets its own failure kind so callers can tell "nothing listening" apart from
        // other network errors.
        if (error == ECONNREFUSED) {
            return Fail(ClientFailure::ConnectRefused,
                        "connection refused by " + where + " (is the gateway running and listening on that port?)");
        }
        return Fail(ClientFailure::ConnectFailed, "cannot connect to " + where + ": " + std::strerror(error));
    }
    // Requests go out whole in one send; Nagle would only hold the next one back.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Back to blocking mode for SendRaw's sends. ReadFrame still bounds its own waits with poll.
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

// Loops until every byte is sent, because send may take only part of the buffer; EINTR retries.
// MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE.
bool CPosClient::SendRaw(const std::string& bytes) {
    if (m_fd < 0) return Fail(ClientFailure::Closed, "not connected");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto sent = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return Fail(ClientFailure::Closed, std::string("the connection broke while sending: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool CPosClient::SendMessage(const std::string& text) { return SendRaw(text + ETX); }

// Fails when BuildRequest cannot make a key, for example when the greeting carried no public key.
// On success `key` holds the key needed to decrypt this request's reply.
bool CPosClient::SendRequest(const std::string& trace, const std::string& body, CRequestKey& key) {
    std::string envelope;
    if (!m_crypto.BuildRequest(trace, body, key, envelope)) {
        return Fail(ClientFailure::Crypto, "cannot encrypt the request (no server key from the greeting?)");
    }
    return SendMessage(envelope);
}

// The cancel envelope has mode 'A' and empty ciphertext and key block, so it is the trace, FS,
// 'A', STX, DC1, DC2 and then ETX.
bool CPosClient::SendCancel(const std::string& trace) {
    return SendMessage(CClientCrypto::BuildEnvelope(trace, 'A', "", ""));
}

// Takes the next ETX-terminated frame from m_pending and reads more only when no complete frame is
// buffered. Any bytes after that frame stay buffered for the next call. One deadline covers the
// whole call, however many reads it takes.
bool CPosClient::ReadFrame(CFrame& frame, Ms timeout) {
    if (m_fd < 0) return Fail(ClientFailure::Closed, "not connected");
    const std::int64_t deadline = NowMs() + timeout.count();
    for (;;) {
        const std::size_t etx = m_pending.find(ETX);
        if (etx != std::string::npos) {
            const std::string text = m_pending.substr(0, etx);
            m_pending.erase(0, etx + 1);
            // A frame must be FS, a mode character, "00", STX, then the body. For example, "<FS>2
            // 00<STX>ABCD" gives Mode '2' and Body "ABCD". A malformed frame has already been
            // erased, so the next call starts after it.
            if (text.size() < 5 || text[0] != FS || text.compare(2, 2, "00") != 0 || text[4] != STX) {
                return Fail(ClientFailure::BadFrame, "the server sent a message that is not a reply frame");
            }
            frame.Mode = text[1];
            frame.Body = text.substr(5);
            return true;
        }
        // The remaining time is recomputed on each pass, so interrupted polls and reads do not
        // extend the total wait.
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) return Fail(ClientFailure::Timeout, "no reply from the server within the time-out");
        pollfd p{m_fd, POLLIN, 0};
        const int polled = ::poll(&p, 1, static_cast<int>(left));
        if (polled < 0 && errno != EINTR) {
            return Fail(ClientFailure::Closed, std::string("the connection broke: ") + std::strerror(errno));
        }
        // An interrupted poll (-1 with EINTR) or an empty one goes back to the top, where the
        // deadline check ends the wait.
        if (polled <= 0) continue;
        char chunk[4096];
        const auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n == 0) return Fail(ClientFailure::Closed, "the server closed the connection");
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Fail(ClientFailure::Closed, std::string("the connection broke: ") + std::strerror(errno));
        }
        m_pending.append(chunk, static_cast<std::size_t>(n));
    }
}

// Clear frames pass through without a key. An encrypted frame needs the request's key and fails
// when `key` is null.
bool CPosClient::OpenFrame(const CFrame& frame, const CRequestKey* key, std::string& document) const {
    if (!frame.IsEncrypted()) {
        document = frame.Body;
        return true;
    }
    return key != nullptr && m_crypto.DecryptReply(*key, frame.Body, document);
}

// Maps each stage to its own failure kind: a frame error keeps ReadFrame's kind, a decryption
// failure is Crypto, and a non-RStream document is BadFrame.
bool CPosClient::ReadReply(const CRequestKey* key, std::string& document, CReplyDocument& reply, Ms timeout) {
    CFrame frame;
    if (!ReadFrame(frame, timeout)) return false;
    if (!OpenFrame(frame, key, document)) {
        return Fail(ClientFailure::Crypto, "cannot decrypt the reply with the request's key");
    }
    if (!ParseReplyDocument(document, reply)) {
        return Fail(ClientFailure::BadFrame, "the reply is not an RStream document");
    }
    return true;
}

bool CPosClient::ReadGreeting(CGreeting& greeting, Ms timeout) {
    std::string document;
    // The greeting is read with no key, so it must come as a clear frame.
    if (!ReadReply(nullptr, document, greeting.Document, timeout)) return false;
    const std::string& text = greeting.Document.TextResponse;
    if (greeting.Document.ReturnCodeValue() != 0) {
        // Offline or refused before the login: the text says why.
        return Fail(ClientFailure::LoginRefused, text);
    }
    // PublicKeyField keeps the DC1 and DC2 delimiters, and SetServerPublicKey strips them. Without
    // both delimiters the field stays empty and no server key is set, which makes later requests
    // fail in BuildRequest.
    const std::size_t dc1 = text.find(DC1);
    const std::size_t dc2 = dc1 == std::string::npos ? std::string::npos : text.find(DC2, dc1 + 1);
    greeting.PublicKeyField = dc2 == std::string::npos ? std::string() : text.substr(dc1, dc2 - dc1 + 1);
    greeting.ChallengeHex = Between(text, RS, US);
    // The challenge must be exactly 32 hex characters, which is a 16-byte block.
    if (greeting.ChallengeHex.size() != 32) return Fail(ClientFailure::BadFrame, "the greeting holds no challenge");
    if (!greeting.PublicKeyField.empty() && !m_crypto.SetServerPublicKey(greeting.PublicKeyField)) {
        return Fail(ClientFailure::Crypto, "the greeting's public key cannot be read");
    }
    return true;
}

bool CPosClient::Login(const CGreeting& greeting, const std::string& password, CReplyDocument& reply, Ms timeout) {
    std::string answer;
    std::string own;
    // Our own challenge is made and remembered here, so the CheckChallengeAnswer call below can
    // verify the server's reply to it.
    if (!m_crypto.AnswerChallenge(greeting.ChallengeHex, answer) || !m_crypto.MakeChallenge(own)) {
        return Fail(ClientFailure::Crypto, "cannot compute the login answer");
    }
    std::string text;
    // The login message is RS, our answer, US, DC1, our challenge, DC2, then the password, and
    // SendMessage appends ETX.
    text += RS;
    text += answer;
    text += US;
    text += DC1;
    text += own;
    text += DC2;
    text += password;
    if (!SendMessage(text)) return false;
    std::string document;
    if (!ReadReply(nullptr, document, reply, timeout)) return false;
    // Any return code other than 2000 counts as a refused login, and the server's text becomes the
    // failure text.
    if (reply.ReturnCodeValue() != 2000) return Fail(ClientFailure::LoginRefused, reply.TextResponse);
    // The server's answer to our challenge is read between RS and US in the login reply's text.
    if (!m_crypto.CheckChallengeAnswer(Between(reply.TextResponse, RS, US))) {
        return Fail(ClientFailure::LoginRefused, "the server did not answer our challenge correctly");
    }
    return true;
}

bool CPosClient::Open(const std::string& host, int port, const std::string& password, Ms timeout,
                      CReplyDocument* loginReply) {
    CGreeting greeting;
    CReplyDocument reply;
    // The steps short-circuit, so Failure() names the first one that failed.
    const bool ok = Connect(host, port, timeout) && ReadGreeting(greeting, timeout) &&
                    Login(greeting, password, reply, timeout);
    // The reply is copied even on failure, so it stays empty when the login reply was never read.
    if (loginReply != nullptr) *loginReply = reply;
    return ok;
}

}  // namespace vornique::client
