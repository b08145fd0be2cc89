#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vornique::vede {

// One thread of the library's own that runs posted jobs in order. Stopping
// discards what has not started and waits for the running job.
class CSerialWorker {
public:
    using Job = std::function<void(CSerialWorker&)>;

    CSerialWorker();
    ~CSerialWorker();
    CSerialWorker(const CSerialWorker&) = delete;
    CSerialWorker& operator=(const CSerialWorker&) = delete;

    void Post(Job job);
    // Asks the thread to end; jobs check StopRequested before calling out.
    void RequestStop();
    // Stops and waits for the thread; must not run on the worker itself.
    void Join();

    [[nodiscard]] bool StopRequested() const;
    [[nodiscard]] bool OnWorkerThread() const { return std::this_thread::get_id() == m_thread.get_id(); }
    // Sleeps on behalf of a job; false when a stop cut the sleep short.
    [[nodiscard]] bool SleepFor(std::chrono::milliseconds duration);
    [[nodiscard]] bool SleepUntil(std::chrono::steady_clock::time_point until);

private:
    void Run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace vornique::vede
