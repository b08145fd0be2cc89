#include "host/CVedeHostLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>

#include "stats/CStats.h"
#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "log/CTrafficLog.h"
#include "platform/ThreadTuning.h"
#include "platform/Tick.h"
#include "platform/Timing.h"
#include "transaction/HostMessage.h"

namespace vornique {

namespace {

constexpr const char* TruncatedText = "{Truncated}";
constexpr const char* SendFailedLine = "SEND ** FAILED ** ->%s from %s Err:%s\n";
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

// Requests go to the host one at a time, so one send time is enough to time
// the round trip of the answer that follows.
std::atomic<std::int64_t> g_sentAtMs{0};

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MarkSent() { g_sentAtMs.store(SteadyMs(), std::memory_order_relaxed); }

// An answer for a request still waiting for it, or a late one.
void CountAnswer(bool awaited) {
    auto& counters = stats::Counters();
    if (!awaited) {
        counters.LateAnswers.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::int64_t elapsed = SteadyMs() - g_sentAtMs.load(std::memory_order_relaxed);
    counters.HostRoundTrip.Observe(static_cast<std::uint32_t>(elapsed < 0 ? 0 : elapsed));
    stats::SetHostState(stats::HostLinkState::Connected);
}

void LogSendFailed(CTrafficLog& log, const CRequest& request) {
    (void)log.Write(SendFailedLine, TruncatedText, request.ClientName.c_str(), request.HostErrorText.c_str());
}

}  // namespace

namespace {

// The parsed values of an answer that reaches no lane, for the log.
CRequest ParsedAnswer(const CRequest& request, const std::string& answer) {
    CRequest parsed = request;
    parsed.HostResponse = answer;
    parsed.ParseHostResponse();
    return parsed;
}

// An answer that names anything but the outstanding request settles nothing
// and leaves the link busy: a late answer to a timed-out request, an answer
// with another request's tag, a duplicate. Each is logged as unmatched; a
// late answer also with what the host did, since its lane was told 1007.
void LogUnsettledAnswer(const std::string& answer, std::optional<std::int32_t> sequenceNo,
                        CTransactionJournal* journal) {
    auto& log = CTrafficLog::Instance();
    log.Write("GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->%s", answer.c_str());
    CRequest entry;
    const bool found = sequenceNo && CPendingRequestTable::Instance().Find(*sequenceNo, entry);
    // The transaction journal notes a late answer on the row it sent under
    // that number (a timed-out one, whose entry may have left already); a
    // queued entry was never sent, so its tag on an answer means nothing.
    if (journal != nullptr && sequenceNo && (!found || entry.State != Queued)) {
        journal->RecordLateAnswer(*sequenceNo, ParsedAnswer(CRequest{}, answer));
    }
    if (!found || entry.State != TimedOut) {
        stats::Counters().UnmatchedAnswers.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    CountAnswer(false);
    const CRequest late = ParsedAnswer(entry, answer);
    log.Write("LATE RESPONSE for timed-out request %06d from %s Code:%s AuthCode:%s Balance:%s",
              static_cast<int>(*sequenceNo), entry.ClientName.c_str(), late.HostResponseCode.c_str(),
              late.HostAuthCode.c_str(), late.HostBalance.c_str());
}

// The answer to the outstanding request: its entry becomes answered, unless
// its lane has gone meanwhile, when the outcome is only logged.
void SettleOutstanding(std::int32_t sequenceNo, const std::string& answer, CTransactionJournal* journal) {
    auto& table = CPendingRequestTable::Instance();
    CRequest request;
    if (!table.Find(sequenceNo, request) || request.State != SentToHost) {
        const CRequest gone = ParsedAnswer(request, answer);
        // The row it sent takes the answer; its lane will never see it.
        if (journal != nullptr) journal->RecordLateAnswer(sequenceNo, ParsedAnswer(CRequest{}, answer));
        CTrafficLog::Instance().Write("RESPONSE for request %06d whose client has gone Code:%s AuthCode:%s Balance:%s",
                                      static_cast<int>(sequenceNo), gone.HostResponseCode.c_str(),
                                      gone.HostAuthCode.c_str(), gone.HostBalance.c_str());
        return;
    }
    request.HostResponse = answer;
    request.ParseHostResponse();
    request.State = request.Approved ? AnsweredApproved : AnsweredDeclined;
    if (table.UpdateIf(sequenceNo, SentToHost, request) && journal != nullptr) {
        journal->RecordOutcome(request, CTransactionJournal::AnswerOutcome(request));
    }
}

}  // namespace

void OnHostResponse(const char* data, std::int32_t length) {
    const std::string answer = (data != nullptr && length > 0) ? std::string(data, static_cast<std::size_t>(length))
                                                               : std::string();
    CGateScope gate;
    if (gate.Target().Observer != nullptr) gate.Target().Observer->HostResponse();

    auto& log = CTrafficLog::Instance();
    const std::string tag = HostAnswerTag(answer);
    bool settled = false;
    if (tag.size() < 6) {
        log.Write("GOT SHORT RESPONSE TAG FROM VEDE ->%s", answer.c_str());
    } else {
        const auto sequenceNo = HostAnswerSequenceNo(tag);
        settled = sequenceNo && EndOutstanding(*sequenceNo, EOutstandingEnd::Answered, [&] {
                      CountAnswer(true);
                      if (const auto carry = HostAnswerCarryCode(answer)) SetHostCarryCode(*carry);
                      SettleOutstanding(*sequenceNo, answer, gate.Target().Journal);
                  });
        if (!settled) {
            LogUnsettledAnswer(answer, sequenceNo, gate.Target().Journal);
        }
    }

    log.Write("RESPONSE from VEDE ->%s", answer.c_str());
    if (settled && gate.Target().Answered != nullptr) gate.Target().Answered->Set();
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

void CVedeHostLink::HoldSends() { ShutdownEvent().Set(); }

void CVedeHostLink::AwaitOutstanding() {
    const auto outstanding = CurrentOutstanding();
    if (!outstanding) return;
    auto& log = CTrafficLog::Instance();
    const int number = static_cast<int>(outstanding->SequenceNo);
    log.Write("Waiting for the host's answer to request %06d before stopping ...", number);
    const CTimings& t = Timings();
    const std::int64_t deadline =
        SteadyClockMs() + (t.HostAnswerLimit + t.HostClockResolution + 2 * t.HostPass).count();
    while (HostBusyEvent().IsSet() && SteadyClockMs() < deadline) {
        // Without a running thread nobody else expires it.
        if (!IsRunning()) ExpireRequests();
        std::this_thread::sleep_for(std::max(t.HostPass, Ms{1}));
    }
    const auto how = HowOutstandingEnded(outstanding->SequenceNo);
    const char* outcome = !how                               ? "still outstanding; stopping anyway"
                          : *how == EOutstandingEnd::Expired ? "timed out"
                          : *how == EOutstandingEnd::NotSent ? "not sent"
                                                             : "answered";
    log.Write("Request %06d %s.", number, outcome);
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
        stats::SetHostState(stats::HostLinkState::Failing);
        SetErrorText(error);
        m_failed.Set();
        return;
    }

    if (CMerchantParamStore::Instance().GetParams().GetValue(ParamDoNotConnect) != "Y") {
        if (!api.Connect()) {
            stats::SetHostState(stats::HostLinkState::Failing);
            SetErrorText(ConnectFailedText);
            m_failed.Set();
            return;
        }
    }
    // The library may reach the host only at the first send: "connected"
    // waits for the first answer.
    stats::SetHostState(stats::HostLinkState::NotConnected);

    auto& heartbeat = stats::Counters().HostThread;
    heartbeat.Start();
    m_running.Set();
    WorkLoop(api);
    heartbeat.Stop();
    api.Disconnect();
    stats::SetHostState(stats::HostLinkState::NotConnected);
}

void CVedeHostLink::WorkLoop(CVedeApi& api) {
    auto& table = CPendingRequestTable::Instance();
    std::vector<CRequest> snapshot;
    for (;;) {
        // SnapshotAll replaces the list's contents itself; keeping the old
        // elements lets it reuse their text buffers from pass to pass.
        table.SnapshotAll(snapshot);
        ProcessCancels(snapshot);
        ExpireRequests();
        SendNext(snapshot, api);
        ++m_passes;
        stats::Counters().HostThread.Beat();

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
                request->ClientId != marker->ClientId)
                continue;
            request->State = Cancelled;
            if (table.UpdateIf(request->SequenceNo, Queued, *request) && m_journal != nullptr) {
                m_journal->RecordOutcome(*request, JournalOutcome::Cancelled);
            }
        }
        if (marker->State == Finished) continue;
        const std::int32_t read = marker->State;
        marker->State = Finished;
        (void)table.UpdateIf(marker->SequenceNo, read, *marker);
    }
}

void CVedeHostLink::SendNext(std::vector<CRequest>& snapshot, CVedeApi& api) {
    auto& table = CPendingRequestTable::Instance();
    auto& log = CTrafficLog::Instance();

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
        LogSendFailed(log, *next);
        if (table.UpdateIf(next->SequenceNo, Queued, *next) && m_journal != nullptr) {
            m_journal->RecordOutcome(*next, JournalOutcome::SendFailed);
        }
        return;
    }
    next->State = SentToHost;
    next->SentTime = HostClockNow();
    // Outstanding before the send, so that an answer arriving before
    // SendRequest returns settles it; written back only while still queued,
    // so a request withdrawn or cancelled meanwhile is never sent.
    BeginOutstanding(next->SequenceNo, next->SentTime);
    if (!table.UpdateIf(next->SequenceNo, Queued, *next)) {
        (void)EndOutstanding(next->SequenceNo, EOutstandingEnd::NotSent);
        return;
    }

    const std::string text = next->HostRequest;
    log.Write("SENDING to VEDE -> [%s] for %s\n", TruncatedText, next->ClientName.c_str());
    MarkSent();
    if (m_observer != nullptr) m_observer->HostSending();

    // Written ahead: a server killed while the host holds the request
    // leaves a row that the next start shows as in doubt.
    if (m_journal != nullptr) m_journal->RecordSent(*next);
    if (!api.SendRequest(text.data(), static_cast<std::int32_t>(text.size()))) {
        // The library returns failure only when the request did not leave.
        next->HostErrorText = api.LastErrorText();
        stats::SetHostState(stats::HostLinkState::Failing);
        LogSendFailed(log, *next);
        (void)EndOutstanding(next->SequenceNo, EOutstandingEnd::NotSent, [&] {
            next->State = SendFailed;
            (void)table.UpdateIf(next->SequenceNo, SentToHost, *next);
            if (m_journal != nullptr) m_journal->RecordOutcome(*next, JournalOutcome::SendFailed);
        });
    }
    std::this_thread::yield();
}

void CVedeHostLink::ExpireRequests() {
    (void)ExpireOutstanding(HostClockNow(), AnswerLimitUnits(), [this](std::int32_t expired) {
        auto& table = CPendingRequestTable::Instance();
        CRequest current;
        if (!table.Find(expired, current) || current.State != SentToHost) return;
        current.State = TimedOut;
        stats::Counters().TimeOuts.fetch_add(1, std::memory_order_relaxed);
        if (table.UpdateIf(expired, SentToHost, current) && m_journal != nullptr) {
            m_journal->RecordOutcome(current, JournalOutcome::TimedOut);
        }
    });
}

}  // namespace vornique
