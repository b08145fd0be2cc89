/*
 * Implements the outstanding-request slot and the carry code shared by the host thread and the
 * library's answer thread. Every method takes the object's own mutex, and End and Expire run their
 * settle callback while holding it, so the outcome is written before the slot reads as free.
 */
#include "host/HostLinkState.h"

namespace vornique {

// The caller holds m_mutex and m_request is set; the number and cause are kept so HowEnded can
// still answer once the slot is empty.
void COutstandingSlot::EndLocked(EOutstandingEnd how) {
    m_lastEnded = m_request->SequenceNo;
    m_lastHow = how;
    m_request.reset();
}

void COutstandingSlot::Begin(std::int32_t sequenceNo, std::int64_t sentTime) {
    std::lock_guard lock(m_mutex);
    m_request = COutstandingRequest{sequenceNo, sentTime};
}

bool COutstandingSlot::End(std::int32_t sequenceNo, EOutstandingEnd how, const std::function<void()>& settle) {
    std::lock_guard lock(m_mutex);
    if (!m_request || m_request->SequenceNo != sequenceNo) return false;
    if (settle) settle();
    EndLocked(how);
    return true;
}

std::optional<std::int32_t> COutstandingSlot::Expire(std::int64_t now, std::int64_t limit,
                                                     const std::function<void(std::int32_t)>& settle) {
    std::lock_guard lock(m_mutex);
    // Expiry needs now strictly past SentTime plus limit: sent at 1000 with limit 500, the request
    // survives at 1500 and expires at 1501.
    if (!m_request || m_request->SentTime + limit >= now) return std::nullopt;
    const std::int32_t expired = m_request->SequenceNo;
    if (settle) settle(expired);
    EndLocked(EOutstandingEnd::Expired);
    return expired;
}

std::optional<EOutstandingEnd> COutstandingSlot::HowEnded(std::int32_t sequenceNo) const {
    std::lock_guard lock(m_mutex);
    // Answers only for the number that ended last, and not while that same number is outstanding
    // again.
    if (m_lastEnded != sequenceNo || (m_request && m_request->SequenceNo == sequenceNo)) return std::nullopt;
    return m_lastHow;
}

std::optional<COutstandingRequest> COutstandingSlot::Current() const {
    std::lock_guard lock(m_mutex);
    return m_request;
}

std::string CCarryCode::Get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
}

void CCarryCode::Set(const std::string& code) {
    std::lock_guard lock(m_mutex);
    m_value = code;
}

}  // namespace vornique
