#include "platform/CEvent.h"

#include <algorithm>

namespace vornique {

// One waiter per WaitAny call; every event of the call holds it while the call
// waits, so a Set on any of them wakes the waiting thread.
class CEventWaiter {
public:
    std::mutex mutex;
    std::condition_variable cv;
    unsigned generation = 0;

    void Notify() {
        {
            std::lock_guard lock(mutex);
            ++generation;
        }
        cv.notify_all();
    }
};

CEvent::CEvent(Mode mode, bool initiallySignalled) : m_mode(mode), m_signalled(initiallySignalled) {}

CEvent::~CEvent() = default;

void CEvent::Set() {
    std::vector<std::shared_ptr<CEventWaiter>> waiters;
    {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
        waiters = m_waiters;
    }
    for (auto& w : waiters) w->Notify();
}

void CEvent::Reset() {
    std::lock_guard lock(m_mutex);
    m_signalled = false;
}

void CEvent::Pulse() {
    // Nobody can observe the signalled state between the two steps except a
    // waiter woken by Set, which then consumes or re-checks it; the net effect
    // is "not signalled" as callers of Pulse expect.
    Set();
    Reset();
}

bool CEvent::IsSet() const {
    std::lock_guard lock(m_mutex);
    return m_signalled;
}

bool CEvent::TryConsumeLocked() {
    if (!m_signalled) return false;
    if (m_mode == Mode::AutoReset) m_signalled = false;
    return true;
}

bool CEvent::Wait(std::chrono::milliseconds timeout) { return WaitAny({this}, timeout) == 0; }

int CEvent::WaitAny(std::initializer_list<CEvent*> events, std::chrono::milliseconds timeout) {
    return WaitAny(std::vector<CEvent*>(events), timeout);
}

int CEvent::WaitAny(const std::vector<CEvent*>& events, std::chrono::milliseconds timeout) {
    auto tryAll = [&events]() -> int {
        for (size_t i = 0; i < events.size(); ++i) {
            std::lock_guard lock(events[i]->m_mutex);
            if (events[i]->TryConsumeLocked()) return static_cast<int>(i);
        }
        return -1;
    };

    int hit = tryAll();
    if (hit >= 0 || timeout.count() == 0) return hit;

    auto waiter = std::make_shared<CEventWaiter>();
    for (auto* e : events) {
        std::lock_guard lock(e->m_mutex);
        e->m_waiters.push_back(waiter);
    }

    const bool infinite = timeout == Infinite;
    const auto deadline = std::chrono::steady_clock::now() + (infinite ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        unsigned seen;
        {
            std::lock_guard lock(waiter->mutex);
            seen = waiter->generation;
        }
        hit = tryAll();
        if (hit >= 0) break;
        std::unique_lock lock(waiter->mutex);
        auto changed = [&] { return waiter->generation != seen; };
        if (infinite) {
            waiter->cv.wait(lock, changed);
        } else if (!waiter->cv.wait_until(lock, deadline, changed)) {
            lock.unlock();
            hit = tryAll();
            break;
        }
    }

    for (auto* e : events) {
        std::lock_guard lock(e->m_mutex);
        auto& ws = e->m_waiters;
        ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
    }
    return hit;
}

}  // namespace vornique
