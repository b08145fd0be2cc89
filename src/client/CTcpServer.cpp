#include "client/CTcpServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "client/CTcpConnection.h"
#include "log/CTrafficLog.h"
#include "stats/CStats.h"
#include "platform/ThreadTuning.h"
#include "platform/Tick.h"
#include "platform/Timing.h"

namespace vornique {

namespace {
// After running out of descriptors or memory, accept is tried again after
// this pause instead of spinning (or, worse, giving up on all later clients).
constexpr std::chrono::milliseconds AcceptRetryPause{50};

bool IsTransientAcceptError(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

bool IsResourceError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

CTcpServer::CTcpServer() : m_refusals(CTrafficLog::Instance()) {}

CTcpServer::~CTcpServer() { Close(); }

ListenResult CTcpServer::Listen(int port, int backlog) {
    // Non-blocking: the accept thread polls it, and a connection that goes
    // away between the poll and the accept must not block the thread.
    CSocket s(::socket(m_localAddress.Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, m_protocol));
    if (!s.IsValid()) {
        m_startError = errno;
        return ListenResult::SocketFailed;
    }
    // A restarted server must be able to bind while old connections linger in TIME_WAIT.
    const int on = 1;
    (void)::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    CListenAddress local = m_localAddress;
    const auto netPort = htons(static_cast<std::uint16_t>(port));
    if (local.Address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(local.Address).sin6_port = netPort;
    } else {
        reinterpret_cast<sockaddr_in&>(local.Address).sin_port = netPort;
    }
    if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&local.Address), local.Length) != 0) {
        m_startError = errno;
        return ListenResult::BindFailed;
    }
    if (::listen(s.Get(), backlog) != 0) {
        m_startError = errno;
        return ListenResult::ListenFailed;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                   : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    } else {
        m_port = port;
    }
    m_listenSocket = std::move(s);
    return ListenResult::Listening;
}

std::string CTcpServer::ListenAddressText(int port) const {
    std::string address = AddressText(m_localAddress.Address);
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    return address + ":" + std::to_string(port);
}

AcceptStart CTcpServer::StartAcceptThread() { return StartLoop(true); }

AcceptStart CTcpServer::StartOfflineAnswers() { return StartLoop(false); }

AcceptStart CTcpServer::StartLoop(bool serving) {
    if (m_running.load() == 1) return AcceptStart::NotStarted;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    m_stopRequested = 0;
    m_acceptEnded.Reset();
    // Set before the thread runs, so that a loop ending at once leaves them
    // cleared, and so that nobody told the listener started (a health check
    // right after "Listening on port") finds it not accepting yet.
    m_running = 1;
    auto& accepting = stats::Counters().Accepting;
    if (serving) accepting.store(true, std::memory_order_relaxed);
    try {
        m_acceptThread = std::thread([this, serving] { AcceptLoop(serving); });
    } catch (const std::system_error& e) {
        m_startError = e.code().value();
        accepting.store(false, std::memory_order_relaxed);
        m_running = 0;
        m_acceptEnded.Set();
        return AcceptStart::NotStarted;
    }
    return AcceptStart::Started;
}

AcceptStop CTcpServer::StopAcceptThread() {
    if (m_running.load() != 1) {
        if (m_acceptThread.joinable() && m_acceptEnded.IsSet()) m_acceptThread.join();
        return AcceptStop::Ended;
    }
    m_running = 0;
    m_stopRequested = 1;
    WakeAcceptThread();
    AcceptStop result = AcceptStop::Ended;
    if (!m_acceptEnded.Wait(Timings().AcceptStopWait)) {
        // A thread cannot be killed here; shutting the listening socket down
        // makes the blocked accept fail, so the thread still ends and is joined.
        result = AcceptStop::Forced;
        if (m_listenSocket.IsValid()) ::shutdown(m_listenSocket.Get(), SHUT_RDWR);
    }
    if (m_acceptThread.joinable()) m_acceptThread.join();
    return result;
}

void CTcpServer::WakeAcceptThread() {
    const int port = m_port.load();
    if (port < 0) return;
    // The address the socket is bound to; an unspecified one is reached
    // through loopback of its family.
    sockaddr_storage to{};
    socklen_t length = sizeof to;
    if (::getsockname(m_listenSocket.Get(), reinterpret_cast<sockaddr*>(&to), &length) != 0) return;
    if (to.ss_family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) in6.sin6_addr = in6addr_loopback;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(to);
        if (in.sin_addr.s_addr == htonl(INADDR_ANY)) in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    CSocket s(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.IsValid()) return;
    if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        if (errno != EINPROGRESS) return;
        // Bounded, so that a full backlog cannot hold the stop for minutes.
        pollfd p{s.Get(), POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(Timings().AcceptStopWait.count()));
    }
}

int CTcpServer::SetMaxConnections(int n) {
    if (n < 1 || n > 32000) return -1;
    m_maxConnections = n;
    return n;
}

void CTcpServer::SetGoingOffline() {
    m_goingOffline = 1;
    std::lock_guard lock(m_lock);
    for (auto& node : m_clients) node.Handler->Wake();
}

void CTcpServer::RegisterClient(CTcpConnection* handler, std::thread::id threadId, int socket) {
    std::lock_guard lock(m_lock);
    m_clients.push_front(CClientNode{handler, threadId, socket});
    ++m_clientCount;
    stats::Counters().ConnectedClients.fetch_add(1, std::memory_order_relaxed);
}

void CTcpServer::UnregisterClient(std::thread::id threadId) {
    std::lock_guard lock(m_lock);
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->ThreadId == threadId) {
            m_clients.erase(it);
            --m_clientCount;
            stats::Counters().ConnectedClients.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

int CTcpServer::GetThreadCount() const {
    std::lock_guard lock(m_threadsLock);
    return static_cast<int>(m_threads.size());
}

void CTcpServer::Report(AcceptProblem problem, const std::string& text) const {
    if (m_reportProblem) {
        m_reportProblem(problem, text);
    } else {
        (void)CTrafficLog::Instance().Write("%s", text.c_str());
    }
}

void CTcpServer::AcceptLoop(bool serving) {
    NameThisThread("vq-accept");
    auto& counters = stats::Counters();
    // While the server stops, the thread waits for nothing that could hang
    // and the watchdog no longer looks for it.
    if (serving) counters.AcceptThread.Start();
    // Failed accepts of the outage in progress: the first is reported, the
    // end of the outage is logged with their number.
    std::uint64_t resourceFailures = 0;
    int endError = 0;
    for (;;) {
        if (serving) counters.AcceptThread.Beat();
        // Bounded, so that a quiet listener still shows it is alive.
        pollfd ready{m_listenSocket.Get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(Timings().ProgressBeat.count())) == 0 && m_stopRequested.load() == 0) {
            m_refusals.Tick(SteadyClockMs());
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_listenSocket.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        const int error = errno;
        if (m_stopRequested.load() != 0) {
            CSocket discard(fd);
            break;
        }
        if (fd < 0) {
            if (!IsTransientAcceptError(error)) {
                endError = error;
                break;
            }
            if (IsResourceError(error)) {
                if (resourceFailures++ == 0) {
                    counters.AcceptResourceOutages.fetch_add(1, std::memory_order_relaxed);
                    Report(AcceptProblem::OutOfResources,
                           "Cannot accept client connections on port " + std::to_string(m_port.load()) + ": " +
                               std::system_category().message(error) + " - retrying; lanes cannot connect meanwhile");
                }
                std::this_thread::sleep_for(AcceptRetryPause);
            }
            continue;
        }
        if (resourceFailures > 0) {
            (void)CTrafficLog::Instance().Write("Client connections accepted again after %llu failed attempts.",
                                                static_cast<unsigned long long>(resourceFailures));
            resourceFailures = 0;
        }
        if (!m_allow.Allows(peer)) {
            CSocket refused(fd);
            counters.RefusedConnections.fetch_add(1, std::memory_order_relaxed);
            m_refusals.Refused(AddressText(peer), SteadyClockMs());
            continue;
        }
        CClientStart start;
        start.Socket = CSocket(fd);
        start.ListenSocket = m_listenSocket.Get();
        start.Peer = peer;
        start.Server = this;
        if (!serving) {
            // One small frame into an empty send buffer; bounded all the
            // same, so that nothing holds this loop when it is told to end.
            (void)SetSocketTimeouts(fd, Timings().ProgressBeat);
            TurnAway(start);
            continue;
        }
        ReapFinishedClients();
        start.OverLimit = !(m_clientCount.load() < m_maxConnections.load());
        StartClientThread(std::move(start));
    }
    // What the summary has not told yet is not left for a listener that is gone.
    m_refusals.Flush();
    if (serving) {
        counters.Accepting.store(false, std::memory_order_relaxed);
        counters.AcceptThread.Stop();
    }
    // Not asked to stop: the listening socket failed under the thread. While
    // the server stops, nothing is left to restart.
    const bool failed = serving && m_stopRequested.load() == 0;
    m_running = 0;
    m_stopRequested = 0;
    if (failed) {
        counters.AcceptFailures.fetch_add(1, std::memory_order_relaxed);
        Report(AcceptProblem::Ended, "TCP/IP Accept thread ended on port " + std::to_string(m_port.load()) + ": " +
                                         std::system_category().message(endError));
    }
    m_acceptEnded.Set();
}

void CTcpServer::StartClientThread(CClientStart start) {
    std::lock_guard lock(m_threadsLock);
    auto& node = m_threads.emplace_back();
    try {
        node.Thread = std::thread([this, &node, s = std::move(start)]() mutable {
            ClientThread(std::move(s));
            node.Done = true;
        });
    } catch (const std::system_error&) {
        // The record, and with it the socket, went with the failed thread object.
        m_threads.pop_back();
    }
}

void CTcpServer::ClientThread(CClientStart start) {
    NameThisThread("vq-client");
    std::unique_ptr<CTcpConnection> handler = CreateHandler();
    if (!handler) return;
    handler->Attach(start.Socket.Get(), start.Peer, start.ListenSocket, this);
    const auto self = std::this_thread::get_id();
    RegisterClient(handler.get(), self, start.Socket.Get());
    (void)SetSocketTimeouts(start.Socket.Get(), Timings().SocketTimeout);
    (void)SetNoDelay(start.Socket.Get());
    if (start.OverLimit) {
        handler->Refuse();
    } else {
        handler->Run();
    }
    UnregisterClient(self);
    DestroyHandler(std::move(handler));
}

void CTcpServer::ReapFinishedClients() {
    std::list<CClientThread> finished;
    {
        std::lock_guard lock(m_threadsLock);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            auto next = std::next(it);
            if (it->Done.load()) finished.splice(finished.end(), m_threads, it);
            it = next;
        }
    }
    for (auto& t : finished) t.Thread.join();
}

void CTcpServer::Close() {
    SetGoingOffline();
    (void)StopAcceptThread();
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::list<CClientThread> all;
    {
        std::lock_guard lock(m_threadsLock);
        all.splice(all.end(), m_threads);
    }
    for (auto& t : all) {
        if (t.Thread.joinable()) t.Thread.join();
    }
    m_listenSocket.Close();
    m_port = -1;
}

}  // namespace vornique
