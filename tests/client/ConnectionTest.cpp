/*
 * Drives the client listener and its connections over loopback, plus the pure helpers they use:
 * client naming, the allow list, liveness checks and log masking. Listener tests inherit
 * ListenerTest, which starts the crypto service, sets merchant parameters and restores the global
 * Timings afterwards, so a test may shorten Timings before StartListener. Requests and replies go
 * through CPosClient, and queued entries are seen through CPendingRequestTable. Liveness tests
 * skip the listener: ConnectPair builds a raw loopback pair and CBareConnection exposes the
 * protected checks of CTcpConnection on the server end. The masking cases are table-driven through
 * MaskRequestText.
 */
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ClientTestEnv.h"
#include "client/CClientHandler.h"
#include "client/NetAddress.h"
#include "client/CTcpConnection.h"
#include "platform/ControlChars.h"

namespace vornique::test {
namespace {

using client::CPosClient;
using client::CReplyDocument;
using client::CRequestKey;

// Adds nothing to ListenerTest and only gives these tests their own suite name.
class ConnectionTest : public ListenerTest {};

TEST_F(ConnectionTest, IdleClientIsDisconnected) {
    // Both are shortened before StartListener, so the idle cut comes within the test's wait.
    Timings().IdleLimit = 200ms;
    Timings().ReadinessWait = 20ms;
    StartListener();
    auto pos = LoggedIn();
    // No request is sent, so the first document after login must be the disconnect notice.
    const CReplyDocument reply = NextReply(*pos);
    EXPECT_EQ(reply.ReturnCodeValue(), CodeDisconnecting);
    EXPECT_EQ(reply.TextResponse, DisconnectingText);
    client::CFrame frame;
    // The notice is followed by the server closing its end, so the read fails with Closed rather
    // than timing out.
    EXPECT_FALSE(pos->ReadFrame(frame, 20s));
    EXPECT_EQ(pos->Failure(), client::ClientFailure::Closed);
}

TEST_F(ConnectionTest, GoingOfflineTellsLoggedInClients) {
    StartListener();
    auto pos = LoggedIn();
    // Waits until the listener has counted the lane, so that going off line has a logged-in client
    // to tell.
    ASSERT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 1; }));
    listener->SetGoingOffline();
    // Two documents arrive in order: the offline notice, then the disconnect notice.
    const CReplyDocument reply = NextReply(*pos);
    EXPECT_EQ(reply.ReturnCodeValue(), CodeOffline);
    EXPECT_EQ(reply.TextResponse, OfflineText);
    EXPECT_EQ(NextReply(*pos).ReturnCodeValue(), CodeDisconnecting);
    EXPECT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 0; }));
}

// Going off line, a lane is told of each request that will not be sent,
// with that request's own trace, before the closing message; the entries
// leave the table with the lane (the host never sees them).
TEST_F(ConnectionTest, QueuedEntriesOfAClientLeftForOfflineGetTheirOwnReplyAndLeave) {
    StartListener();
    auto pos = LoggedIn();
    CRequestKey key1, key2;
    ASSERT_TRUE(pos->SendRequest("O-1", SaleBody(), key1));
    // Each acknowledgement is read before the next send, so both entries are queued when the
    // listener goes off line.
    NextReply(*pos, &key1);
    ASSERT_TRUE(pos->SendRequest("O-2", SaleBody(), key2));
    NextReply(*pos, &key2);
    listener->SetGoingOffline();
    // Withdrawals arrive in the order the requests were sent, O-1 then O-2, each carrying its own
    // trace.
    for (const char* trace : {"O-1", "O-2"}) {
        const CReplyDocument withdrawn = NextReply(*pos);
        EXPECT_EQ(withdrawn.ReturnCodeValue(), CodeOffline);
        EXPECT_EQ(withdrawn.TextResponse, OfflineText);
        EXPECT_EQ(withdrawn.UserTraceData, trace);
    }
    // The closing offline message has an empty trace, which sets it apart from the withdrawals
    // before it.
    const CReplyDocument closing = NextReply(*pos);
    EXPECT_EQ(closing.ReturnCodeValue(), CodeOffline);
    EXPECT_EQ(closing.UserTraceData, "");
    EXPECT_EQ(NextReply(*pos).ReturnCodeValue(), CodeDisconnecting);
    ASSERT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 0; }));
    EXPECT_EQ(CPendingRequestTable::Instance().Count(), 0);
    const std::string log = ReadLog();
    // Only the masked prefix is matched, so the line is checked without pinning which of the two
    // withdrawals it names.
    EXPECT_NE(log.find("withdrawn: server going off line (Acct XXXXXXXXXXXX"), std::string::npos) << log;
}

TEST_F(ConnectionTest, StopAcceptThreadEndsTheBlockedAcceptAtOnce) {
    // A long bound: the test passes only if the stop ends the blocked accept itself instead of
    // waiting the bound out.
    Timings().AcceptStopWait = 60s;
    StartListener();
    EXPECT_EQ(listener->StopAcceptThread(), AcceptStop::Ended);
    // A second stop on a stopped accept thread also reports Ended.
    EXPECT_EQ(listener->StopAcceptThread(), AcceptStop::Ended);
    // No more connections are taken: a new client is never greeted.
    CPosClient late;
    // The connect may still succeed at the TCP level, so the check is that no greeting frame
    // arrives within 300 ms.
    if (late.Connect("127.0.0.1", port, 5s)) {
        client::CFrame frame;
        EXPECT_FALSE(late.ReadFrame(frame, 300ms));
    }
    // The accept thread can be started again; a second start while it runs reports NotStarted.
    EXPECT_EQ(listener->StartAcceptThread(), AcceptStart::Started);
    EXPECT_EQ(listener->StartAcceptThread(), AcceptStart::NotStarted);
}

TEST_F(ConnectionTest, ListenReportsABusyPort) {
    StartListener();
    CClientListener second;
    second.SetPort(port);
    // 3, the code the start-up failure line logs for a port in use.
    EXPECT_EQ(second.Start(), CClientListener::StartResult::BindFailed);
    EXPECT_EQ(static_cast<int>(CClientListener::StartResult::BindFailed), 3);
    // A listener whose start failed reports port -1.
    EXPECT_EQ(second.GetPort(), -1);
}

TEST_F(ConnectionTest, MaxConnectionsAcceptsOnlyItsRange) {
    CClientListener l;
    // 200 is the default; 0 and 32001 are out of range, return -1 and leave the value unchanged.
    EXPECT_EQ(l.GetMaxConnections(), 200);
    EXPECT_EQ(l.SetMaxConnections(0), -1);
    EXPECT_EQ(l.SetMaxConnections(32001), -1);
    EXPECT_EQ(l.GetMaxConnections(), 200);
    // Both ends of the range, 32000 and 1, are taken and returned as set.
    EXPECT_EQ(l.SetMaxConnections(32000), 32000);
    EXPECT_EQ(l.SetMaxConnections(1), 1);
}

TEST_F(ConnectionTest, LongRunWithoutEndOfTextIsHandedOnInPieces) {
    StartListener();
    auto pos = LoggedIn();
    // 32767 A, one B that falls into the full buffer and is lost, then 7232 C.
    std::string data(MessageCapacity, 'A');
    data += 'B';
    // 32767 A plus one B makes 32768 characters, so 40000 - 32768 = 7232 C fill the rest.
    data += std::string(40000 - data.size(), 'C');
    ASSERT_EQ(data.size(), 40000u);
    // One ETX ends the whole 40000-character run; the intake must hand it on as two messages.
    ASSERT_TRUE(pos->SendRaw(data + ETX));
    // Without FS a message is refused and echoed whole as the trace text.
    const CReplyDocument first = NextReply(*pos);
    EXPECT_EQ(first.ReturnCode, "004010");
    EXPECT_EQ(first.UserTraceData, std::string(MessageCapacity, 'A'));
    const CReplyDocument second = NextReply(*pos);
    // The second piece is the 7232 C, also refused and echoed as its trace.
    EXPECT_EQ(second.UserTraceData, std::string(7232, 'C'));
}

TEST_F(ConnectionTest, ZeroByteEndsTheTextIntakeSees) {
    StartListener();
    auto pos = LoggedIn();
    // The length 5 keeps the NUL inside the string; the intake sees only "ab", drops "cd" and
    // still reads the following "next" as its own message.
    ASSERT_TRUE(pos->SendRaw(std::string("ab\0cd", 5) + ETX + "next" + ETX));
    EXPECT_EQ(NextReply(*pos).UserTraceData, "ab");
    EXPECT_EQ(NextReply(*pos).UserTraceData, "next");
}

TEST_F(ConnectionTest, ManyClientsConnectAndLeaveAtOnce) {
    StartListener();
    constexpr int Clients = 24;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i) {
        // Each thread opens its own connection and sends ServerVersion with its own trace M-i.
        threads.emplace_back([&, i] {
            CPosClient pos;
            if (!pos.Open("127.0.0.1", port, "", 20s)) {
                ADD_FAILURE() << pos.FailureText();
                return;
            }
            CRequestKey key;
            const std::string trace = "M-" + std::to_string(i);
            if (!pos.SendRequest(trace, ServerVersionBody(), key)) return;
            std::string document;
            CReplyDocument reply;
            // Only a reply that carries the thread's own trace counts, so crossed replies fail the
            // total of 24.
            if (pos.ReadReply(&key, document, reply, 20s) && reply.UserTraceData == trace) ++answered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), Clients);
    // Each CPosClient closes as its thread ends, so the count must fall back to zero.
    EXPECT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 0; }));
}

TEST_F(ConnectionTest, StoppingTheServerEndsEveryThreadItStarted) {
    (void)CTrafficLog::Instance().Write("%s", "baseline");
    const int before = ThreadCount();
    StartListener();
    std::vector<std::unique_ptr<CPosClient>> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(LoggedIn());
    ASSERT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 5; }));
    // Six is the five client threads plus one more of the listener's own.
    EXPECT_EQ(ThreadCount(), before + 6);

    // Checked at once without a wait: destroying the listener must have ended every thread it
    // started by the time reset returns.
    listener.reset();
    EXPECT_EQ(ThreadCount(), before);
    // Each client still finds the offline notice that was written before its connection closed.
    for (auto& c : clients) EXPECT_EQ(NextReply(*c).ReturnCodeValue(), CodeOffline);
}

TEST_F(ConnectionTest, FinishedClientThreadsAreJoinedWhileRunning) {
    StartListener();
    for (int i = 0; i < 3; ++i) {
        auto pos = LoggedIn();
        pos->Close();
        // Each lane is closed and the count waited for, so three finished client threads are left
        // behind.
        ASSERT_TRUE(WaitUntil([&] { return listener->GetClientCount() == 0; }));
    }
    // The next accept reaps what has ended.
    auto last = LoggedIn();
    // One thread means only the thread of `last` remains: the three finished ones were joined.
    EXPECT_TRUE(WaitUntil([&] { return listener->GetThreadCount() == 1; }));
}

TEST_F(ConnectionTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks open a pipe to probe memory, which fails
    // with every descriptor taken and is then reported as a fault.
    GTEST_SKIP() << "needs every descriptor of the process taken";
#endif
    StartListener();
    // The blocked accept holds a descriptor already; the one after it finds none.
    CSocket raw[2] = {CSocket(::socket(AF_INET, SOCK_STREAM, 0)), CSocket(::socket(AF_INET, SOCK_STREAM, 0))};
    ASSERT_TRUE(raw[0].IsValid() && raw[1].IsValid());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    rlimit tight = saved;
    // Capped at 4096 so the filling loop below stays bounded when the limit is very large.
    tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // dup(0) takes descriptors until the call fails, so none is free when the lanes connect.
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = true;
    // The client sockets were made before the filling, so connecting needs no new descriptor; only
    // the server's accept runs short.
    for (auto& s : raw) connected = connected && ::connect(s.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    // Let the accept thread meet the shortage before the descriptors come back.
    std::this_thread::sleep_for(200ms);
    // Descriptors and limit are restored before any assertion can return, or later tests would run
    // without descriptors.
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);

    // Both lanes are greeted once descriptors come back: each first receives FS followed by mode
    // '0', so the accept thread went on after the shortage.
    for (auto& s : raw) {
        pollfd p{s.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        char first[2] = {};
        ASSERT_EQ(::recv(s.Get(), first, 2, 0), 2);
        EXPECT_EQ(first[0], FS);
        EXPECT_EQ(first[1], '0');
    }
}

sockaddr_storage PeerAt(const char* text) {
    sockaddr_storage peer{};
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
    if (::inet_pton(AF_INET, text, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
        in6.sin6_family = AF_INET6;
    }
    return peer;
}

TEST(ClientName, IsAddressAndZeroPaddedSocketWithIPv6InBrackets) {
    const struct {
        const char* Peer;
        int Socket;
        const char* Name;
    } cases[] = {
        {"10.1.2.3", 7, "10.1.2.3:0007"},
        {"10.1.2.3", 12345, "10.1.2.3:12345"},
        {"fd00::17", 9, "[fd00::17]:0009"},
        {"::1", 12, "[::1]:0012"},
        {"::ffff:192.168.0.4", 21, "192.168.0.4:0021"},  // a mapped IPv4 peer of a dual-stack listener
    };
    // The socket number is padded to four digits (7 becomes 0007, 12345 stays), IPv6 is put in
    // brackets, and a mapped IPv4 peer is printed as plain IPv4.
    for (const auto& c : cases) EXPECT_EQ(MakeClientName(PeerAt(c.Peer), c.Socket), c.Name) << c.Peer;
}

TEST(AllowList, AddressesAndRangesOfBothFamilies) {
    CAllowList allow;
    std::string error;
    // Items are separated by commas with optional spaces; a bare address must match exactly, a
    // prefix length covers a range.
    ASSERT_TRUE(allow.Parse("10.1.0.0/16, 192.168.7.20,fd00::/8,::1", error)) << error;
    const struct {
        const char* Peer;
        bool Allowed;
    } cases[] = {
        {"10.1.0.1", true},      {"10.1.255.254", true},   {"10.2.0.1", false},       {"192.168.7.20", true},
        {"192.168.7.21", false}, {"fd12::5", true},        {"fe80::1", false},        {"::1", true},
        {"::2", false},          {"::ffff:10.1.3.4", true}, {"::ffff:10.9.3.4", false}, {"127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allow.Allows(PeerAt(c.Peer)), c.Allowed) << c.Peer;

    CAllowList everyone;
    // An empty list lets every peer in.
    EXPECT_TRUE(everyone.Allows(PeerAt("203.0.113.9")));
    ASSERT_TRUE(everyone.Parse("0.0.0.0/0", error));
    EXPECT_TRUE(everyone.Allows(PeerAt("203.0.113.9")));
    EXPECT_FALSE(everyone.Allows(PeerAt("2001:db8::1")));
}

TEST(AllowList, BadItemsAreNamedAndLeaveTheListAsItWas) {
    CAllowList allow;
    std::string error;
    ASSERT_TRUE(allow.Parse("127.0.0.1", error));
    for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "lanes.example", "10.0.0.256"}) {
        // Each bad item follows a good one, so a refusal of the whole text is shown even when only
        // part of it is bad.
        EXPECT_FALSE(allow.Parse(std::string("127.0.0.1,") + bad, error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    EXPECT_TRUE(allow.Allows(PeerAt("127.0.0.1")));
    EXPECT_FALSE(allow.Allows(PeerAt("127.0.0.2")));
}

// A connected loopback pair: the server end under a CTcpConnection.
// The liveness check alone; the client thread's part is the client handler's.
class CBareConnection final : public CTcpConnection {
public:
    // Run and Refuse do nothing, so only the base class's liveness and send checks are exercised.
    void Run() override {}
    void Refuse() override {}
    using CTcpConnection::PeerHasClosed;
    using CTcpConnection::RefusedAfterWrite;
    using CTcpConnection::SendText;
};

// A lane's end (`peer`) connected over loopback to the gateway's end
// (`server`), which `connection` serves.
void ConnectPair(CSocket& peer, CSocket& server, CBareConnection& connection) {
    // Binds loopback port 0 and reads back the port the system chose; the listening socket closes
    // when the function returns.
    CSocket listen(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listen.Get(), 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listen.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    peer = CSocket(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(peer.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = CSocket(::accept(listen.Get(), nullptr, nullptr));
    ASSERT_TRUE(server.IsValid());
    // Hands the accepted descriptor to `connection`; `server` keeps it as a CSocket.
    connection.Attach(server.Get(), sockaddr_storage{}, -1, nullptr);
}

class Liveness : public ::testing::Test {
protected:
    // Each test gets a fresh connected pair.
    void SetUp() override { ConnectPair(peer, server, connection); }

    CSocket peer;
    CSocket server;
    CBareConnection connection;
};

TEST_F(Liveness, QuietPeerIsUp) { EXPECT_TRUE(connection.IsConnected()); }

TEST_F(Liveness, PendingDataIsUpAndStaysUnread) {
    ASSERT_EQ(::send(peer.Get(), "x", 1, 0), 1);
    // Waits until the byte has arrived, so the liveness check runs with data pending.
    ASSERT_TRUE(WaitUntil([&] {
        char c;
        return ::recv(server.Get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));
    EXPECT_TRUE(connection.IsConnected());
    char c = 0;
    // The byte is still there to read, so IsConnected looked without consuming it.
    EXPECT_EQ(::recv(server.Get(), &c, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(c, 'x');
}

TEST_F(Liveness, OrderlyCloseIsDown) {
    peer.Close();
    EXPECT_TRUE(WaitUntil([&] { return !connection.IsConnected(); }));
}

TEST_F(Liveness, ResetIsDown) {
    const linger hard{1, 0};
    // Linger on with a zero timeout makes the close send a reset instead of an orderly end.
    ASSERT_EQ(::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ::close(peer.Release());
    EXPECT_TRUE(WaitUntil([&] { return !connection.IsConnected(); }));
}

// A lane that sent its last bytes and then ended its side: the bytes are
// still unread, so a peek sees the connection up, but a reply written now
// goes to a lane that is leaving and must not count as sent.
TEST_F(Liveness, EndOfFileBehindUnreadBytesMakesASendFail) {
    ASSERT_EQ(::send(peer.Get(), "x", 1, 0), 1);
    ASSERT_EQ(::shutdown(peer.Get(), SHUT_WR), 0);
    // Waits until the end of file is seen behind the unread byte.
    ASSERT_TRUE(WaitUntil([&] { return connection.PeerHasClosed(); }));
    EXPECT_TRUE(connection.IsConnected()) << "the unread byte";
    EXPECT_FALSE(connection.SendText("reply"));
    char reply[8] = {};
    // The send was still made: the peer receives all five bytes although SendText reported
    // failure.
    EXPECT_EQ(::recv(peer.Get(), reply, sizeof reply, 0), 5) << "it is still tried";
}

TEST_F(Liveness, AQuietPeerTakesASend) {
    // No end of file is pending, so the send counts as made.
    EXPECT_FALSE(connection.PeerHasClosed());
    EXPECT_TRUE(connection.SendText("reply"));
}

// After the reply is written, how the lane's end of the connection answers
// tells a lane that took the reply from one that was gone. The bytes are
// written raw here so that the lane's move can be ordered before the look.
struct AfterWriteCase {
    const char* Name;
    bool ReadsBeforeClosing;  // the lane reads the reply, then closes
    bool ClosesBeforeWrite;   // the lane had closed before the reply was written
    // The result RefusedAfterWrite is expected to give.
    bool Refused;
};

void PrintTo(const AfterWriteCase& c, std::ostream* os) { *os << c.Name; }

class LivenessAfterWrite : public Liveness, public ::testing::WithParamInterface<AfterWriteCase> {};

TEST_P(LivenessAfterWrite, OnlyAResetRefusesTheReply) {
    const AfterWriteCase& c = GetParam();
    // Polls for POLLRDHUP with a zero timeout, so it reports whether the peer's end of file has
    // already arrived.
    const auto endOfFileSeen = [&] {
        pollfd p{server.Get(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
    };
    if (c.ClosesBeforeWrite) {
        peer.Close();
        // The lane's end of file must be in before the write, so this case is ordered as its name
        // says.
        ASSERT_TRUE(WaitUntil(endOfFileSeen));
    }
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE.
    ASSERT_EQ(::send(server.Get(), "reply", 5, MSG_NOSIGNAL), 5);
    if (!c.ClosesBeforeWrite) {
        if (c.ReadsBeforeClosing) {
            char reply[8] = {};
            ASSERT_EQ(::recv(peer.Get(), reply, sizeof reply, 0), 5);
        } else {
            // Waits until the reply has reached the lane unread; closing with unread data then
            // makes TCP send a reset.
            ASSERT_TRUE(WaitUntil([&] {
                char b;
                return ::recv(peer.Get(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
            }));
        }
        peer.Close();
        ASSERT_TRUE(WaitUntil(endOfFileSeen));
    }
    // Only the cases that end in a reset (unread data at close, or data arriving after close)
    // refuse the reply.
    EXPECT_EQ(connection.RefusedAfterWrite(), c.Refused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LivenessAfterWrite,
    ::testing::Values(AfterWriteCase{"ReadThenClosed", true, false, false},
                      AfterWriteCase{"ClosedLeavingItUnread", false, false, true},
                      AfterWriteCase{"ClosedBeforeItWasWritten", false, true, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A lane that closes as soon as it has read its final reply, as lanes do,
// got that reply: however the close and the look after the write fall.
TEST(LivenessRace, ALaneThatClosesRightAfterReadingTookItsReply) {
    // Forty rounds let the lane's close fall at different points against the check after the
    // write.
    for (int round = 0; round < 40; ++round) {
        CSocket peer;
        CSocket server;
        CBareConnection connection;
        ConnectPair(peer, server, connection);
        std::thread lane([&] {
            char reply[8] = {};
            (void)::recv(peer.Get(), reply, 5, MSG_WAITALL);
            peer.Close();
        });
        const bool sent = connection.SendText("reply");
        lane.join();
        EXPECT_TRUE(sent) << "round " << round;
    }
}

TEST_F(Liveness, ClosedDescriptorIsDown) {
    ::close(server.Release());
    // Closing the descriptor under the connection makes it down at once, with no wait.
    EXPECT_FALSE(connection.IsConnected());
}

struct MaskCase {
    const char* Name;
    std::string Text;
    std::string Masked;
    bool WithTrace = false;  // the lane's whole message, not a decrypted body
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.Name; }

class Masking : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masking, HidesCardData) {
    EXPECT_EQ(MaskRequestText(GetParam().Text, GetParam().WithTrace), GetParam().Masked);
}

// A one-character string of FS for building the case texts.
const std::string F(1, FS);

// Named fields keep their first four and lose the rest (Track2 6011000000001234=2512101 becomes
// 6011 then twelve X, = then seven X); ExpDate and CVVData are fully masked; AcctNo of four or
// fewer digits stays. In other fields any run of 13 to 19 digits keeps only its last four
// (4111111111111111 becomes twelve X then 1111), while MerchantID and TerminalID stay. With the
// trace flag, the trace part before FS is masked too.
const MaskCase MaskCases[] = {
    {"Track2KeepsFirstFourAndEquals", "A=1" + F + "Track2=6011000000001234=2512101" + F + "Purchase=1.00",
     "A=1" + F + "Track2=6011XXXXXXXXXXXX=XXXXXXX" + F + "Purchase=1.00"},
    {"Track2AtTheEnd", "Track2=60110000", "Track2=6011XXXX"},
    {"AcctNoBesideTrack2IsMaskedToo", "Track2=60110000=99" + F + "AcctNo=12345678" + F + "ExpDate=1225",
     "Track2=6011XXXX=XX" + F + "AcctNo=1234XXXX" + F + "ExpDate=XXXX"},
    {"EveryOccurrenceIsMasked", "Memo=AcctNo=6011000000001234" + F + "AcctNo=6011000000009999",
     "Memo=AcctNo=6011XXXXXXXXXXXX" + F + "AcctNo=6011XXXXXXXXXXXX"},
    {"RepeatedTrack2", "Track2=6011000000001234=2512" + F + "Track2=6011000000005678=2601",
     "Track2=6011XXXXXXXXXXXX=XXXX" + F + "Track2=6011XXXXXXXXXXXX=XXXX"},
    {"AcctNoAndExpDate", "AcctNo=6011000000001234" + F + "ExpDate=1225",
     "AcctNo=6011XXXXXXXXXXXX" + F + "ExpDate=XXXX"},
    {"ShortAcctNoStays", "AcctNo=1234" + F + "ExpDate=12", "AcctNo=1234" + F + "ExpDate=XX"},
    {"VeryShortAcctNoDoesNotSpill", "AcctNo=12" + F + "Memo=hello", "AcctNo=12" + F + "Memo=hello"},
    {"CvvWithTrack2", "Track2=123456" + F + "CVVData=999", "Track2=1234XX" + F + "CVVData=XXX"},
    {"CvvAlone", "CVVData=1234", "CVVData=XXXX"},
    {"NothingToMask", "TStream=Admin" + F + "TranCode=ServerVersion", "TStream=Admin" + F + "TranCode=ServerVersion"},
    // Card numbers typed into free text: every run of 13 to 19 digits keeps
    // its last four, whatever the field.
    {"CardNumberInMemo", "Memo=4111111111111111" + F + "Purchase=1.00", "Memo=XXXXXXXXXXXX1111" + F + "Purchase=1.00"},
    {"ThirteenAndNineteenDigits", "InvoiceNo=6011000000001234" + F + "OperatorID=5555444433332222111" + F +
         "RefNo=4111111111113",
     "InvoiceNo=XXXXXXXXXXXX1234" + F + "OperatorID=XXXXXXXXXXXXXXX2111" + F + "RefNo=XXXXXXXXX1113"},
    {"TwelveAndTwentyDigitsStay", "Memo=411111111111" + F + "InvoiceNo=41111111111111111111",
     "Memo=411111111111" + F + "InvoiceNo=41111111111111111111"},
    {"NumberWithinText", "Memo=card 4111111111111111 ok 6011000000001234",
     "Memo=card XXXXXXXXXXXX1111 ok XXXXXXXXXXXX1234"},
    {"KeyThisServerDoesNotRead", "Note=4111111111111111", "Note=XXXXXXXXXXXX1111"},
    {"ConfiguredNumbersStay", "MerchantID=4111111111111111" + F + "TerminalID=6011000000001234",
     "MerchantID=4111111111111111" + F + "TerminalID=6011000000001234"},
    {"TraceOfAWholeMessage", "4111111111111111" + F + "0\x02Memo=6011000000001234",
     "XXXXXXXXXXXX1111" + F + "0\x02Memo=XXXXXXXXXXXX1234", true},
    {"MessageThatIsAllTrace", "trace 4111111111111111", "trace XXXXXXXXXXXX1111", true},
};

// Each case runs under its own name.
INSTANTIATE_TEST_SUITE_P(Log, Masking, ::testing::ValuesIn(MaskCases),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace vornique::test
