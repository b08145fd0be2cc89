#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "transaction/HostMessage.h"

namespace vornique {

// The one request the host holds for the link: its number and when it was
// sent (HostClockNow units).
struct COutstandingRequest {
    std::int32_t SequenceNo = 0;
    std::int64_t SentTime = 0;
};
enum class EOutstandingEnd { Answered, Expired, NotSent };

// The host link's slot for its outstanding request, shared by the host
// thread and the library's answer thread. Only the request's answer or its
// expiry frees the slot; an answer naming anything else settles nothing, so
// each time-out cannot leave one more request queued at the host. Whoever
// ends it (answer, expiry, failed send) is the one writer of its outcome.
class COutstandingSlot {
public:
    void Begin(std::int32_t sequenceNo, std::int64_t sentTime);
    // True, and the slot free, when `sequenceNo` was the outstanding request.
    // `settle` (quick; it may write the table and the log) records the
    // outcome before the slot is free, so the next request never overtakes it.
    [[nodiscard]] bool End(std::int32_t sequenceNo, EOutstandingEnd how = EOutstandingEnd::Answered,
                           const std::function<void()>& settle = {});
    // Ends the outstanding request once `now` is past its limit, calling
    // `settle` with its number first; its number.
    std::optional<std::int32_t> Expire(std::int64_t now, std::int64_t limit,
                                       const std::function<void(std::int32_t)>& settle = {});
    [[nodiscard]] std::optional<COutstandingRequest> Current() const;
    [[nodiscard]] bool Busy() const { return Current().has_value(); }
    // How the request `sequenceNo` stopped being outstanding, if it was the
    // last one to.
    [[nodiscard]] std::optional<EOutstandingEnd> HowEnded(std::int32_t sequenceNo) const;

private:
    void EndLocked(EOutstandingEnd how);

    mutable std::mutex m_mutex;
    std::optional<COutstandingRequest> m_request;
    std::int32_t m_lastEnded = 0;
    EOutstandingEnd m_lastHow = EOutstandingEnd::Answered;
};

// Three characters from the last host answer that settled a request, sent
// with the next request; "000" until an answer has supplied one.
class CCarryCode {
public:
    [[nodiscard]] std::string Get() const;
    void Set(const std::string& code);

private:
    mutable std::mutex m_mutex;
    std::string m_value = InitialCarryCode;
};

}  // namespace vornique
