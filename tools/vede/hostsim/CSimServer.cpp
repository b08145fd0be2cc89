/*
 * Runs the simulated host as a TCP server. Run accepts clients until the stop descriptor turns
 * readable and gives each accepted client a CConnection with two threads. Read takes request
 * frames, draws a fault, queues a job and acknowledges it. AnswerAll takes the jobs in order,
 * waits out delay and stall faults, asks the shared CSimHost for the answer and writes it, altered
 * or withheld as the fault says. The two threads share Jobs, Closing and Stop under the
 * connection's Mutex, and each one decrements Running as it ends; Reap joins connections whose
 * count reached zero, and StopAll signals and joins every connection that is left.
 */
#include "vede/hostsim/CSimServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "vede/sim/HostAnswer.h"
#include "vede/sim/PreciseTimers.h"

namespace vornique::vede {

namespace {
// Payload of the Refused frame sent when the refuse fault is drawn; no job is queued for that
// request.
constexpr const char* RefusalText = "Host refused the request";
}

CSimServer::CSimServer(CSimHost& host, const CFaultPlan& faults, std::size_t maxConnections, bool verbose,
                       CTimeLog* times)
    : m_host(host),
      m_faults(faults),
      m_dice(faults),
      m_maxConnections(maxConnections),
      m_verbose(verbose),
      m_times(times) {}

CSimServer::~CSimServer() { StopAll(); }

bool CSimServer::Listen(const std::string& address, std::uint16_t port, std::string& error) {
    m_listener = ListenTcp(address, port, m_port, error);
    return m_listener.IsOpen();
}

void CSimServer::Log(const std::string& text) const {
    if (m_verbose) std::fprintf(stderr, "vede-host-sim: %s\n", text.c_str());
}

// Polls with no timeout. EINTR retries, and any other poll failure ends the loop. Any event on the
// stop descriptor wins over a pending client, so nothing more is accepted once a stop is
// signalled.
void CSimServer::Run(int stopFd) {
    for (;;) {
        pollfd fds[2] = {{m_listener.Fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        // A failed accept is skipped; SOCK_CLOEXEC keeps the client descriptor out of any program
        // this process would exec.
        CSocket client(::accept4(m_listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.IsOpen()) continue;
        SetNoDelay(client.Fd());
        // Reaping comes before the limit check so finished connections free their slots: with a
        // limit of 16 and 16 listed, of which 3 are done, 13 remain and the new client is served.
        Reap();
        std::lock_guard lock(m_mutex);
        // A client over the limit is sent no frame at all.
        if (m_connections.size() >= m_maxConnections) {
            Log("connection refused: limit reached");
            continue;
        }
        // The list owns the connection through unique_ptr, so its address stays fixed while both
        // threads hold a reference to it. The threads start under m_mutex, after the entry is
        // listed.
        auto connection = std::make_unique<CConnection>();
        connection->Socket = std::move(client);
        CConnection& ref = *connection;
        m_connections.push_back(std::move(connection));
        ref.Reader = std::thread([this, &ref] { Read(ref); });
        ref.Answerer = std::thread([this, &ref] { AnswerAll(ref); });
        Log("connection accepted");
    }
    StopAll();
}

// Connections are moved out under the lock and joined outside it, so a join never blocks other
// users of m_mutex. Running reaches 0 only after both threads have finished their last step.
void CSimServer::Reap() {
    std::list<std::unique_ptr<CConnection>> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->Running == 0) {
                finished.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        connection->Reader.join();
        connection->Answerer.join();
    }
}

// Stop is set under each connection's Mutex so a waiter cannot miss it between checking and
// sleeping. Shutdown unblocks a reader stuck in ReadFrame. Every connection is signalled before
// any is joined, so all of them stop in parallel. A second call, such as from the destructor after
// Run, finds an empty list.
void CSimServer::StopAll() {
    std::list<std::unique_ptr<CConnection>> all;
    {
        std::lock_guard lock(m_mutex);
        all.swap(m_connections);
    }
    for (auto& connection : all) {
        {
            std::lock_guard lock(connection->Mutex);
            connection->Stop = true;
        }
        connection->Wake.notify_all();
        connection->Socket.Shutdown();
    }
    for (auto& connection : all) {
        if (connection->Reader.joinable()) connection->Reader.join();
        if (connection->Answerer.joinable()) connection->Answerer.join();
    }
    m_listener.Close();
}

// WriteMutex keeps the reader's acknowledgements and refusals from interleaving with the
// answerer's frames on the same socket.
bool CSimServer::Write(CConnection& connection, char type, std::string_view payload) {
    std::lock_guard lock(connection.WriteMutex);
    return SendFrame(connection.Socket.Fd(), type, payload);
}

// The loop ends on any read result other than a whole frame and on any frame type other than
// Request.
void CSimServer::Read(CConnection& connection) {
    char type = 0;
    std::string request;
    while (ReadFrame(connection.Socket.Fd(), type, request) == EReadResult::Frame && type == Frame::Request) {
        const std::int64_t received = m_times ? CTimeLog::Now() : 0;
        const EFault fault = m_dice.Draw();
        if (fault == EFault::Refuse) {
            Log("fault: request refused");
            if (!Write(connection, Frame::Refused, RefusalText)) break;
            continue;
        }
        // Taken before it is acknowledged: a late acknowledgement (ackdelay)
        // or a client that gives up waiting for it does not undo the request.
        {
            std::lock_guard lock(connection.Mutex);
            connection.Jobs.push_back({std::move(request), fault, received, std::chrono::steady_clock::now()});
        }
        connection.Wake.notify_all();
        // wait_for returns true only when Stop was set, and the reader then ends without
        // acknowledging. The job stays queued, but AnswerAll also ends on Stop.
        if (m_faults.AckDelay.count() > 0) {
            std::unique_lock lock(connection.Mutex);
            if (connection.Wake.wait_for(lock, m_faults.AckDelay, [&] { return connection.Stop; })) break;
        }
        if (!Write(connection, Frame::Accepted, {})) break;
    }
    {
        std::lock_guard lock(connection.Mutex);
        connection.Closing = true;
    }
    connection.Wake.notify_all();
    --connection.Running;
}

void CSimServer::AnswerAll(CConnection& connection) {
    PreciseTimers();
    // Acknowledged requests are applied even when their answer can no longer be sent.
    bool sending = true;
    for (;;) {
        CJob job;
        {
            std::unique_lock lock(connection.Mutex);
            // On Stop the thread ends even with jobs queued. On Closing it keeps going until the
            // queue is empty.
            connection.Wake.wait(lock, [&] { return connection.Stop || connection.Closing || !connection.Jobs.empty(); });
            if (connection.Stop || connection.Jobs.empty()) break;
            job = std::move(connection.Jobs.front());
            connection.Jobs.pop_front();
            // The delay counts from arrival. With a delay of 500 ms and a job that arrived 200 ms
            // ago, the thread waits about 300 ms more, and not at all if the time has already
            // passed. The wait releases Mutex, so the reader can keep queueing.
            if (m_faults.Delay.count() > 0 &&
                connection.Wake.wait_until(lock, job.Arrived + m_faults.Delay, [&] { return connection.Stop; }))
                break;
        }
        // The stall is measured from the server's start, so every connection stalls in the same
        // windows. A positive remainder is waited out unless Stop comes first.
        const auto stall = m_faults.StallLeft(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started));
        if (stall.count() > 0) {
            Log("fault: host stalled");
            std::unique_lock lock(connection.Mutex);
            if (connection.Wake.wait_for(lock, stall, [&] { return connection.Stop; })) break;
        }
        const std::string& request = job.Request;
        const EFault fault = job.Fault;
        // The host applies the request before the fault is acted on, so drop and disconnect faults
        // still change its state. A request it cannot answer is skipped.
        std::optional<std::string> answer = m_host.Answer(request);
        if (!answer) {
            Log("request without a sequence number dropped");
            continue;
        }
        if (fault == EFault::Drop) {
            Log("fault: answer dropped");
            continue;
        }
        // Breaking reaches the shutdown below. Jobs still queued behind this one are neither
        // applied nor answered.
        if (fault == EFault::Disconnect) {
            Log("fault: connection closed instead of answering");
            break;
        }
        if (fault == EFault::Short) answer = BuildShortAnswer(AnswerTag(*answer));
        if (fault == EFault::Unmatched) answer = WithUnmatchedTag(*answer);
        if (fault == EFault::WrongTag) answer = WithNextTag(*answer);
        // Taken before the write: once the answer is out, the peer may run before this thread does.
        const std::int64_t answered = m_times ? CTimeLog::Now() : 0;
        // A duplicate writes the same frame twice. After any failed write, sending stays false:
        // later jobs are still applied, but nothing more is written or timed.
        if (fault == EFault::Duplicate && sending && !Write(connection, Frame::Answer, *answer)) sending = false;
        if (sending && !Write(connection, Frame::Answer, *answer)) sending = false;
        if (sending && m_times) m_times->Held(job.Received, answered);
        if (sending) Log("answered " + AnswerTag(*answer));
    }
    // The descriptor stays open until both threads are joined, so no other
    // connection can be given its number while StopAll may still shut it down.
    connection.Socket.Shutdown();
    --connection.Running;
}

}  // namespace vornique::vede
