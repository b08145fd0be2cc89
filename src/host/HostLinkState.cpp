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
