#include "host/CVedeHostLink.h"

#include <condition_variable>
#include <system_error>

#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "log/CTrafficLog.h"
#include "platform/ThreadTuning.h"
#include "platform/Timing.h"
#include "transaction/HostMessage.h"

namespace vornique {

namespace {

constexpr const char* TruncatedText = "{Truncated}";
constexpr std::chrono::microseconds HostThreadSlice{100};
// Stands in for the host request of a transaction that has none to send.
constexpr const char* NoHostRequestText = "No host request for this transaction.";

// What OnHostResponse, running on the library's thread, may reach of the
// running link. Close waits until no answer is inside, so the observer and
// the link's event are never used after Stop has returned.
class CCallbackGate {
public:
    struct Target {
        IHostLinkObserver* Observer = nullptr;
        CEvent* Answered = nullptr;
        CTransactionJournal* Journal = nullptr;
        const void* Owner = nullptr;
    };

    static CCallbackGate& Instance() {
        static CCallbackGate gate;
        return gate;
    }

    void Open(const Target& target) {
        std::lock_guard lock(m_mutex);
        m_target = target;
    }

    void Close(const void* owner) {
        std::unique_lock lock(m_mutex);
        if (m_target.Owner != owner) return;
        m_target = {};
        m_idle.wait(lock, [this] { return m_inside == 0; });
    }

    Target Enter() {
        std::lock_guard lock(m_mutex);
        ++m_inside;
        return m_target;
    }

    void Leave() {
        std::lock_guard lock(m_mutex);
        if (--m_inside == 0) m_idle.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    Target m_target;
    int m_inside = 0;
};

class CGateScope {
public:
    CGateScope() : m_target(CCallbackGate::Instance().Enter()) {}
    ~CGateScope() { CCallbackGate::Instance().Leave(); }
    CGateScope(const CGateScope&) = delete;
    CGateScope& operator=(const CGateScope&) = delete;
    const CCallbackGate::Target& Target() const { return m_target; }

private:
    CCallbackGate::Target m_target;
};

// The answer limit in units of the host clock, rounded down like the
// original whole-second arithmetic.
std::int64_t AnswerLimitUnits() {
    const auto resolution = Timings().HostClockResolution.count();
    return Timings().HostAnswerLimit.count() / (resolution > 0 ? resolution : 1);
}

}  // namespace

void OnHostResponse(const char* data, std::int32_t length) {
    const std::string answer = (data != nullptr && length > 0) ? std::string(data, static_cast<std::size_t>(length))
                                                               : std::string();
    CGateScope gate;
    if (gate.Target().Observer != nullptr) gate.Target().Observer->HostResponse();

    auto& log = CTrafficLog::Instance();
    auto& table = CPendingRequestTable::Instance();
    const std::string tag = HostAnswerTag(answer);
    if (tag.size() < 6) {
        log.Write("GOT SHORT RESPONSE TAG FROM VEDE ->%s", answer.c_str());
    } else {
        const auto sequenceNo = HostAnswerSequenceNo(tag);
        CRequest request;
        CTransactionJournal* const journal = gate.Target().Journal;
        if (!sequenceNo || !table.Find(*sequenceNo, request)) {
            log.Write("GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->%s", answer.c_str());
            if (sequenceNo && journal != nullptr) {
                // Its entry left the table (its lane went): the journal still
                // takes the answer for the row it sent.
                CRequest parsed;
                parsed.HostResponse = answer;
                parsed.ParseHostResponse();
                journal->RecordLateAnswer(*sequenceNo, parsed);
            }
        } else {
            const bool settles = request.State == SentToHost;
            if (const auto carry = HostAnswerCarryCode(answer)) SetHostCarryCode(*carry);
            request.HostResponse = answer;
            request.ParseHostResponse();
            request.State = request.Approved ? AnsweredApproved : AnsweredDeclined;
            table.Update(*sequenceNo, request);
            if (journal != nullptr) {
                if (settles) {
                    journal->RecordOutcome(request, CTransactionJournal::AnswerOutcome(request));
                } else {
                    journal->RecordLateAnswer(*sequenceNo, request);
                }
            }
        }
    }

    HostBusyEvent().Reset();
    log.Write("RESPONSE from VEDE ->%s", answer.c_str());
    if (gate.Target().Answered != nullptr) gate.Target().Answered->Set();
}

CVedeHostLink::CVedeHostLink(IHostLinkObserver* observer, CVedeApiOptions apiOptions)
    : m_observer(observer), m_apiOptions(std::move(apiOptions)) {}

CVedeHostLink::~CVedeHostLink() { Stop(); }

std::string CVedeHostLink::ErrorText() const {
    std::lock_guard lock(m_errorMutex);
    return m_errorText;
}

void CVedeHostLink::SetErrorText(const std::string& text) {
    std::lock_guard lock(m_errorMutex);
    m_errorText = text;
}

void CVedeHostLink::ShowMessage(const std::string& text) {
    if (m_observer != nullptr) m_observer->ShowMessage(text);
}

bool CVedeHostLink::Start() {
    // A previous run that failed has ended or is ending by itself; a
    // std::thread must be joined before it can be replaced.
    if (m_thread.joinable()) Stop();

    SetErrorText({});
    m_failed.Pulse();
    m_running.Pulse();
    m_stop.Pulse();
    m_answered.Reset();
    ShutdownEvent().Pulse();

    CCallbackGate::Instance().Open({m_observer, &m_answered, m_journal, this});
    try {
        m_thread = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        CCallbackGate::Instance().Close(this);
        SetErrorText(ThreadNotStartedText);
        ShowMessage(ThreadNotStartedText);
        return false;
    }

    switch (WaitWithMessages({&m_failed, &m_running, &m_stop})) {
        case 0: {
            const std::string text = ErrorText();
            ShowMessage(text.empty() ? "Success" : text);
            return false;
        }
        case 1:
            return true;
        default:
            return false;
    }
}

bool CVedeHostLink::Stop() {
    ShutdownEvent().Set();
    m_stop.Set();
    // Always wait, also for a thread still setting up: it owns the library,
    // which must be unloaded before the link (or the process) goes away.
    if (m_thread.joinable()) m_thread.join();
    m_running.Reset();
    CCallbackGate::Instance().Close(this);
    return true;
}

int CVedeHostLink::WaitWithMessages(const std::vector<CEvent*>& handles) {
    if (m_observer == nullptr) return CEvent::WaitAny(handles);
    for (;;) {
        if (!m_observer->PumpMessages()) return -1;
        // Bounded, so the caller's user interface keeps being served while
        // the thread sets up.
        const int hit = CEvent::WaitAny(handles, Timings().HostPass);
        if (hit >= 0) return hit;
    }
}

void CVedeHostLink::ThreadMain() {
    NameThisThread("vq-host");
    // Requests go to the host one at a time, so this thread paces the whole
    // gateway: woken by an answer while the client threads keep the cores
    // busy, it should run at once rather than after their time slices.
    (void)PreferShortSlices(HostThreadSlice);
    CVedeApi api(m_apiOptions);

    std::string error;
    if (!api.Setup(error, false)) {
        SetErrorText(error);
        m_failed.Set();
        return;
    }

    if (CMerchantParamStore::Instance().GetParams().GetValue(ParamDoNotConnect) != "Y") {
        if (!api.Connect()) {
            SetErrorText(ConnectFailedText);
            m_failed.Set();
            return;
        }
    }

    m_running.Set();
    WorkLoop(api);
    api.Disconnect();
}

void CVedeHostLink::WorkLoop(CVedeApi& api) {
    auto& table = CPendingRequestTable::Instance();
    std::vector<CRequest> snapshot;
    for (;;) {
        // SnapshotAll replaces the list's contents itself; keeping the old
        // elements lets it reuse their text buffers from pass to pass.
        table.SnapshotAll(snapshot);
        ProcessCancels(snapshot);
        SendNext(snapshot, api);
        ExpireRequests(snapshot);
        ++m_passes;

        // A new entry is worth an early pass only when the link is free to
        // send it; while a request is outstanding its answer is the wake-up
        // (the callback frees the link before it sets m_answered), and
        // anything else waits for the timed pass as it would anyway.
        int hit = -1;
        if (!Timings().WakeUps) {
            hit = CEvent::WaitAny({&m_stop}, Timings().HostPass);
        } else if (HostBusyEvent().IsSet()) {
            hit = CEvent::WaitAny({&m_stop, &m_answered}, Timings().HostPass);
        } else {
            hit = CEvent::WaitAny({&m_stop, &table.AddedEvent(), &m_answered}, Timings().HostPass);
        }
        if (hit == 0) break;
    }
}

void CVedeHostLink::ProcessCancels(std::vector<CRequest>& snapshot) {
    auto& table = CPendingRequestTable::Instance();
    for (auto marker = snapshot.rbegin(); marker != snapshot.rend(); ++marker) {
        if (marker->ResponseMode != ModeCancelMarker) continue;
        for (auto request = snapshot.rbegin(); request != snapshot.rend(); ++request) {
            if (request->ResponseMode == ModeCancelMarker || request->State != Queued ||
                request->ClientName != marker->ClientName)
                continue;
            request->State = Cancelled;
            table.Update(request->SequenceNo, *request);
            if (m_journal != nullptr) m_journal->RecordOutcome(*request, JournalOutcome::Cancelled);
        }
        marker->State = Finished;
        table.Update(marker->SequenceNo, *marker);
    }
}

void CVedeHostLink::SendNext(std::vector<CRequest>& snapshot, CVedeApi& api) {
    auto& table = CPendingRequestTable::Instance();
    auto& log = CTrafficLog::Instance();
    if (snapshot.empty() && HostBusyEvent().IsSet()) HostBusyEvent().Reset();

    CRequest* next = nullptr;
    for (auto& request : snapshot) {
        if (ShutdownEvent().IsSet()) return;
        if (request.State == Queued && request.ResponseMode == ModeAccepted) {
            next = &request;
            break;
        }
    }
    if (next == nullptr || HostBusyEvent().IsSet()) return;

    if (!next->BuildHostRequest(HostCarryCode())) {
        // Left queued it would stand at the head of the queue for ever.
        next->State = SendFailed;
        next->HostErrorText = NoHostRequestText;
        log.Write("SEND ** FAILED ** ->%s from %s Err:%s\n", TruncatedText, next->ClientName.c_str(),
                  next->HostErrorText.c_str());
        table.Update(next->SequenceNo, *next);
        if (m_journal != nullptr) m_journal->RecordOutcome(*next, JournalOutcome::SendFailed);
        return;
    }
    next->State = SentToHost;
    next->SentTime = HostClockNow();
    // Written back before the send so that an answer arriving before
    // SendRequest returns finds the request. An entry that left the table
    // meanwhile is not sent: nobody would take its answer.
    if (!table.Update(next->SequenceNo, *next)) return;

    const std::string text = next->HostRequest;
    HostBusyEvent().Set();
    log.Write("SENDING to VEDE -> [%s] for %s\n", TruncatedText, next->ClientName.c_str());
    if (m_observer != nullptr) m_observer->HostSending();

    // Written ahead: a server killed while the host holds the request
    // leaves a row that the next start shows as in doubt.
    if (m_journal != nullptr) m_journal->RecordSent(*next);
    if (!api.SendRequest(text.data(), static_cast<std::int32_t>(text.size()))) {
        next->State = SendFailed;
        next->HostErrorText = api.LastErrorText();
        log.Write("SEND ** FAILED ** ->%s from %s Err:%s\n", TruncatedText, next->ClientName.c_str(),
                  next->HostErrorText.c_str());
        table.Update(next->SequenceNo, *next);
        if (m_journal != nullptr) m_journal->RecordOutcome(*next, JournalOutcome::SendFailed);
        HostBusyEvent().Reset();
    }
    std::this_thread::yield();
}

void CVedeHostLink::ExpireRequests(std::vector<CRequest>& snapshot) {
    auto& table = CPendingRequestTable::Instance();
    const std::int64_t now = HostClockNow();
    const std::int64_t limit = AnswerLimitUnits();
    bool expired = false;
    for (const auto& request : snapshot) {
        if (request.ResponseMode != ModeAccepted || request.State != SentToHost || request.SentTime + limit >= now)
            continue;
        // Re-read: an answer that came in after the snapshot must not be
        // overwritten by the time-out.
        CRequest current;
        if (!table.Find(request.SequenceNo, current) || current.State != SentToHost) continue;
        current.State = TimedOut;
        table.Update(current.SequenceNo, current);
        if (m_journal != nullptr) m_journal->RecordOutcome(current, JournalOutcome::TimedOut);
        expired = true;
    }
    if (expired && HostBusyEvent().IsSet()) HostBusyEvent().Reset();
}

}  // namespace vornique
