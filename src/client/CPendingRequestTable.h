#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <list>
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
    static CPendingRequestTable& Instance();

    void Add(CRequest& request);
    int Count() const;
    void SnapshotAll(std::vector<CRequest>& out) const;
    void SnapshotByIds(const std::vector<std::uint32_t>& ids, std::vector<CRequest>& out) const;
    bool Find(std::int32_t sequenceNo, CRequest& out) const;
    bool Update(std::int32_t sequenceNo, const CRequest& request);
    bool Remove(std::int32_t sequenceNo);

    // Wake-ups, so that waiting threads need not poll: a client's watcher is
    // called (after the lock is released, on the updating thread) whenever an
    // Update changes the state of one of that client's entries; AddedEvent
    // (auto-reset) is set by every Add. A watcher must be quick and must not
    // call back into the table.
    void Watch(const std::string& clientName, std::function<void()> onChange);
    void Unwatch(const std::string& clientName);
    CEvent& AddedEvent();
};

}  // namespace vornique
