#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace vornique {

class CEventWaiter;

// A signalled/not-signalled flag that threads can wait on, alone or several at
// once. A manual-reset event stays signalled until Reset(); an auto-reset event
// releases exactly one waiter and returns to not signalled.
class CEvent {
public:
    enum class Mode { ManualReset, AutoReset };

    explicit CEvent(Mode mode, bool initiallySignalled = false);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // Set, wake whoever waits, then leave not signalled.
    void Pulse();
    [[nodiscard]] bool IsSet() const;

    // True when signalled within the time-out (an auto-reset event is consumed).
    bool Wait(std::chrono::milliseconds timeout = Infinite);

    // Index of the first signalled event of the list (consumed when auto-reset),
    // or -1 on time-out.
    static int WaitAny(std::initializer_list<CEvent*> events, std::chrono::milliseconds timeout = Infinite);
    static int WaitAny(const std::vector<CEvent*>& events, std::chrono::milliseconds timeout = Infinite);

    static constexpr std::chrono::milliseconds Infinite = std::chrono::milliseconds::max();

private:
    friend class CEventWaiter;
    bool TryConsumeLocked();

    const Mode m_mode;
    mutable std::mutex m_mutex;
    bool m_signalled;
    std::vector<std::shared_ptr<CEventWaiter>> m_waiters;
};

}  // namespace vornique
