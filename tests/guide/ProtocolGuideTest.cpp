// docs/protocol.md read back: its worked session is replayed against a
// listener byte for byte, and its tables of return codes and transaction
// kinds are compared with the code's tables. A guide that drifts from the
// gateway fails here.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientTestEnv.h"
#include "client/ClientCrypto.h"
#include "crypto/ChallengePassPhrase.h"
#include "crypto/Hex.h"
#include "transaction/CCmdResponse.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"
#include "transaction/TransactionKinds.h"

namespace vornique {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole guide file named by the build-defined VORNIQUE_GUIDE. A file that cannot be
// opened gives an empty string, and then the table tests find no rows.
std::string ReadGuide() {
    std::ifstream in(VORNIQUE_GUIDE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on '\n' with getline, so a final newline adds no empty last line. For "a\n" this gives
// {"a"}, where Pieces gives {"a", ""}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every piece between line breaks, a trailing empty one included.
std::vector<std::string> Pieces(const std::string& text) {
    // Starts with one empty piece, so empty text gives {""} and each '\n' opens a new piece. For
    // "a\nb\n" the result is {"a", "b", ""}.
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == '\n') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

// The fenced blocks whose info string is "<kind> <name>", by name.
std::map<std::string, std::string> Blocks(const std::string& guide, const std::string& kind) {
    std::map<std::string, std::string> blocks;
    const std::vector<std::string> lines = Lines(guide);
    // An opener is a line that starts with the fence, the kind and a space, and the rest of that
    // line is the name. For example, "```wire login" gives the name "login".
    const std::string open = "```" + kind + " ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(open, 0) != 0) continue;
        const std::string name = lines[i].substr(open.size());
        std::string body;
        std::size_t j = i + 1;
        // Body lines are joined with '\n' and get no leading or trailing newline. A fence that is
        // never closed takes everything up to the end of the guide.
        for (; j < lines.size() && lines[j] != "```"; ++j) body += (j == i + 1 ? "" : "\n") + lines[j];
        // If a name repeats, the later block's body wins.
        blocks[name] = body;
        // Jumping to the closing fence means a body line that looks like an opener never starts a
        // block of its own.
        i = j;
    }
    return blocks;
}

// Both FromNotation and ToNotation search this one table. A name the guide writes must be listed
// here to turn back into its byte.
const std::pair<char, const char*> ControlNames[] = {{'\x1C', "<FS>"},  {'\x02', "<STX>"}, {'\x03', "<ETX>"},
                                                     {'\x11', "<DC1>"}, {'\x12', "<DC2>"}, {'\x1E', "<RS>"},
                                                     {'\x1F', "<US>"}};

// The guide's notation: control characters by name, a line break for CR LF,
// a trailing "\" joins a wrapped line to the next.
std::string FromNotation(const std::string& text) {
    // Pieces keeps a trailing empty piece, so a block whose last line is blank ends in CR LF once
    // joined. For example, "A\n" becomes {"A", ""} and then "A\r\n".
    const std::vector<std::string> lines = Pieces(text);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // A wrapped line loses its backslash and joins the next line with no CR LF. Only an
        // unwrapped line that is not the last one gets CR LF.
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
        } else {
            joined += line;
            if (i + 1 < lines.size()) joined += "\r\n";
        }
    }
    std::string bytes;
    // Scans left to right and replaces the first ControlNames entry that matches at the current
    // position. Any other character, a lone '<' included, is copied as it is, so "<FS>000<STX>"
    // gives 0x1C, "000", 0x02.
    for (std::size_t at = 0; at < joined.size();) {
        bool named = false;
        for (const auto& [byte, name] : ControlNames) {
            if (joined.compare(at, std::strlen(name), name) == 0) {
                bytes += byte;
                at += std::strlen(name);
                named = true;
                break;
            }
        }
        if (!named) bytes += joined[at++];
    }
    return bytes;
}

std::string ToNotation(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // CR LF is matched as a pair before any name is looked up, so it turns into one line break
        // of the notation.
        if (bytes.compare(i, 2, "\r\n") == 0) {
            text += '\n';
            ++i;
            continue;
        }
        bool named = false;
        for (const auto& [byte, name] : ControlNames) {
            if (bytes[i] == byte) {
                text += name;
                named = true;
            }
        }
        if (!named) text += bytes[i];
    }
    // Lines longer than 76 characters are cut into 76-character chunks, and each chunk but the
    // last ends in "\" so that FromNotation joins them again. A 200-character line becomes 76, 76
    // and 48.
    constexpr std::size_t Width = 76;
    std::string wrapped;
    // The extra "\n" lets Lines keep a trailing empty line as a line of its own. An empty line
    // yields no chunk in the inner loop, so it is written as a bare line break below.
    for (const std::string& line : Lines(text + "\n")) {
        for (std::size_t at = 0; at < line.size(); at += Width) {
            wrapped += line.substr(at, Width);
            wrapped += at + Width < line.size() ? "\\\n" : "\n";
        }
        if (line.empty()) wrapped += "\n";
    }
    // Drops the last line break, which FromNotation would otherwise read back as one more CR LF.
    // For example, bytes "abc\r\n" give "abc\n", which reads back as "abc\r\n".
    if (!wrapped.empty()) wrapped.pop_back();
    return wrapped;
}

// Reads "name = value" lines from the worked-session-values text block and skips lines without " =
// ". The name loses its trailing spaces, so columns may be aligned. The value is everything after
// the first " = ", kept exactly. A missing block gives an empty map.
std::map<std::string, std::string> Values(const std::string& guide) {
    std::map<std::string, std::string> values;
    for (const std::string& line : Lines(Blocks(guide, "text")["worked-session-values"])) {
        const std::size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        values[name] = line.substr(eq + 3);
    }
    return values;
}

// The rows of the table that follows "<!-- marker -->", header excluded; a
// cell keeps what stands inside its backticks exactly.
std::vector<std::vector<std::string>> Table(const std::string& guide, const std::string& marker) {
    std::vector<std::vector<std::string>> rows;
    const std::vector<std::string> lines = Lines(guide);
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != "<!-- " + marker + " -->") ++i;
    // Adding three passes the marker, the header row and the separator row. Rows then run until
    // the first line that is empty or does not start with '|'. If the marker is missing, i is
    // already at the end, so no rows come back.
    for (i += 3; i < lines.size() && !lines[i].empty() && lines[i][0] == '|'; ++i) {
        std::vector<std::string> cells;
        // Dropping the leading '|' lets getline split cells at each later '|'. A trailing '|' adds
        // no empty cell, because getline reads nothing past the end. For example, "| x | y |"
        // gives " x " and " y ".
        std::stringstream in(lines[i].substr(1));
        for (std::string cell; std::getline(in, cell, '|');) {
            // Only spaces are trimmed, so backticks stay: " `000000` " gives "`000000`". A cell of
            // spaces only becomes empty.
            const std::size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
            cell = first == std::string::npos ? "" : cell.substr(first, last - first + 1);
            cells.push_back(cell);
        }
        rows.push_back(cells);
    }
    return rows;
}

// Zero-pads to six digits, the way the guide's first column writes codes; 42 gives "000042".
std::string Code6(std::int32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", static_cast<int>(code));
    return text;
}

// Every gateway code must appear in the guide exactly once, with its ErrorText in backticks. Each
// match is erased, so any rows left over are codes the gateway lacks.
TEST(ProtocolGuide, ReturnCodeTableIsTheGateways) {
    const auto rows = Table(ReadGuide(), "return-codes");
    ASSERT_FALSE(rows.empty());
    std::map<std::string, std::string> guide;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 2u);
        EXPECT_TRUE(guide.emplace(row[0], row[1]).second) << "twice: " << row[0];
    }
    for (const ReturnCodeRow& row : ReturnCodeRows()) {
        SCOPED_TRACE(row.Code);
        const auto it = guide.find(Code6(row.Code));
        ASSERT_NE(it, guide.end()) << "missing from the guide";
        if (row.Code == ReturnCodes::SendFailed) continue;  // the host library's text at run time
        std::int32_t code = row.Code;
        EXPECT_EQ(it->second, "`" + ErrorText(code, "") + "`");
        guide.erase(it);
    }
    // SendFailed skipped the erase above, so it is removed here before the check that nothing is
    // left.
    guide.erase(Code6(ReturnCodes::SendFailed));
    EXPECT_TRUE(guide.empty()) << "the guide has codes the gateway has not, e.g. " << guide.begin()->first;
}

// Each kind that clients can ask for needs a row keyed by its word in backticks. The row must
// agree on stream, processing code, amount rule and auth-code column, with an en dash marking an
// empty cell. The final size check catches rows for kinds that are not asked for.
TEST(ProtocolGuide, TransactionKindTableIsTheGateways) {
    const auto rows = Table(ReadGuide(), "transaction-kinds");
    std::map<std::string, std::vector<std::string>> guide;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 5u);
        guide[row[0]] = row;
    }
    std::size_t asked = 0;
    for (const CTranKind& kind : TranKinds) {
        if (!kind.IsAskedForByClients()) continue;
        ++asked;
        SCOPED_TRACE(std::string(kind.Word));
        const auto it = guide.find("`" + std::string(kind.Word) + "`");
        ASSERT_NE(it, guide.end()) << "missing from the guide";
        const std::vector<std::string>& row = it->second;
        EXPECT_EQ(row[1], kind.Stream == ETranStream::Admin ? "Admin" : "Transaction");
        EXPECT_EQ(row[2], kind.ProcessingCode.empty() ? "–" : std::string(kind.ProcessingCode));
        // Any amount rule other than AboveZero and Optional is written as the en dash.
        const char* amount = kind.Amount == EAmountRule::AboveZero ? "above zero"
                             : kind.Amount == EAmountRule::Optional ? "optional"
                                                                    : "–";
        EXPECT_EQ(row[3], amount);
        EXPECT_EQ(row[4], kind.RequiresAuthCode ? "required" : "–");
    }
    EXPECT_EQ(guide.size(), asked);
}

TEST(ProtocolGuide, NotationRoundTrips) {
    // The 200 'F' characters exceed the 76-character width, so wrapping and rejoining get
    // exercised. The tab and "<?xml?>" test plain text and a '<' that starts no name.
    const std::string bytes = std::string("\x1C" "000\x02<?xml?>\r\n\t<A>") + std::string(200, 'F') + "\r\n\x03";
    EXPECT_EQ(FromNotation(ToNotation(bytes)), bytes);
}

// A raw lane: exact bytes out, whole frames in.
class CRawLane {
public:
    // Opens a TCP socket to loopback on the given port. m_connected is true only if both socket()
    // and connect() succeed.
    explicit CRawLane(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CRawLane() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CRawLane(const CRawLane&) = delete;
    CRawLane& operator=(const CRawLane&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. A short write counts as failure,
        // because the remainder is not retried.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One frame up to and including ETX; empty after 20 s or a closed connection.
    std::string Frame() {
        const auto end = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            // Bytes after the ETX stay in m_buffer, so two frames that arrive in one recv are
            // returned one per call, in order.
            if (const std::size_t etx = m_buffer.find('\x03'); etx != std::string::npos) {
                std::string frame = m_buffer.substr(0, etx + 1);
                m_buffer.erase(0, etx + 1);
                return frame;
            }
            // The deadline is fixed on entry, so each poll waits only for the time left. A poll
            // that times out or fails loops back, and the check below then ends the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            // A closed peer (0) or an error returns an empty frame, the same as a timeout.
            if (got <= 0) return {};
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    // Holds -1 if socket() failed. The destructor closes the descriptor only when it is valid.
    int m_fd;
    bool m_connected = false;
    std::string m_buffer;
};

class WorkedSession : public test::ListenerTest {
protected:
    // The guide is parsed first, so a missing pass phrase fails before any listener work. Next the
    // crypto service is stopped, its key container is replaced by the guide's key pair and the
    // service is restarted. It is then given the guide's gateway random before the listener
    // starts, so the gateway's replies can equal the guide's bytes.
    void SetUp() override {
        guide = ReadGuide();
        values = Values(guide);
        wire = Blocks(guide, "wire");
        ASSERT_FALSE(values["pass phrase"].empty());
        phrase = std::make_unique<CDemonstrationPassPhrase>(values["pass phrase"]);
        ListenerTest::SetUp();
        CCryptoService& service = CCryptoService::Instance();
        service.Stop();
        // The demonstration key pair as the gateway's container.
        const fs::path container = fs::path(CCryptoService::DefaultKeyStoreDirectory) /
                                   (std::string(CCryptoService::KeyContainerName) + ".pem");
        fs::copy_file(fs::path(VORNIQUE_SOURCE_DIR) / values["key pair"], container,
                      fs::copy_options::overwrite_existing);
        ::chmod(container.c_str(), 0600);
        ASSERT_TRUE(service.Start());
        std::vector<std::uint8_t> random;
        ASSERT_TRUE(HexDecode(values["gateway random"], random));
        service.SetFixedRandom(random);
        SetParams("Y", values["password"]);
        StartListener();
    }

    void TearDown() override {
        // An empty vector clears the fixed random before the base class tears down.
        CCryptoService::Instance().SetFixedRandom({});
        ListenerTest::TearDown();
        phrase.reset();
    }

    // The block of the guide, in bytes; fails the test when it is missing.
    std::string Wire(const std::string& name) {
        const auto it = wire.find(name);
        EXPECT_NE(it, wire.end()) << "no ```wire " << name << "``` block";
        // A missing block gives empty bytes after the failure is recorded, so the caller's
        // comparison fails too instead of reading an invalid iterator.
        return it == wire.end() ? std::string() : FromNotation(it->second);
    }

    void ExpectBlock(const std::string& name, const std::string& actual) {
        // On a mismatch, the failure message prints the actual bytes in the guide's notation, in
        // the form the block should take.
        EXPECT_EQ(actual, Wire(name)) << "```wire " << name << "``` should read:\n" << ToNotation(actual);
    }

    std::string guide;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> wire;
    std::unique_ptr<CDemonstrationPassPhrase> phrase;
};

TEST_F(WorkedSession, IsWhatTheGatewaySendsByteForByte) {
    CRawLane lane(port);
    ASSERT_TRUE(lane.Connected());
    // The greeting must arrive before anything is sent.
    ExpectBlock("greeting", lane.Frame());

    ASSERT_TRUE(lane.Send(Wire("login")));
    ExpectBlock("login-reply", lane.Frame());

    // The request in the guide is the body encrypted with the stated key.
    const std::string request = Wire("sale-request");
    // The cipher text lies between STX and DC1 in the request.
    const std::size_t stx = request.find('\x02'), dc1 = request.find('\x11');
    ASSERT_NE(dc1, std::string::npos);
    client::CRequestKey key;
    ASSERT_TRUE(HexDecode(values["request key"], key.Key));
    client::CClientCrypto crypto;
    std::string cipher;
    ASSERT_TRUE(crypto.EncryptBody(key, Wire("sale-body"), cipher));
    // Encrypting the guide's sale-body with the guide's request key must reproduce that segment
    // exactly, so the shown body and request cannot disagree.
    EXPECT_EQ(request.substr(stx + 1, dc1 - stx - 1), cipher);

    ASSERT_TRUE(lane.Send(request));
    ExpectBlock("sale-ack", lane.Frame());

    // The gateway decrypted the body the guide shows; the host's answer
    // settles it, and the lane's own connection delivers the reply.
    const std::string trace = request.substr(0, request.find('\x1C'));
    CRequest entry;
    ASSERT_TRUE(test::WaitUntil([&] { return FindByTrace(trace, entry); }));
    // The gateway's own crypto service opens the guide's request (taken off
    // its ETX, as intake takes it) to the guide's body, and the queued entry
    // is what that body asks for.
    ASSERT_EQ(request.back(), '\x03');
    const COpenedMessage opened = OpenMessage(request.substr(0, request.size() - 1), CCryptoService::Instance());
    EXPECT_EQ(opened.PlainBody, Wire("sale-body"));
    const CRequest fromBody = CRequest::FromMessage(opened);
    EXPECT_EQ(entry.Envelope.KeyBlock, opened.Envelope.KeyBlock);
    EXPECT_EQ(entry.Envelope.UserTraceData, trace);
    EXPECT_EQ(entry.Fields.TranCodeId, fromBody.Fields.TranCodeId);
    EXPECT_EQ(entry.Fields.MerchantID, fromBody.Fields.MerchantID);
    EXPECT_EQ(entry.Fields.InvoiceNo, fromBody.Fields.InvoiceNo);
    EXPECT_EQ(entry.Fields.AccountData, fromBody.Fields.AccountData);
    EXPECT_EQ(entry.Fields.AuthorizeAmount, fromBody.Fields.AuthorizeAmount);
    // The guide's host answer is written into the queued entry, its state follows Approved, and
    // the entry is stored back under its sequence number.
    entry.Answer = ParseHostAnswer(Wire("host-answer"));
    entry.State = entry.Answer.Approved ? AnsweredApproved : AnsweredDeclined;
    ASSERT_TRUE(CPendingRequestTable::Instance().Update(entry.SequenceNo, entry));
    const std::string reply = lane.Frame();
    ExpectBlock("sale-reply", reply);

    // The reply starts with five header bytes and ends with ETX. Both are cut off before
    // decrypting, and the size check keeps the substring length from going negative.
    ASSERT_GE(reply.size(), 6u);
    std::string document;
    ASSERT_TRUE(crypto.DecryptReply(key, reply.substr(5, reply.size() - 6), document));
    ExpectBlock("sale-reply-document", document);
}

}  // namespace
}  // namespace vornique
