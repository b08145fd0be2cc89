#include "vede/hostsim/CSimServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "vede/sim/HostAnswer.h"

namespace vornique::vede {

namespace {
constexpr const char* RefusalText = "Host refused the request";
}

CSimServer::CSimServer(CSimHost& host, const CFaultPlan& faults, std::size_t maxConnections, bool verbose)
    : m_host(host), m_faults(faults), m_dice(faults), m_maxConnections(maxConnections), m_verbose(verbose) {}

CSimServer::~CSimServer() { StopAll(); }

bool CSimServer::Listen(const std::string& address, std::uint16_t port, std::string& error) {
    m_listener = ListenTcp(address, port, m_port, error);
    return m_listener.IsOpen();
}

void CSimServer::Log(const std::string& text) const {
    if (m_verbose) std::fprintf(stderr, "vede-host-sim: %s\n", text.c_str());
}

void CSimServer::Run(int stopFd) {
    for (;;) {
        pollfd fds[2] = {{m_listener.Fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        CSocket client(::accept4(m_listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.IsOpen()) continue;
        Reap();
        std::lock_guard lock(m_mutex);
        if (m_connections.size() >= m_maxConnections) {
            Log("connection refused: limit reached");
            continue;
        }
        auto connection = std::make_unique<CConnection>();
        connection->Socket = std::move(client);
        CConnection& ref = *connection;
        m_connections.push_back(std::move(connection));
        ref.Thread = std::thread([this, &ref] { Serve(ref); });
        Log("connection accepted");
    }
    StopAll();
}

void CSimServer::Reap() {
    std::list<std::unique_ptr<CConnection>> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->Done) {
                finished.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) connection->Thread.join();
}

void CSimServer::StopAll() {
    std::list<std::unique_ptr<CConnection>> all;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        for (auto& connection : m_connections) connection->Socket.Shutdown();
        all.swap(m_connections);
    }
    m_stopped.notify_all();
    for (auto& connection : all)
        if (connection->Thread.joinable()) connection->Thread.join();
    m_listener.Close();
}

void CSimServer::Serve(CConnection& connection) {
    const int fd = connection.Socket.Fd();
    char type = 0;
    std::string request;
    while (ReadFrame(fd, type, request) == EReadResult::Frame && type == Frame::Request) {
        const EFault fault = m_dice.Draw();
        if (fault == EFault::Refuse) {
            Log("fault: request refused");
            if (!SendFrame(fd, Frame::Refused, RefusalText)) break;
            continue;
        }
        if (!SendFrame(fd, Frame::Accepted, {})) break;
        std::optional<std::string> answer = m_host.Answer(request);
        if (!answer) {
            Log("request without a sequence number dropped");
            continue;
        }
        if (m_faults.Delay.count() > 0) {
            std::unique_lock lock(m_mutex);
            if (m_stopped.wait_for(lock, m_faults.Delay, [this] { return m_stop; })) break;
        }
        if (fault == EFault::Drop) {
            Log("fault: answer dropped");
            continue;
        }
        if (fault == EFault::Disconnect) {
            Log("fault: connection closed instead of answering");
            break;
        }
        if (fault == EFault::Short) answer = BuildShortAnswer(AnswerTag(*answer));
        if (fault == EFault::Unmatched) answer = WithUnmatchedTag(*answer);
        if (!SendFrame(fd, Frame::Answer, *answer)) break;
        Log("answered " + AnswerTag(*answer));
    }
    // The descriptor stays open until the thread is joined, so no other
    // connection can be given its number while StopAll may still shut it down.
    connection.Socket.Shutdown();
    connection.Done = true;
}

}  // namespace vornique::vede
