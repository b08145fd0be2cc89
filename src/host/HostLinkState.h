#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/CEvent.h"

namespace vornique {

// Process-wide state of the host link, shared by the host thread, the
// library's answer thread and the interface controller.

// Manual-reset; while signalled nothing is sent to the host.
CEvent& ShutdownEvent();

// Manual-reset; signalled from a send until its answer, failure or time-out.
// Set and reset only through the outstanding request below.
CEvent& HostBusyEvent();

// The one request the host holds for the link: its number and when it was
// sent (HostClockNow units). Only its answer or its expiry frees the link;
// an answer naming anything else settles nothing, so each time-out cannot
// leave one more request queued at the host. Whoever ends it (answer, expiry,
// failed send) is the one writer of its outcome.
struct COutstandingRequest {
    std::int32_t SequenceNo = 0;
    std::int64_t SentTime = 0;
};
enum class EOutstandingEnd { Answered, Expired, NotSent };
void BeginOutstanding(std::int32_t sequenceNo, std::int64_t sentTime);
// True, and the link free, when `sequenceNo` was the outstanding request.
// `settle` (quick; it may write the table and the log) records the outcome
// before the link is free, so the next request never overtakes it.
[[nodiscard]] bool EndOutstanding(std::int32_t sequenceNo, EOutstandingEnd how = EOutstandingEnd::Answered,
                                  const std::function<void()>& settle = {});
// Ends the outstanding request once `now` is past its limit, calling
// `settle` with its number first; its number.
std::optional<std::int32_t> ExpireOutstanding(std::int64_t now, std::int64_t limit,
                                              const std::function<void(std::int32_t)>& settle = {});
std::optional<COutstandingRequest> CurrentOutstanding();
// How the request `sequenceNo` stopped being outstanding, if it was the last
// one to.
std::optional<EOutstandingEnd> HowOutstandingEnded(std::int32_t sequenceNo);

// Three characters from the last matched host answer, sent with the next
// request; "000" until an answer has supplied one.
std::string HostCarryCode();
void SetHostCarryCode(const std::string& code);

}  // namespace vornique
