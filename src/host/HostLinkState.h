#pragma once

#include <string>

#include "platform/CEvent.h"

namespace vornique {

// Process-wide state of the host link, shared by the host thread and the
// library's answer thread (tests look at it too).

// Manual-reset; while signalled nothing is sent to the host.
CEvent& ShutdownEvent();

// Manual-reset; signalled from a send until its answer, failure or time-out.
CEvent& HostBusyEvent();

// Three characters from the last matched host answer, sent with the next
// request; "000" until an answer has supplied one.
std::string HostCarryCode();
void SetHostCarryCode(const std::string& code);

}  // namespace vornique
