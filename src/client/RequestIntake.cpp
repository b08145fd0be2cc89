#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

#include "stats/CStats.h"
#include "client/CClientHandler.h"
#include "client/CPendingRequestTable.h"
#include "log/CTrafficLog.h"
#include "log/LogMasking.h"
#include "platform/ControlChars.h"
#include "platform/Tick.h"
#include "platform/Timing.h"
#include "transaction/CCmdResponse.h"
#include "transaction/ResponseDocuments.h"

namespace vornique {

namespace {

constexpr const char* RequestLine = "Request ->[%s] from %s";

std::size_t FieldEnd(const std::string& text, std::size_t from) {
    const std::size_t end = text.find(FS, from);
    return end == std::string::npos ? text.size() : end;
}

// Masks, at every occurrence of `key`, its value from `shown` characters into
// it up to its field's end. Every occurrence, not only the first: a card
// number hidden behind an earlier key of the same name (or inside another
// value) must not reach the log in clear.
void MaskValue(const std::string& original, std::string& masked, const char* key, std::size_t shown,
               bool keepEquals) {
    const std::size_t keyLength = std::char_traits<char>::length(key);
    for (std::size_t at = original.find(key); at != std::string::npos; at = original.find(key, at + keyLength)) {
        const std::size_t valueStart = at + keyLength;
        const std::size_t end = FieldEnd(original, valueStart);
        // A value no longer than the shown part stays as it is; the mask never
        // runs on into the next field.
        for (std::size_t i = std::min(valueStart + shown, end); i < end; ++i) {
            if (!(keepEquals && masked[i] == '=')) masked[i] = 'X';
        }
    }
}

// Items whose values come from the lane's configuration, never from a
// cashier: a long merchant or terminal number stays readable.
constexpr std::string_view ConfiguredKeys[] = {"MerchantID=", "TerminalID="};

std::int64_t SteadyMs() { return SteadyClockMs(); }

constexpr const char* WithdrawnGoneLine = "Request %06d withdrawn: client gone before sending (Acct %s)";
constexpr const char* WithdrawnOfflineLine = "Request %06d withdrawn: server going off line (Acct %s)";

}  // namespace

std::string MaskRequestText(const std::string& text, bool withTrace) {
    std::string masked = text;
    MaskValue(text, masked, "Track2=", 4, true);
    // Also beside Track2: a keyed number sent along with the track is just as
    // much card data.
    MaskValue(text, masked, "AcctNo=", 4, false);
    MaskValue(text, masked, "ExpDate=", 0, false);
    MaskValue(text, masked, "CVVData=", 0, false);
    // A card number typed into free text (Memo, InvoiceNo, OperatorID, the
    // trace, a key this server does not read): every item's value but those
    // the lane's configuration gives.
    std::size_t start = 0;
    if (withTrace) {
        start = FieldEnd(masked, 0);
        MaskCardNumbers(masked, 0, start);
    }
    for (; start < masked.size(); ++start) {
        const std::size_t end = FieldEnd(masked, start);
        const std::string_view item = std::string_view(masked).substr(start, end - start);
        const std::size_t equals = item.find('=');
        const bool configured = std::any_of(std::begin(ConfiguredKeys), std::end(ConfiguredKeys),
                                            [&](std::string_view key) { return item.starts_with(key); });
        if (equals != std::string_view::npos && !configured) MaskCardNumbers(masked, start + equals + 1, end);
        start = end;
    }
    return masked;
}

void CClientHandler::HandleMessage(const std::string& text) {
    const COpenedMessage message = OpenMessage(text, *m_services.Crypto);
    CRequest request = CRequest::FromMessage(message);
    request.ClientName = m_clientName;
    (void)m_services.Log->Write(RequestLine, MaskRequestText(message.LoggedText(), !message.Decrypted).c_str(),
                                m_clientName.c_str());

    auto& counters = *m_services.Counters;
    if (request.ResponseMode == ModeRefused) {
        counters.Requests.Add(request.Fields.TranCodeId, request.ReturnCode);
        (void)SendReply(m_replies.Error(request, request.ReturnCode).Frame);
        return;
    }
    if (request.Fields.TranCodeId == TranServerVersion) {
        counters.Requests.Add(request.Fields.TranCodeId, ReturnCodes::ServerVersion);
        (void)SendReply(m_replies.ServerVersion(request).Frame);
        return;
    }
    auto& table = *m_services.Table;
    // Mode accepted or cancel marker: both wait in the table, the marker
    // unanswered. While the server stops nothing new is taken: the request
    // is refused, never acknowledged.
    request.State = Queued;
    request.ClientId = m_clientId;
    // The row's number goes with the entry; the row itself is written only
    // for a request the table took.
    CTransactionJournal* const journal = m_services.Journal;
    const bool journaled = request.ResponseMode == ModeAccepted && journal != nullptr;
    if (journaled) journal->AssignRow(request);
    int countBefore = 0;
    if (!table.AddIfOpen(request, countBefore)) {
        if (request.ResponseMode == ModeAccepted) {
            counters.Requests.Add(request.Fields.TranCodeId, CodeOffline);
            SendLoginReply(CodeOffline, "E", OfflineText, request.Envelope.UserTraceData);
        }
        return;
    }
    if (journaled) journal->RecordAccepted(request);
    m_pendingIds.push_back(static_cast<std::uint32_t>(request.SequenceNo));
    if (request.ResponseMode == ModeAccepted) {
        counters.Acknowledgements.fetch_add(1, std::memory_order_relaxed);
        // Its final reply is sent by this thread only, so it cannot overtake.
        (void)SendReply(BuildQueuedReply(request.Envelope, countBefore));
    } else if (request.ResponseMode == ModeCancelMarker) {
        counters.CancelMarkers.fetch_add(1, std::memory_order_relaxed);
    }
}

void CClientHandler::Forget(std::int32_t sequenceNo) {
    const auto id = static_cast<std::uint32_t>(sequenceNo);
    std::erase(m_pendingIds, id);
    std::erase(m_repliedIds, id);
}

void CClientHandler::WithdrawUnsent(bool tellClient) {
    auto withdrawn = m_services.Table->WithdrawUnsent(m_clientId);
    for (const CRequest& request : withdrawn) {
        Forget(request.SequenceNo);
        if (request.ResponseMode != ModeAccepted || request.State != Queued) continue;
        if (m_services.Journal != nullptr) m_services.Journal->RecordLaneGone(request.JournalId, true);
        m_services.Counters->Withdrawn.fetch_add(1, std::memory_order_relaxed);
        (void)m_services.Log->Write(tellClient ? WithdrawnOfflineLine : WithdrawnGoneLine,
                                            static_cast<int>(request.SequenceNo),
                                            MaskAccount(request.Fields.AcctNo).c_str());
        if (!tellClient) continue;
        m_services.Counters->Requests.Add(request.Fields.TranCodeId, CodeOffline);
        SendLoginReply(CodeOffline, "E", OfflineText, request.Envelope.UserTraceData);
    }
}

void CClientHandler::LeaveTable() {
    WithdrawUnsent(false);
    // Whatever else is left (answered and never delivered, finished, sent
    // and in doubt) leaves with the connection; a sent request's answer is
    // still logged when it comes.
    for (const CRequest& request : m_services.Table->RemoveClient(m_clientId)) {
        Forget(request.SequenceNo);
        // Sent, or answered and never delivered: its lane will not hear of it.
        if (m_services.Journal != nullptr && request.State != Finished) m_services.Journal->RecordLaneGone(request.JournalId);
    }
    m_pendingIds.clear();
    m_repliedIds.clear();
}

void CClientHandler::ProcessPending() {
    if (m_pendingIds.empty()) return;
    auto& table = *m_services.Table;
    CTransactionJournal* const journal = m_services.Journal;
    table.SnapshotByIds(m_pendingIds, m_work);
    for (CRequest& copy : m_work) {
        // A host answer that came after the time-out reply may have made the
        // entry an answered one again: one request, one final reply.
        if (std::find(m_repliedIds.begin(), m_repliedIds.end(), static_cast<std::uint32_t>(copy.SequenceNo)) !=
            m_repliedIds.end()) {
            if (copy.State != Finished) {
                copy.State = Finished;
                (void)table.Update(copy.SequenceNo, copy);
            }
            continue;
        }
        if (copy.State == AnsweredDeclined && NeedsSecondAttempt(copy)) {
            // The first try is remembered as answered, as a timed-out one
            // is: nothing may make it answered again.
            const std::int32_t read = copy.State;
            copy.State = Finished;
            if (!table.UpdateIf(copy.SequenceNo, read, copy)) continue;
            m_repliedIds.push_back(static_cast<std::uint32_t>(copy.SequenceNo));
            CRequest second = MakeSecondAttempt(copy);
            second.State = Queued;
            second.ClientId = m_clientId;
            if (journal != nullptr) journal->RecordAccepted(second, copy.JournalId);
            table.Add(second);
            m_pendingIds.push_back(static_cast<std::uint32_t>(second.SequenceNo));
            continue;
        }
        const std::optional<CReply> reply = m_replies.Final(copy);
        if (!reply) continue;
        m_services.Counters->Requests.Add(copy.Fields.TranCodeId, reply->ReturnCode);
        // A failed send is logged by SendReply; the entry is done all the same.
        const bool delivered = SendReply(reply->Frame);
        if (journal != nullptr) journal->RecordDelivery(copy.JournalId, delivered);
        m_repliedIds.push_back(static_cast<std::uint32_t>(copy.SequenceNo));
        copy.State = Finished;
        (void)table.Update(copy.SequenceNo, copy);
    }
}

void CClientHandler::RemoveFinished() {
    if (m_pendingIds.empty()) return;
    auto& table = *m_services.Table;
    table.SnapshotByIds(m_pendingIds, m_work);
    for (const CRequest& copy : m_work) {
        if (copy.State != Finished) continue;
        (void)table.Remove(copy.SequenceNo);
        const auto it = std::find(m_pendingIds.begin(), m_pendingIds.end(), static_cast<std::uint32_t>(copy.SequenceNo));
        if (it != m_pendingIds.end()) m_pendingIds.erase(it);
        const auto replied =
            std::find(m_repliedIds.begin(), m_repliedIds.end(), static_cast<std::uint32_t>(copy.SequenceNo));
        if (replied != m_repliedIds.end()) m_repliedIds.erase(replied);
    }
}

void CClientHandler::WaitForOutstanding() {
    // Nobody is left to take a reply for what was never sent.
    WithdrawUnsent(false);
    if (m_pendingIds.empty()) return;
    const std::int64_t deadline = SteadyMs() + Timings().OutstandingWait.count();
    while (SteadyMs() < deadline) {
        // A settled entry or the server going offline cuts the pause short.
        (void)WaitForWake(Timings().OutstandingPoll);
        ProcessPending();
        RemoveFinished();
        if (m_pendingIds.empty()) return;
        if (GoingOffline()) return;
    }
    auto& table = *m_services.Table;
    table.SnapshotByIds(m_pendingIds, m_work);
    for (const CRequest& copy : m_work) {
        if (m_services.Journal != nullptr && copy.State != Finished) m_services.Journal->RecordLaneGone(copy.JournalId);
        (void)table.Remove(copy.SequenceNo);
    }
    m_pendingIds.clear();
    m_repliedIds.clear();
}

}  // namespace vornique
