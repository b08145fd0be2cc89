#pragma once

#include <cstdint>
#include <string>

namespace vornique {

// How a request accepted for the host ended, as the transaction journal keeps
// it. The numbers are stored; never renumber them.
enum class JournalOutcome : std::int32_t {
    Queued = 0,        // accepted, not yet sent
    Sent = 1,          // written ahead: the host library is about to get it or has it
    Approved = 2,
    Declined = 3,
    TimedOut = 4,      // no answer within the answer limit; the lane got 1007
    SendFailed = 5,    // the library says it did not leave
    ShortAnswer = 6,   // an answer too short to read; the lane got 4001
    Cancelled = 7,     // cancelled by its lane before it was sent
    Withdrawn = 8,     // never sent: its lane or the server went first
    Interrupted = 9,   // the server stopped or died while the host held it
};

// Whether the final reply reached the lane: its bytes were written to the
// connection while it was open both ways (no end-of-file or error seen before,
// during or just after the write). Not that the point of sale read them.
enum class JournalDelivery : std::int32_t {
    Pending = 0,
    Delivered = 1,
    NotDelivered = 2,  // the write failed, or the lane had gone or was going
};

// An answer that came after the request was settled by its time-out. It is
// noted for the operator and may raise the row's doubt, never clear it.
enum class JournalLateAnswer : std::int32_t {
    None = 0,
    Approved = 1,
    Declined = 2,
};

// Why a row is in doubt: the host may have moved money and the lane was not
// told it did. The numbers are stored.
enum class DoubtKind : std::int32_t {
    None = 0,
    NoAnswer = 1,              // sent, never answered (time-out, dropped answer, lane gone)
    Interrupted = 2,           // the server stopped or died while the host held it
    ApprovedAfterTimeout = 3,  // a late approval after the lane was told 1007
    NotDelivered = 4,          // approved, but the reply never reached the lane
    ShortAnswer = 5,           // the host's answer could not be read; the lane got 4001
};

struct CJournalFacts {
    JournalOutcome Outcome = JournalOutcome::Queued;
    JournalDelivery Delivery = JournalDelivery::Pending;
    JournalLateAnswer Late = JournalLateAnswer::None;
};

// The one rule of what is in doubt.
DoubtKind InDoubtKind(const CJournalFacts& facts);
inline bool IsInDoubt(const CJournalFacts& facts) { return InDoubtKind(facts) != DoubtKind::None; }

const char* OutcomeText(JournalOutcome outcome);
const char* DeliveryText(JournalDelivery delivery);
const char* DoubtText(DoubtKind kind);
// What an operator does about a row of this kind.
const char* DoubtAdvice(DoubtKind kind);

}  // namespace vornique
