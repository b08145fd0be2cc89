#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/CEvent.h"
#include "transaction/CRequest.h"

namespace vornique {

// The one table of accepted requests, held as copies in arrival order.
// Every operation but Count holds the lock for its whole run and calls out of
// nothing while holding it.
class CPendingRequestTable {
public:
    static constexpr std::int32_t MaxSequenceNo = 999999;

    static CPendingRequestTable& Instance();

    // A table of its own (Instance() is the process's one); lastNumber is the
    // number given last, so the next Add gives lastNumber + 1.
    explicit CPendingRequestTable(std::int32_t lastNumber = 0);
    CPendingRequestTable(const CPendingRequestTable&) = delete;
    CPendingRequestTable& operator=(const CPendingRequestTable&) = delete;

    void Add(CRequest& request);
    // Add, unless intake is closed (the server is stopping); `countBefore` is
    // the number of entries the request found in the table.
    [[nodiscard]] bool AddIfOpen(CRequest& request, int& countBefore);
    void SetIntakeOpen(bool open);
    [[nodiscard]] bool IntakeOpen() const { return m_intakeOpen.load(); }
    int Count() const;
    void SnapshotAll(std::vector<CRequest>& out) const;
    void SnapshotByIds(const std::vector<std::uint32_t>& ids, std::vector<CRequest>& out) const;
    [[nodiscard]] bool Find(std::int32_t sequenceNo, CRequest& out) const;
    [[nodiscard]] bool Update(std::int32_t sequenceNo, const CRequest& request);
    // Whether an update wakes its entry's client at once, or only when the
    // writer calls Wake (a writer with something more urgent to do first).
    enum class EWake { Now, Later };
    // Writes the entry back only while it is still in `expectedState`, the
    // state the writer read: two writers working from copies (an answer and
    // an expiry, an answer and a send) never overwrite each other.
    [[nodiscard]] bool UpdateIf(std::int32_t sequenceNo, std::int32_t expectedState, const CRequest& request,
                                EWake wake = EWake::Now);
    // Wakes the watchers of `clientName`, as an update to a state its client
    // acts on does; for an update made with EWake::Later.
    void Wake(const std::string& clientName) { Notify(clientName); }
    [[nodiscard]] bool Remove(std::int32_t sequenceNo);

    // Takes out every entry of the connection that never went to the host
    // (queued requests and cancel markers, whatever their state) and returns
    // them oldest first. A request taken out here can no longer be sent: the
    // host thread's write to SentToHost is conditional on Queued.
    std::vector<CRequest> WithdrawUnsent(std::uint64_t clientId);
    // Takes out every remaining entry of the connection, oldest first.
    std::vector<CRequest> RemoveClient(std::uint64_t clientId);

    // Wake-ups, so that waiting threads need not poll: a client's watcher is
    // called (after the lock is released, on the updating thread) whenever an
    // Update moves one of that client's entries into a state its client acts
    // on (answered, cancelled, timed out, send failed, finished; not queued or
    // sent to the host, which leave the client nothing to do); AddedEvent
    // (auto-reset) is set by every Add. A watcher must be quick and must not
    // call back into the table.
    // A name may be watched more than once (a connection name can be reused
    // while the old connection is still leaving); Unwatch ends the oldest
    // watch of the name and returns only once that watcher is not running and
    // will never run again.
    void Watch(const std::string& clientName, std::function<void()> onChange);
    void Unwatch(const std::string& clientName);
    CEvent& AddedEvent();

private:
    // Entries are immutable once stored, so readers copy them outside the
    // lock; SequenceNo is kept beside the pointer to scan without chasing it.
    struct Entry {
        std::int32_t SequenceNo;
        std::shared_ptr<const CRequest> Request;
    };
    struct Watcher;

    std::int32_t NextNumberLocked();
    std::vector<Entry>::iterator FindLocked(std::int32_t sequenceNo);
    void AddLocked(std::shared_ptr<CRequest> copy);
    template <typename Predicate>
    std::vector<CRequest> TakeOut(Predicate take);
    bool Write(std::int32_t sequenceNo, const std::int32_t* expectedState, const CRequest& request, EWake wake);
    void Notify(const std::string& clientName);

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::int32_t m_lastNumber;
    std::atomic<int> m_count{0};
    std::atomic<bool> m_intakeOpen{true};

    std::mutex m_watchMutex;
    std::list<std::shared_ptr<Watcher>> m_watchers;

    CEvent m_added{CEvent::Mode::AutoReset};
};

}  // namespace vornique
