#include <algorithm>
#include <chrono>

#include "client/CClientHandler.h"
#include "client/CPendingRequestTable.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "platform/Timing.h"
#include "transaction/ResponseDocuments.h"

namespace vornique {

namespace {

constexpr const char* RequestLine = "Request ->[%s] from %s";

constexpr std::int32_t CodeUserAbort = 1010;
constexpr std::int32_t CodeHostTimeout = 1007;
constexpr std::int32_t CodeHostSendFailed = 4003;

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

std::int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string MaskRequestText(const std::string& text) {
    std::string masked = text;
    MaskValue(text, masked, "Track2=", 4, true);
    // Also beside Track2: a keyed number sent along with the track is just as
    // much card data.
    MaskValue(text, masked, "AcctNo=", 4, false);
    MaskValue(text, masked, "ExpDate=", 0, false);
    MaskValue(text, masked, "CVVData=", 0, false);
    return masked;
}

void CClientHandler::HandleMessage(const std::string& text) {
    CRequest request;
    request.SetRequestText(text);
    request.ClientName = m_clientName;
    (void)CTrafficLog::Instance().Write(RequestLine, MaskRequestText(request.GetBodyText()).c_str(),
                                        m_clientName.c_str());

    if (request.ResponseMode == ModeRefused) {
        (void)SendReply(request.BuildErrorReply());
        return;
    }
    if (request.TranCodeId == TranServerVersion) {
        (void)SendReply(BuildServerVersionReply(request));
        return;
    }
    auto& table = CPendingRequestTable::Instance();
    if (request.ResponseMode == ModeAccepted) {
        (void)SendReply(BuildQueuedReply(request, table.Count()));
    }
    // Mode accepted or cancel marker: both wait in the table, the marker unanswered.
    request.State = Queued;
    if (request.ResponseMode == ModeAccepted && m_journal != nullptr) m_journal->RecordAccepted(request);
    table.Add(request);
    m_pendingIds.push_back(static_cast<std::uint32_t>(request.SequenceNo));
}

void CClientHandler::ProcessPending() {
    if (m_pendingIds.empty()) return;
    auto& table = CPendingRequestTable::Instance();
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
        std::string reply;
        switch (copy.State) {
            case AnsweredApproved:
                reply = copy.GetFinalReply();
                break;
            case AnsweredDeclined:
                if (NeedsSecondAttempt(copy)) {
                    CRequest second = MakeSecondAttempt(copy);
                    second.State = Queued;
                    if (m_journal != nullptr) m_journal->RecordAccepted(second, copy.JournalId);
                    table.Add(second);
                    m_pendingIds.push_back(static_cast<std::uint32_t>(second.SequenceNo));
                    copy.State = Finished;
                    (void)table.Update(copy.SequenceNo, copy);
                    continue;
                }
                reply = copy.GetFinalReply();
                break;
            case Cancelled:
                copy.ReturnCode = CodeUserAbort;
                reply = copy.BuildErrorReply();
                break;
            case TimedOut:
                copy.ReturnCode = CodeHostTimeout;
                reply = copy.BuildErrorReply();
                break;
            case SendFailed:
                copy.ReturnCode = CodeHostSendFailed;
                reply = copy.BuildErrorReply();
                break;
            default:
                continue;
        }
        // A failed send is logged by SendReply; the entry is done all the same.
        const bool delivered = SendReply(reply);
        if (m_journal != nullptr) m_journal->RecordDelivery(copy.JournalId, delivered);
        m_repliedIds.push_back(static_cast<std::uint32_t>(copy.SequenceNo));
        copy.State = Finished;
        (void)table.Update(copy.SequenceNo, copy);
    }
}

void CClientHandler::RemoveFinished() {
    if (m_pendingIds.empty()) return;
    auto& table = CPendingRequestTable::Instance();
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
    auto& table = CPendingRequestTable::Instance();
    table.SnapshotByIds(m_pendingIds, m_work);
    for (const CRequest& copy : m_work) {
        if (m_journal != nullptr && copy.State != Finished) m_journal->RecordLaneGone(copy.JournalId);
        (void)table.Remove(copy.SequenceNo);
    }
    m_pendingIds.clear();
    m_repliedIds.clear();
}

void CClientHandler::RecordLaneGone() {
    if (m_journal == nullptr || m_pendingIds.empty()) return;
    CPendingRequestTable::Instance().SnapshotByIds(m_pendingIds, m_work);
    for (const CRequest& copy : m_work) {
        if (copy.State != Finished) m_journal->RecordLaneGone(copy.JournalId);
    }
}

}  // namespace vornique
