#include "journal/JournalRules.h"

namespace vornique {

DoubtKind InDoubtKind(const CJournalFacts& facts) {
    switch (facts.Outcome) {
        case JournalOutcome::Sent:
            // Still at the host: in doubt only once its lane has gone, since
            // then nobody will be told whatever the host decides.
            return facts.Delivery == JournalDelivery::NotDelivered ? DoubtKind::NoAnswer : DoubtKind::None;
        case JournalOutcome::Interrupted:
            return DoubtKind::Interrupted;
        case JournalOutcome::TimedOut:
            // A late answer is information, never proof: it names its request
            // only by number, which is all the host sends back. An approval
            // raises the doubt; a decline leaves it as it is, for the
            // operator to resolve.
            return facts.Late == JournalLateAnswer::Approved ? DoubtKind::ApprovedAfterTimeout : DoubtKind::NoAnswer;
        case JournalOutcome::Approved:
            return facts.Delivery == JournalDelivery::NotDelivered ? DoubtKind::NotDelivered : DoubtKind::None;
        case JournalOutcome::ShortAnswer:
            // 4001 tells the lane nothing about the money, delivered or not;
            // a declining late reading of it is not possible.
            return DoubtKind::ShortAnswer;
        case JournalOutcome::Queued:
        case JournalOutcome::Declined:
        case JournalOutcome::SendFailed:
        case JournalOutcome::Cancelled:
        case JournalOutcome::Withdrawn:
            return DoubtKind::None;
    }
    return DoubtKind::None;
}

const char* OutcomeText(JournalOutcome outcome) {
    switch (outcome) {
        case JournalOutcome::Queued: return "queued";
        case JournalOutcome::Sent: return "sent";
        case JournalOutcome::Approved: return "approved";
        case JournalOutcome::Declined: return "declined";
        case JournalOutcome::TimedOut: return "timed out";
        case JournalOutcome::SendFailed: return "send failed";
        case JournalOutcome::ShortAnswer: return "short answer";
        case JournalOutcome::Cancelled: return "cancelled";
        case JournalOutcome::Withdrawn: return "withdrawn before sending";
        case JournalOutcome::Interrupted: return "stopped while at the host";
    }
    return "unknown";
}

const char* DeliveryText(JournalDelivery delivery) {
    switch (delivery) {
        case JournalDelivery::Pending: return "not yet";
        case JournalDelivery::Delivered: return "delivered";
        case JournalDelivery::NotDelivered: return "not delivered";
    }
    return "unknown";
}

const char* DoubtText(DoubtKind kind) {
    switch (kind) {
        case DoubtKind::None: return "";
        case DoubtKind::NoAnswer: return "sent, never answered";
        case DoubtKind::Interrupted: return "server stopped while the host held it";
        case DoubtKind::ApprovedAfterTimeout: return "approved after the time-out reply";
        case DoubtKind::NotDelivered: return "approved, reply not delivered";
        case DoubtKind::ShortAnswer: return "short answer from the host";
    }
    return "";
}

const char* DoubtAdvice(DoubtKind kind) {
    switch (kind) {
        case DoubtKind::None: return "";
        case DoubtKind::ApprovedAfterTimeout:
            return "A late answer says the host approved it (it names the request only by number): check the "
                   "card's balance, then void it, or complete the sale at the lane without charging again.";
        case DoubtKind::NotDelivered:
            return "The host approved it: void it, or complete the sale at the lane without charging again.";
        case DoubtKind::NoAnswer:
        case DoubtKind::Interrupted:
        case DoubtKind::ShortAnswer:
            return "Ask the host (or check the card's balance) whether it was applied; void it if it was.";
    }
    return "";
}

}  // namespace vornique
