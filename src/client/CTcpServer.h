#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <string>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "client/CRefusalLog.h"
#include "client/CSocket.h"
#include "client/NetAddress.h"
#include "platform/CEvent.h"

namespace vornique {

class CTcpConnection;

// What Listen did. The values are those the start-up failure line logs.
enum class ListenResult : int { Listening = 0, SocketFailed = 2, BindFailed = 3, ListenFailed = 4 };
// What StartAcceptThread did: NotStarted when the thread was running already
// or could not be created (logged as 1).
enum class AcceptStart : int { Started = 0, NotStarted = 1 };
// How the accept thread ended: Forced when it did not end within the wait
// and the listening socket had to be shut down under it.
enum class AcceptStop : int { Ended = 0, Forced = 1 };
// What the accept thread tells whoever runs the listener.
enum class AcceptProblem {
    OutOfResources,  // accept fails for want of descriptors or memory (once per outage); it keeps trying
    Ended,           // the thread ended on an error of the listening socket: nothing is accepted any more
};

// Handed from the accept thread to the client thread, which owns it (and so
// the accepted socket) until the thread ends.
struct CClientStart {
    CSocket Socket;
    int ListenSocket = -1;
    sockaddr_storage Peer{};
    bool OverLimit = false;
    class CTcpServer* Server = nullptr;
};

// The listening socket, its accept thread and one thread per accepted client.
// Every thread it starts is joined before it is gone: a derived class calls
// Close() in its destructor, while CreateHandler and DestroyHandler still exist.
class CTcpServer {
public:
    CTcpServer();
    virtual ~CTcpServer();
    CTcpServer(const CTcpServer&) = delete;
    CTcpServer& operator=(const CTcpServer&) = delete;

    // Port 0 asks the system for a free port; StartError tells why it failed.
    [[nodiscard]] ListenResult Listen(int port, int backlog = 5);
    // The errno of the last Listen or thread start that failed; read where it
    // failed, since closing the socket afterwards may change errno.
    int StartError() const { return m_startError; }
    // Where Listen binds, as "address:port" ("[address]:port" for IPv6).
    std::string ListenAddressText(int port) const;
    [[nodiscard]] AcceptStart StartAcceptThread();
    // Ended also when the thread was not running.
    [[nodiscard]] AcceptStop StopAcceptThread();
    // Once accepting has stopped, while the server stops: until Close, each
    // connection (of an allowed address) gets TurnAway's answer in place of
    // the greeting, on the accept thread, instead of waiting unanswered in
    // the listen queue until the listening socket is closed under it.
    // StopAcceptThread ends it like the accept loop.
    [[nodiscard]] AcceptStart StartOfflineAnswers();

    // Where Listen binds; every IPv4 address unless set.
    void SetListenAddress(const CListenAddress& address) { m_localAddress = address; }
    // Connections from elsewhere are closed at once, before any greeting, and
    // do not count against the limit. Set before the accept thread starts.
    void SetAllowList(CAllowList allow) { m_allow = std::move(allow); }

    // Called on the accept thread with what went wrong and a line for the
    // operator; must not wait for the listener. Set before the thread starts.
    using ProblemReporter = std::function<void(AcceptProblem problem, const std::string& text)>;
    void SetProblemReporter(ProblemReporter reporter) { m_reportProblem = std::move(reporter); }

    int SetMaxConnections(int n);
    int GetMaxConnections() const { return m_maxConnections.load(); }
    int GetClientCount() const { return m_clientCount.load(); }
    // The port in use; -1 until Listen succeeds.
    int GetPort() const { return m_port.load(); }

    // Every client thread reads it and closes its connection; also wakes them.
    void SetGoingOffline();
    bool IsGoingOffline() const { return m_goingOffline.load() != 0; }

    void RegisterClient(CTcpConnection* handler, std::thread::id threadId, int socket);
    void UnregisterClient(std::thread::id threadId);

    // Client threads started and not yet joined (registered or not).
    int GetThreadCount() const;

protected:
    virtual std::unique_ptr<CTcpConnection> CreateHandler() = 0;
    virtual void DestroyHandler(std::unique_ptr<CTcpConnection> handler) = 0;
    // A connection that arrives while the server stops; closed when it returns.
    virtual void TurnAway(CClientStart& start) { (void)start; }

    // Going offline, accept thread stopped, every client thread joined, the
    // listening socket closed. Idempotent.
    void Close();

private:
    struct CClientNode {
        CTcpConnection* Handler;
        std::thread::id ThreadId;
        int Socket;
    };
    struct CClientThread {
        std::thread Thread;
        std::atomic<bool> Done{false};
    };

    // Serving: each connection gets a client thread; otherwise TurnAway.
    [[nodiscard]] AcceptStart StartLoop(bool serving);
    void AcceptLoop(bool serving);
    void StartClientThread(CClientStart start);
    void ClientThread(CClientStart start);
    void ReapFinishedClients();
    void WakeAcceptThread();
    void Report(AcceptProblem problem, const std::string& text) const;

    CSocket m_listenSocket;
    CListenAddress m_localAddress = CListenAddress::AnyIPv4();
    CAllowList m_allow;
    ProblemReporter m_reportProblem;
    CRefusalLog m_refusals;  // the accept thread's
    int m_protocol = 0;
    int m_startError = 0;
    std::atomic<int> m_port{-1};
    std::thread m_acceptThread;
    CEvent m_acceptEnded{CEvent::Mode::ManualReset, true};
    std::atomic<int> m_running{0};
    std::atomic<int> m_stopRequested{0};
    std::atomic<int> m_maxConnections{20};
    std::atomic<int> m_clientCount{0};
    std::atomic<int> m_goingOffline{0};

    mutable std::mutex m_lock;          // the client list and count
    std::list<CClientNode> m_clients;   // newest first

    mutable std::mutex m_threadsLock;
    std::list<CClientThread> m_threads;
};

}  // namespace vornique
