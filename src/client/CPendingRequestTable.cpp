/*
 * Keeps the process's requests waiting on the host, each as an immutable shared copy under a
 * sequence number, behind one mutex. Writers replace an entry's pointer instead of changing the
 * request, so readers take pointers under the lock and copy the requests after releasing it. Write
 * wakes the clients concerned through watchers kept under a second mutex; each watcher has its own
 * call mutex so that Unwatch can wait out a running callback. Intake can be closed, and each
 * addition sets the event that AddedEvent returns.
 */
#include "client/CPendingRequestTable.h"

#include <algorithm>
#include <utility>

namespace vornique {

// Held by shared_ptr, so a Notify that has copied it out still has a live object after Unwatch
// takes it off the list.
struct CPendingRequestTable::Watcher {
    Watcher(std::string name, std::function<void()> onChange)
        : ClientName(std::move(name)), OnChange(std::move(onChange)) {}

    const std::string ClientName;
    const std::function<void()> OnChange;
    // Held while OnChange runs, so Unwatch can wait out a call in progress.
    std::mutex CallMutex;
    bool Active = true;  // guarded by CallMutex
};

CPendingRequestTable& CPendingRequestTable::Instance() {
    // One table per process, built on first use.
    static CPendingRequestTable table;
    return table;
}

// Example: -5 starts at 0, so the first number given is 1; a value above MaxSequenceNo starts at
// MaxSequenceNo, and the first number then wraps to 1.
CPendingRequestTable::CPendingRequestTable(std::int32_t lastNumber)
    : m_lastNumber(std::clamp(lastNumber, 0, MaxSequenceNo)) {}

std::int32_t CPendingRequestTable::NextNumberLocked() {
    // A number still held by an entry (one left behind by a client that went
    // away) is passed over after a wrap: two entries with one number would let
    // an answer or a reply reach the wrong request.
    for (std::int32_t tries = 0; tries < MaxSequenceNo; ++tries) {
        // Numbers run from 1 to MaxSequenceNo and wrap to 1, so 0 is never given. Example: after
        // MaxSequenceNo, with 1 still held, the next number is 2.
        m_lastNumber = m_lastNumber >= MaxSequenceNo ? 1 : m_lastNumber + 1;
        if (FindLocked(m_lastNumber) == m_entries.end()) return m_lastNumber;
    }
    return m_lastNumber;
}

std::vector<CPendingRequestTable::Entry>::iterator CPendingRequestTable::FindLocked(std::int32_t sequenceNo) {
    return std::find_if(m_entries.begin(), m_entries.end(),
                        [sequenceNo](const Entry& e) { return e.SequenceNo == sequenceNo; });
}

void CPendingRequestTable::AddLocked(std::shared_ptr<CRequest> copy) {
    const std::int32_t number = NextNumberLocked();
    copy->SequenceNo = number;
    m_entries.push_back(Entry{number, std::move(copy)});
    // m_count mirrors the size so that Count can read it without the mutex.
    m_count.store(static_cast<int>(m_entries.size()), std::memory_order_relaxed);
}

void CPendingRequestTable::Add(CRequest& request) {
    // The copy is made before the lock; the caller learns the number only through
    // request.SequenceNo, which is set afterwards.
    auto copy = std::make_shared<CRequest>(request);
    {
        std::lock_guard lock(m_mutex);
        AddLocked(copy);
    }
    request.SequenceNo = copy->SequenceNo;
    // Signalled after the lock is released.
    m_added.Set();
}

bool CPendingRequestTable::AddIfOpen(CRequest& request, int& countBefore) {
    auto copy = std::make_shared<CRequest>(request);
    {
        // Checked under the lock that SetIntakeOpen also takes, so nothing
        // is added once a stop has closed intake.
        std::lock_guard lock(m_mutex);
        if (!m_intakeOpen.load()) return false;
        // countBefore holds the number of entries before this one, for example 0 for the first
        // entry of an empty table.
        countBefore = static_cast<int>(m_entries.size());
        AddLocked(copy);
    }
    request.SequenceNo = copy->SequenceNo;
    m_added.Set();
    return true;
}

void CPendingRequestTable::SetIntakeOpen(bool open) {
    std::lock_guard lock(m_mutex);
    m_intakeOpen.store(open);
}

int CPendingRequestTable::Count() const { return m_count.load(std::memory_order_relaxed); }

namespace {

// Assigning into the caller's elements reuses their text buffers, which keeps
// the host thread's snapshot every pass nearly free of allocations.
void CopyOut(const std::vector<std::shared_ptr<const CRequest>>& from, std::vector<CRequest>& out) {
    // Example: with 5 elements in out and 3 requests, out shrinks to 3 and all 3 are assigned;
    // with 2 elements and 4 requests, 2 are assigned and 2 appended.
    const std::size_t reused = std::min(out.size(), from.size());
    out.resize(reused);
    for (std::size_t i = 0; i < reused; ++i) out[i] = *from[i];
    out.reserve(from.size());
    for (std::size_t i = reused; i < from.size(); ++i) out.push_back(*from[i]);
}

// A client has something to do about its entry only once the host side is done
// with it; a wake-up for the other states would be a wasted pass.
bool ClientActsOn(std::int32_t state) { return state != Queued && state != SentToHost; }

}  // namespace

void CPendingRequestTable::SnapshotAll(std::vector<CRequest>& out) const {
    std::vector<std::shared_ptr<const CRequest>> held;
    {
        std::lock_guard lock(m_mutex);
        held.reserve(m_entries.size());
        // Only pointers are taken under the lock and the copies are made afterwards; a Write in
        // the meantime swaps the entry's pointer without touching what is held here.
        for (const Entry& e : m_entries) held.push_back(e.Request);
    }
    CopyOut(held, out);
}

void CPendingRequestTable::SnapshotByIds(const std::vector<std::uint32_t>& ids, std::vector<CRequest>& out) const {
    std::vector<std::shared_ptr<const CRequest>> held;
    if (!ids.empty()) {
        held.reserve(ids.size());
        std::lock_guard lock(m_mutex);
        // Results follow the table's order, not the order of ids. An id with no entry is left out,
        // and the search stops once as many requests as ids have been found.
        for (const Entry& e : m_entries) {
            for (std::uint32_t id : ids) {
                if (static_cast<std::int64_t>(id) != e.SequenceNo) continue;
                held.push_back(e.Request);
                if (held.size() >= ids.size()) break;
            }
            if (held.size() >= ids.size()) break;
        }
    }
    CopyOut(held, out);
}

bool CPendingRequestTable::Find(std::int32_t sequenceNo, CRequest& out) const {
    std::shared_ptr<const CRequest> found;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [sequenceNo](const Entry& e) { return e.SequenceNo == sequenceNo; });
        if (it == m_entries.end()) return false;
        found = it->Request;
    }
    // Copied after unlocking; the held pointer keeps the request alive even if the entry is
    // removed meanwhile.
    out = *found;
    return true;
}

bool CPendingRequestTable::Update(std::int32_t sequenceNo, const CRequest& request) {
    return Write(sequenceNo, nullptr, request, EWake::Now);
}

bool CPendingRequestTable::UpdateIf(std::int32_t sequenceNo, std::int32_t expectedState, const CRequest& request,
                                    EWake wake) {
    return Write(sequenceNo, &expectedState, request, wake);
}

bool CPendingRequestTable::Write(std::int32_t sequenceNo, const std::int32_t* expectedState, const CRequest& request,
                                 EWake wake) {
    auto copy = std::make_shared<const CRequest>(request);
    std::shared_ptr<const CRequest> previous;
    {
        std::lock_guard lock(m_mutex);
        auto it = FindLocked(sequenceNo);
        if (it == m_entries.end()) return false;
        // With an expected state this is a compare-and-set: a request whose state has moved on is
        // left as it is, and false is returned.
        if (expectedState != nullptr && it->Request->State != *expectedState) return false;
        previous = std::exchange(it->Request, std::move(copy));
        // The entry takes the new request's number, so a write can renumber its entry.
        it->SequenceNo = request.SequenceNo;
    }
    // Watchers are told only with EWake::Now, only when the state changed, and only about a state
    // the client acts on. If the request moved to another client name, both names are told. Notify
    // runs outside the table mutex.
    if (wake == EWake::Now && previous->State != request.State && ClientActsOn(request.State)) {
        Notify(request.ClientName);
        if (previous->ClientName != request.ClientName) Notify(previous->ClientName);
    }
    return true;
}

bool CPendingRequestTable::Remove(std::int32_t sequenceNo) {
    std::shared_ptr<const CRequest> removed;  // destroyed after the lock is released
    {
        std::lock_guard lock(m_mutex);
        auto it = FindLocked(sequenceNo);
        if (it == m_entries.end()) return false;
        removed = std::move(it->Request);
        m_entries.erase(it);
        m_count.store(static_cast<int>(m_entries.size()), std::memory_order_relaxed);
    }
    return true;
}

template <typename Predicate>
std::vector<CRequest> CPendingRequestTable::TakeOut(Predicate take) {
    std::vector<std::shared_ptr<const CRequest>> taken;
    {
        std::lock_guard lock(m_mutex);
        // Kept entries move down in order and the tail is erased; the address check keeps an entry
        // from being moved onto itself.
        auto kept = m_entries.begin();
        for (auto& e : m_entries) {
            if (take(*e.Request)) {
                taken.push_back(std::move(e.Request));
            } else {
                if (&*kept != &e) *kept = std::move(e);
                ++kept;
            }
        }
        m_entries.erase(kept, m_entries.end());
        m_count.store(static_cast<int>(m_entries.size()), std::memory_order_relaxed);
    }
    std::vector<CRequest> out;
    out.reserve(taken.size());
    // The copies are made outside the lock.
    for (const auto& r : taken) out.push_back(*r);
    return out;
}

std::vector<CRequest> CPendingRequestTable::WithdrawUnsent(std::uint64_t clientId) {
    return TakeOut([clientId](const CRequest& r) {
        // Withdrawn are this client's requests that are still Queued, along with any of its cancel
        // markers whatever their state.
        return r.ClientId == clientId && (r.State == Queued || r.ResponseMode == ModeCancelMarker);
    });
}

std::vector<CRequest> CPendingRequestTable::RemoveClient(std::uint64_t clientId) {
    return TakeOut([clientId](const CRequest& r) { return r.ClientId == clientId; });
}

void CPendingRequestTable::Watch(const std::string& clientName, std::function<void()> onChange) {
    // An empty callback is not registered.
    if (!onChange) return;
    auto watcher = std::make_shared<Watcher>(clientName, std::move(onChange));
    std::lock_guard lock(m_watchMutex);
    // A second Watch under the same name adds a second watcher; each Unwatch removes only the
    // first one found.
    m_watchers.push_back(std::move(watcher));
}

void CPendingRequestTable::Unwatch(const std::string& clientName) {
    std::shared_ptr<Watcher> watcher;
    {
        std::lock_guard lock(m_watchMutex);
        auto it = std::find_if(m_watchers.begin(), m_watchers.end(),
                               [&clientName](const auto& w) { return w->ClientName == clientName; });
        if (it == m_watchers.end()) return;
        watcher = std::move(*it);
        m_watchers.erase(it);
    }
    // A Notify may have picked the watcher up just before it left the list.
    std::lock_guard call(watcher->CallMutex);
    // Once Active is false under CallMutex, no Notify calls this watcher again, so the caller may
    // then destroy what the callback uses.
    watcher->Active = false;
}

void CPendingRequestTable::Notify(const std::string& clientName) {
    std::vector<std::shared_ptr<Watcher>> due;
    {
        std::lock_guard lock(m_watchMutex);
        for (const auto& w : m_watchers) {
            // Matching watchers are copied out so that their callbacks run without the watch mutex
            // held.
            if (w->ClientName == clientName) due.push_back(w);
        }
    }
    for (const auto& w : due) {
        std::lock_guard call(w->CallMutex);
        // A watcher unwatched after being copied out is skipped here because its Active flag is
        // false.
        if (w->Active) w->OnChange();
    }
}

CEvent& CPendingRequestTable::AddedEvent() { return m_added; }

}  // namespace vornique
