#include "vede/lib/CSerialWorker.h"

#include "vede/sim/PreciseTimers.h"

#include <pthread.h>

namespace vornique::vede {

CSerialWorker::CSerialWorker() : m_thread([this] { Run(); }) {}

CSerialWorker::~CSerialWorker() {
    Join();
    // Only a worker destroyed from its own job gets here still joinable; it
    // ends as soon as that job returns.
    if (m_thread.joinable()) m_thread.detach();
}

void CSerialWorker::Post(Job job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stop) return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void CSerialWorker::RequestStop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
}

void CSerialWorker::Join() {
    RequestStop();
    if (m_thread.joinable() && !OnWorkerThread()) m_thread.join();
}

bool CSerialWorker::StopRequested() const {
    std::lock_guard lock(m_mutex);
    return m_stop;
}

bool CSerialWorker::SleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, duration, [this] { return m_stop; });
}

bool CSerialWorker::SleepUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_until(lock, until, [this] { return m_stop; });
}

void CSerialWorker::Run() {
    // The library's own thread, named so that it is told apart from its caller's.
    (void)pthread_setname_np(pthread_self(), "vede-answers");
    PreciseTimers();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job(*this);
    }
}

}  // namespace vornique::vede
