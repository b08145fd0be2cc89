#include "host/CVedeHostLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <system_error>

#include "stats/CStats.h"
#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "journal/CTransactionJournal.h"
#include "log/CTrafficLog.h"
#include "platform/ThreadTuning.h"
#include "platform/Tick.h"
#include "platform/Timing.h"
#include "transaction/HostMessage.h"

namespace vornique {

namespace {

constexpr const char* TruncatedText = "{Truncated}";
constexpr const char* ResponseLine = "RESPONSE from VEDE ->%s";
constexpr const char* SendFailedLine = "SEND ** FAILED ** ->%s from %s Err:%s\n";
constexpr std::chrono::microseconds HostThreadSlice{100};
// Stands in for the host request of a transaction that has none to send.
constexpr const char* NoHostRequestText = "No host request for this transaction.";

// The link as OnHostResponse, on the library's thread, reaches it. A link
// stays reachable from its first start until it is destroyed, so an answer
// that comes while it is stopped still settles its outstanding request; its
// observer is reached only while it runs. Quiet and Close wait until no
// answer is inside, so neither the observer after Stop nor the link after
// its destruction is ever used.
class CCallbackGate {
public:
    struct Target {
        CVedeHostLink* Link = nullptr;
        bool ObserverOn = false;
    };

    static CCallbackGate& Instance() {
        static CCallbackGate gate;
        return gate;
    }

    void Open(CVedeHostLink* link) {
        std::lock_guard lock(m_mutex);
        m_target = {link, true};
    }

    // The observer is no longer reached.
    void Quiet(const CVedeHostLink* link) {
        std::unique_lock lock(m_mutex);
        if (m_target.Link != link) return;
        m_target.ObserverOn = false;
        m_idle.wait(lock, [this] { return m_inside == 0; });
    }

    void Close(const CVedeHostLink* link) {
        std::unique_lock lock(m_mutex);
        if (m_target.Link != link) return;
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

// The oldest queued request of a snapshot: the one the host gets next.
CRequest* NextToSend(std::vector<CRequest>& snapshot) {
    const auto next = std::find_if(snapshot.begin(), snapshot.end(), [](const CRequest& r) {
        return r.State == Queued && r.ResponseMode == ModeAccepted;
    });
    return next == snapshot.end() ? nullptr : &*next;
}

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void OnHostResponse(const char* data, std::int32_t length) {
    const std::string answer = (data != nullptr && length > 0) ? std::string(data, static_cast<std::size_t>(length))
                                                               : std::string();
    CGateScope gate;
    if (gate.Target().Link != nullptr) {
        gate.Target().Link->TakeAnswer(answer, gate.Target().ObserverOn);
        return;
    }
    // No link is running: nobody can be waiting for it.
    auto& log = CTrafficLog::Instance();
    (void)log.Write("GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->%s", answer.c_str());
    (void)log.Write(ResponseLine, answer.c_str());
}

std::string CVedeHostLink::LogSendFailed(const CRequest& request) {
    const int length = std::snprintf(nullptr, 0, SendFailedLine, TruncatedText, request.ClientName.c_str(),
                                     request.HostErrorText.c_str());
    std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    (void)std::snprintf(line.data(), line.size() + 1, SendFailedLine, TruncatedText, request.ClientName.c_str(),
                        request.HostErrorText.c_str());
    (void)m_services.Log->Write("%s", line.c_str());
    return line;
}

void CVedeHostLink::FailUnsent(CRequest& request, const std::string& why) {
    // Left queued it would stand at the head of the queue for ever.
    request.State = SendFailed;
    request.HostErrorText = why;
    LogSendFailed(request);
    if (m_services.Table->UpdateIf(request.SequenceNo, Queued, request) && m_services.Journal != nullptr) {
        m_services.Journal->RecordOutcome(request, JournalOutcome::SendFailed);
    }
}

// An answer that names anything but the outstanding request settles nothing
// and leaves the link busy: a late answer to a timed-out request, an answer
// with another request's tag, a duplicate. Each is logged as unmatched; a
// late answer also with what the host did, since its lane was told 1007.
void CVedeHostLink::LogUnsettledAnswer(const std::string& answer, std::optional<std::int32_t> sequenceNo) {
    auto& log = *m_services.Log;
    (void)log.Write("GOT UNMATCHED RESPONSE/REQUEST FROM VEDE ->%s", answer.c_str());
    CRequest entry;
    const bool found = sequenceNo && m_services.Table->Find(*sequenceNo, entry);
    const CHostAnswer parsed = ParseHostAnswer(answer);
    // The transaction journal notes a late answer on the row it sent under
    // that number (a timed-out one, whose entry may have left already); a
    // queued entry was never sent, so its tag on an answer means nothing.
    if (m_services.Journal != nullptr && sequenceNo && (!found || entry.State != Queued)) {
        m_services.Journal->RecordLateAnswer(*sequenceNo, parsed);
    }
    if (!found || entry.State != TimedOut) {
        m_services.Counters->UnmatchedAnswers.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    CountAnswer(false);
    (void)log.Write("LATE RESPONSE for timed-out request %06d from %s Code:%s AuthCode:%s Balance:%s",
                    static_cast<int>(*sequenceNo), entry.ClientName.c_str(), parsed.ResponseCode.c_str(),
                    parsed.AuthCode.c_str(), parsed.Balance.c_str());
}

// The answer to the outstanding request: its entry becomes answered, unless
// its lane has gone meanwhile, when the outcome is only logged. Returns the
// entry as answered; its lane is not woken yet, and its journal row not
// written: both can wait until the link is free again. The reply is built
// by the lane's thread, not here.
std::optional<CRequest> CVedeHostLink::SettleOutstanding(std::int32_t sequenceNo, const std::string& answer) {
    auto& table = *m_services.Table;
    CRequest request;
    if (!table.Find(sequenceNo, request) || request.State != SentToHost) {
        const CHostAnswer gone = ParseHostAnswer(answer);
        CountResponseCode(gone);
        // The row it sent takes the answer; its lane will never see it.
        if (m_services.Journal != nullptr) m_services.Journal->RecordAnswerOfGoneLane(sequenceNo, gone);
        (void)m_services.Log->Write("RESPONSE for request %06d whose client has gone Code:%s AuthCode:%s Balance:%s",
                                    static_cast<int>(sequenceNo), gone.ResponseCode.c_str(), gone.AuthCode.c_str(),
                                    gone.Balance.c_str());
        return std::nullopt;
    }
    request.Answer = ParseHostAnswer(answer);
    CountResponseCode(request.Answer);
    request.State = request.Answer.Approved ? AnsweredApproved : AnsweredDeclined;
    if (!table.UpdateIf(sequenceNo, SentToHost, request, CPendingRequestTable::EWake::Later)) return std::nullopt;
    return request;
}

void CVedeHostLink::TakeCarryCode(const std::string& answer) {
    const auto carry = HostAnswerCarryCode(answer);
    if (!carry) return;
    m_carry.Set(carry->Code);
    if (!carry->Usable) {
        (void)m_services.Log->Write("UNUSABLE CARRY CODE FROM VEDE, %s goes with the next request ->%s",
                                    carry->Code.c_str(), answer.c_str());
    }
}

// An answer for a request still waiting for it (the link is free again once
// it is settled), or a late one.
void CVedeHostLink::CountAnswer(bool awaited) {
    auto& counters = *m_services.Counters;
    if (!awaited) {
        counters.LateAnswers.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::int64_t elapsed = SteadyMs() - m_sentAtMs.load(std::memory_order_relaxed);
    counters.HostRoundTrip.Observe(static_cast<std::uint32_t>(elapsed < 0 ? 0 : elapsed));
    counters.HostOutstandingSinceMs.store(0, std::memory_order_relaxed);
    counters.TimeOutsInARow.store(0, std::memory_order_relaxed);
    stats::SetHostState(stats::HostLinkState::Connected);
    m_failureReported.store(false);
}

void CVedeHostLink::CountResponseCode(const CHostAnswer& answer) {
    m_services.Counters->HostAnswers.Add(answer.Approved ? 1 : 0, stats::ResponseCodeKey(answer.ResponseCode));
}

void CVedeHostLink::TakeAnswer(const std::string& answer, bool toObserver) {
    if (toObserver && m_observer != nullptr) m_observer->HostResponse();
    // Whatever it says, the host is talking.
    m_services.Counters->LastHostAnswerMs.store(SteadyClockMs(), std::memory_order_relaxed);
    m_services.Counters->LastHostAnswerWallMs.store(WallClockMs(), std::memory_order_relaxed);

    auto& log = *m_services.Log;
    const std::string tag = HostAnswerTag(answer);
    if (tag.size() < 6) {
        (void)log.Write("GOT SHORT RESPONSE TAG FROM VEDE ->%s", answer.c_str());
        (void)log.Write(ResponseLine, answer.c_str());
        return;
    }
    const auto sequenceNo = HostAnswerSequenceNo(tag);
    std::optional<CRequest> answered;
    const bool settled = sequenceNo && m_outstanding.End(*sequenceNo, EOutstandingEnd::Answered, [&] {
                             CountAnswer(true);
                             TakeCarryCode(answer);
                             answered = SettleOutstanding(*sequenceNo, answer);
                             // Before the link is free, so the next "SENDING" line follows it.
                             (void)log.Write(ResponseLine, answer.c_str());
                         });
    if (!settled) {
        LogUnsettledAnswer(answer, sequenceNo);
        (void)log.Write(ResponseLine, answer.c_str());
        return;
    }
    // The serial link paces the gateway: the host thread goes first. The
    // journal takes the outcome before the lane can record its delivery.
    m_answered.Set();
    if (!answered) return;
    if (m_services.Journal != nullptr) {
        m_services.Journal->RecordOutcome(*answered, CTransactionJournal::AnswerOutcome(answered->Answer));
    }
    m_services.Table->Wake(answered->ClientName);
}

CVedeHostLink::CVedeHostLink(IHostLinkObserver* observer, CVedeApiOptions apiOptions)
    : m_observer(observer), m_apiOptions(std::move(apiOptions)) {}

CVedeHostLink::~CVedeHostLink() {
    Stop();
    CCallbackGate::Instance().Close(this);
}

std::string CVedeHostLink::ErrorText() const {
    std::lock_guard lock(m_errorMutex);
    return m_errorText;
}

void CVedeHostLink::SetErrorText(const std::string& text) {
    std::lock_guard lock(m_errorMutex);
    m_errorText = text;
}

CVedeLibraryIdentity CVedeHostLink::LibraryIdentity() const {
    std::lock_guard lock(m_errorMutex);
    return m_libraryIdentity;
}

void CVedeHostLink::SetLibraryIdentity(const CVedeLibraryIdentity& identity) {
    {
        std::lock_guard lock(m_errorMutex);
        m_libraryIdentity = identity;
    }
    m_services.Counters->HostSimulated.store(identity.StandIn, std::memory_order_relaxed);
}

void CVedeHostLink::ShowMessage(const std::string& text) {
    if (m_observer != nullptr) m_observer->ShowMessage(text);
}

bool CVedeHostLink::Start() {
    // A previous run that failed has ended or is ending by itself; a
    // std::thread must be joined before it can be replaced.
    if (m_thread.joinable()) Stop();

    SetErrorText({});
    m_libraryFailed.store(false);
    m_failed.Pulse();
    m_running.Pulse();
    m_stop.Pulse();
    m_answered.Reset();
    m_sendsHeld.store(false);

    CCallbackGate::Instance().Open(this);
    try {
        m_thread = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        CCallbackGate::Instance().Quiet(this);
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

void CVedeHostLink::Stop() {
    HoldSends();
    m_stop.Set();
    // Always wait, also for a thread still setting up: it owns the library,
    // which must be unloaded before the link (or the process) goes away.
    if (m_thread.joinable()) m_thread.join();
    m_running.Reset();
    CCallbackGate::Instance().Quiet(this);
}

void CVedeHostLink::AwaitOutstanding(const std::function<void()>& whileWaiting) {
    const auto outstanding = m_outstanding.Current();
    if (!outstanding) return;
    auto& log = *m_services.Log;
    const int number = static_cast<int>(outstanding->SequenceNo);
    (void)log.Write("Waiting for the host's answer to request %06d before stopping ...", number);
    const CTimings& t = Timings();
    const std::int64_t deadline =
        SteadyClockMs() + (t.HostAnswerLimit + t.HostClockResolution + 2 * t.HostPass).count();
    while (m_outstanding.Busy() && SteadyClockMs() < deadline) {
        // Without a running thread nobody else expires it.
        if (!IsRunning()) ExpireRequests();
        if (whileWaiting) whileWaiting();
        std::this_thread::sleep_for(std::max(t.HostPass, Ms{1}));
    }
    const auto how = m_outstanding.HowEnded(outstanding->SequenceNo);
    const char* outcome = !how                               ? "still outstanding; stopping anyway"
                          : *how == EOutstandingEnd::Expired ? "timed out"
                          : *how == EOutstandingEnd::NotSent ? "not sent"
                                                             : "answered";
    (void)log.Write("Request %06d %s.", number, outcome);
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
    SetLibraryIdentity(api.Identity());

    std::string error;
    if (!api.Setup(error, false)) {
        stats::SetHostState(stats::HostLinkState::Failing);
        m_libraryFailed.store(true);
        SetErrorText(error);
        m_failed.Set();
        return;
    }

    if (m_services.Params->GetParams().GetValue(ParamDoNotConnect) != "Y") {
        if (!api.Connect()) {
            stats::SetHostState(stats::HostLinkState::Failing);
            // The library's own reason (where it tried to connect, why it could not).
            const std::string why = api.LastErrorText();
            SetErrorText(why.empty() ? std::string(ConnectFailedText) : std::string(ConnectFailedText) + " (" + why + ")");
            m_failed.Set();
            return;
        }
    }
    // A fresh connection: nothing of an earlier run can answer over it.
    m_resync.store(false);
    // The library may reach the host only at the first send: "connected"
    // waits for the first answer.
    stats::SetHostState(stats::HostLinkState::NotConnected);

    auto& heartbeat = m_services.Counters->HostThread;
    heartbeat.Start();
    m_running.Set();
    WorkLoop(api);
    heartbeat.Stop();
    api.Disconnect();
    stats::SetHostState(stats::HostLinkState::NotConnected);
}

void CVedeHostLink::WorkLoop(CVedeApi& api) {
    auto& table = *m_services.Table;
    std::vector<CRequest> snapshot;
    for (;;) {
        // SnapshotAll replaces the list's contents itself; keeping the old
        // elements lets it reuse their text buffers from pass to pass.
        table.SnapshotAll(snapshot);
        ProcessCancels(snapshot);
        ExpireRequests();
        SendNext(snapshot, api);
        WriteNextRowAhead(snapshot);
        ++m_passes;
        m_services.Counters->HostThread.Beat();

        // A new entry is worth an early pass only when the link is free to
        // send it; while a request is outstanding its answer is the wake-up
        // (the callback frees the link before it sets m_answered), and
        // anything else waits for the timed pass as it would anyway.
        int hit = -1;
        if (!Timings().WakeUps) {
            hit = CEvent::WaitAny({&m_stop}, Timings().HostPass);
        } else if (m_outstanding.Busy()) {
            hit = CEvent::WaitAny({&m_stop, &m_answered}, Timings().HostPass);
        } else {
            hit = CEvent::WaitAny({&m_stop, &table.AddedEvent(), &m_answered}, Timings().HostPass);
        }
        if (hit == 0) break;
    }
    DropRowAhead();
}

void CVedeHostLink::WriteNextRowAhead(std::vector<CRequest>& snapshot) {
    CTransactionJournal* const journal = m_services.Journal;
    if (journal == nullptr) return;
    const CRequest* const next = NextToSend(snapshot);
    if (m_rowAhead) {
        if (next != nullptr && next->SequenceNo == m_rowAhead->SequenceNo) return;
        // Cancelled, withdrawn or gone with its lane.
        DropRowAhead();
    }
    // Only while the host holds a request: otherwise the next one is sent
    // at once, its row with it.
    if (next == nullptr || next->JournalId == 0 || SendsHeld() || !m_outstanding.Busy()) return;
    journal->RecordSent(*next);
    m_rowAhead = *next;
}

void CVedeHostLink::DropRowAhead() {
    if (!m_rowAhead) return;
    if (m_services.Journal != nullptr) m_services.Journal->RecordNotSent(*m_rowAhead);
    m_rowAhead.reset();
}

void CVedeHostLink::ProcessCancels(std::vector<CRequest>& snapshot) {
    auto& table = *m_services.Table;
    for (auto marker = snapshot.rbegin(); marker != snapshot.rend(); ++marker) {
        if (marker->ResponseMode != ModeCancelMarker) continue;
        for (auto request = snapshot.rbegin(); request != snapshot.rend(); ++request) {
            if (request->ResponseMode == ModeCancelMarker || request->State != Queued ||
                request->ClientId != marker->ClientId)
                continue;
            request->State = Cancelled;
            if (table.UpdateIf(request->SequenceNo, Queued, *request) && m_services.Journal != nullptr) {
                m_services.Journal->RecordOutcome(*request, JournalOutcome::Cancelled);
            }
        }
        if (marker->State == Finished) continue;
        const std::int32_t read = marker->State;
        marker->State = Finished;
        (void)table.UpdateIf(marker->SequenceNo, read, *marker);
    }
}

void CVedeHostLink::SendNext(std::vector<CRequest>& snapshot, CVedeApi& api) {
    auto& table = *m_services.Table;
    auto& log = *m_services.Log;
    CTransactionJournal* const journal = m_services.Journal;

    if (SendsHeld()) return;
    CRequest* const next = NextToSend(snapshot);
    if (next == nullptr || m_outstanding.Busy()) return;
    // Its journal row may have been written while the host held the one
    // before; another's written so is undone.
    const bool rowWritten = m_rowAhead && m_rowAhead->SequenceNo == next->SequenceNo;
    if (!rowWritten) DropRowAhead();
    m_rowAhead.reset();

    if (m_resync.load() && !Resync(api)) {
        // Not over a connection that may still bring the old answer; the
        // next request tries to connect again.
        const std::string& why = api.LastErrorText();
        FailUnsent(*next, why.empty() ? std::string(ConnectFailedText) : why);
        return;
    }
    if (!next->BuildHostRequest(m_services.Params->GetParams(), m_carry.Get())) {
        FailUnsent(*next, NoHostRequestText);
        return;
    }
    next->State = SentToHost;
    next->SentTime = HostClockNow();
    // Outstanding before the send, so that an answer arriving before
    // SendRequest returns settles it; written back only while still queued,
    // so a request withdrawn or cancelled meanwhile is never sent.
    // Marked before Begin: the answer that ends it clears the mark while it
    // settles, and can only come after Begin.
    auto& counters = *m_services.Counters;
    counters.HostOutstandingSinceMs.store(SteadyClockMs(), std::memory_order_relaxed);
    m_outstanding.Begin(next->SequenceNo, next->SentTime);
    if (!table.UpdateIf(next->SequenceNo, Queued, *next)) {
        (void)m_outstanding.End(next->SequenceNo, EOutstandingEnd::NotSent);
        counters.HostOutstandingSinceMs.store(0, std::memory_order_relaxed);
        if (rowWritten && journal != nullptr) journal->RecordNotSent(*next);
        return;
    }

    const std::string text = next->HostRequest;
    (void)log.Write("SENDING to VEDE -> [%s] for %s\n", TruncatedText, next->ClientName.c_str());
    m_sentAtMs.store(SteadyMs(), std::memory_order_relaxed);
    if (m_observer != nullptr) m_observer->HostSending();

    // Written ahead: a server killed while the host holds the request
    // leaves a row that the next start shows as in doubt.
    if (journal != nullptr && !rowWritten) journal->RecordSent(*next);
    if (!api.SendRequest(text.data(), static_cast<std::int32_t>(text.size()))) {
        // The library returns failure only when the request did not leave.
        next->HostErrorText = api.LastErrorText();
        stats::SetHostState(stats::HostLinkState::Failing);
        std::string line = LogSendFailed(*next);
        // The log has every failed send; the operator (standard error under
        // a service manager) hears of the outage once.
        if (!m_failureReported.exchange(true) && m_observer != nullptr) {
            while (!line.empty() && line.back() == '\n') line.pop_back();
            m_observer->HostFailing(line);
        }
        (void)m_outstanding.End(next->SequenceNo, EOutstandingEnd::NotSent, [&] {
            counters.HostOutstandingSinceMs.store(0, std::memory_order_relaxed);
            next->State = SendFailed;
            (void)table.UpdateIf(next->SequenceNo, SentToHost, *next);
            if (journal != nullptr) journal->RecordOutcome(*next, JournalOutcome::SendFailed);
        });
    }
    std::this_thread::yield();
}

// After a time-out the host may still answer the request the link gave up
// on, and an answer names its request by number only: one that came under
// the next request's number (a host or line that shifts answers) would
// settle that request with another card's outcome. So the link gets back in
// step first: it drops the connection over which the old answer could still
// come (the library discards what it has not delivered) and opens a new one.
// With parameter 6 "Y" it only disconnects; the next send connects. False
// when the new connection could not be opened: nothing is sent then.
bool CVedeHostLink::Resync(CVedeApi& api) {
    auto& log = *m_services.Log;
    (void)api.Disconnect();
    if (m_services.Params->GetParams().GetValue(ParamDoNotConnect) == "Y") {
        (void)log.Write("DISCONNECTED from VEDE after a time-out; the next send connects again");
        m_resync.store(false);
        return true;
    }
    if (!api.Connect()) {
        stats::SetHostState(stats::HostLinkState::Failing);
        (void)log.Write("%s Err:%s", ConnectFailedText, api.LastErrorText().c_str());
        return false;
    }
    (void)log.Write("RECONNECTED to VEDE after a time-out");
    m_resync.store(false);
    return true;
}

void CVedeHostLink::ExpireRequests() {
    (void)m_outstanding.Expire(HostClockNow(), AnswerLimitUnits(), [this](std::int32_t expired) {
        m_resync.store(true);
        auto& counters = *m_services.Counters;
        counters.HostOutstandingSinceMs.store(0, std::memory_order_relaxed);
        counters.TimeOutsInARow.fetch_add(1, std::memory_order_relaxed);
        auto& table = *m_services.Table;
        CRequest current;
        if (!table.Find(expired, current) || current.State != SentToHost) return;
        current.State = TimedOut;
        counters.TimeOuts.fetch_add(1, std::memory_order_relaxed);
        counters.TimeOutsLastHour.Add(SteadyClockMs());
        if (table.UpdateIf(expired, SentToHost, current) && m_services.Journal != nullptr) {
            m_services.Journal->RecordOutcome(current, JournalOutcome::TimedOut);
        }
    });
}

}  // namespace vornique
