#include "host/HostLinkState.h"

#include <mutex>

namespace vornique {

namespace {

struct CarryCode {
    std::mutex mutex;
    std::string value = "000";
};

CarryCode& Carry() {
    static CarryCode carry;
    return carry;
}

}  // namespace

CEvent& ShutdownEvent() {
    static CEvent event(CEvent::Mode::ManualReset);
    return event;
}

CEvent& HostBusyEvent() {
    static CEvent event(CEvent::Mode::ManualReset);
    return event;
}

namespace {

struct Outstanding {
    std::mutex mutex;
    std::optional<COutstandingRequest> request;
    std::int32_t lastEnded = 0;
    EOutstandingEnd lastHow = EOutstandingEnd::Answered;

    void EndLocked(EOutstandingEnd how) {
        lastEnded = request->SequenceNo;
        lastHow = how;
        request.reset();
        HostBusyEvent().Reset();
    }
};

Outstanding& TheOutstanding() {
    static Outstanding outstanding;
    return outstanding;
}

}  // namespace

void BeginOutstanding(std::int32_t sequenceNo, std::int64_t sentTime) {
    auto& o = TheOutstanding();
    std::lock_guard lock(o.mutex);
    o.request = COutstandingRequest{sequenceNo, sentTime};
    HostBusyEvent().Set();
}

bool EndOutstanding(std::int32_t sequenceNo, EOutstandingEnd how, const std::function<void()>& settle) {
    auto& o = TheOutstanding();
    std::lock_guard lock(o.mutex);
    if (!o.request || o.request->SequenceNo != sequenceNo) return false;
    if (settle) settle();
    o.EndLocked(how);
    return true;
}

std::optional<std::int32_t> ExpireOutstanding(std::int64_t now, std::int64_t limit,
                                              const std::function<void(std::int32_t)>& settle) {
    auto& o = TheOutstanding();
    std::lock_guard lock(o.mutex);
    if (!o.request) {
        // Busy with nothing outstanding (set from outside): nothing to wait for.
        HostBusyEvent().Reset();
        return std::nullopt;
    }
    if (o.request->SentTime + limit >= now) return std::nullopt;
    const std::int32_t expired = o.request->SequenceNo;
    if (settle) settle(expired);
    o.EndLocked(EOutstandingEnd::Expired);
    return expired;
}

std::optional<EOutstandingEnd> HowOutstandingEnded(std::int32_t sequenceNo) {
    auto& o = TheOutstanding();
    std::lock_guard lock(o.mutex);
    if (o.lastEnded != sequenceNo || (o.request && o.request->SequenceNo == sequenceNo)) return std::nullopt;
    return o.lastHow;
}

std::optional<COutstandingRequest> CurrentOutstanding() {
    auto& o = TheOutstanding();
    std::lock_guard lock(o.mutex);
    return o.request;
}

std::string HostCarryCode() {
    auto& carry = Carry();
    std::lock_guard lock(carry.mutex);
    return carry.value;
}

void SetHostCarryCode(const std::string& code) {
    auto& carry = Carry();
    std::lock_guard lock(carry.mutex);
    carry.value = code;
}

}  // namespace vornique
