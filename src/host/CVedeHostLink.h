#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/CRequestServices.h"
#include "host/CVedeApi.h"
#include "host/HostLinkState.h"
#include "host/IHostLinkObserver.h"
#include "platform/CEvent.h"
#include "transaction/CRequest.h"

namespace vornique {

inline constexpr const char* ThreadNotStartedText = "The Vede Processing thread could NOT be started.\r\nThis error is FATAL!";
inline constexpr const char* ConnectFailedText = "Failed to Connect to Vede! - check Internet Connection!";

// The host processing thread: carries queued requests from the pending
// request table to the host library one at a time, expires requests that
// wait too long for their answer and applies cancel markers. Start and Stop
// belong to one controlling thread; answers come in through OnHostResponse,
// which reaches the running link through a gate.
class CVedeHostLink {
public:
    explicit CVedeHostLink(IHostLinkObserver* observer = nullptr, CVedeApiOptions apiOptions = {});
    ~CVedeHostLink();
    CVedeHostLink(const CVedeHostLink&) = delete;
    CVedeHostLink& operator=(const CVedeHostLink&) = delete;

    // The table, parameters, log, counters and transaction journal the link
    // works with (the process's own, no journal, until set); set before
    // Start by whoever starts the interfaces.
    void SetServices(const CRequestServices& services) { m_services = services; }

    // True once the thread has set up the library, connected and is working.
    // On failure the operator has been shown ErrorText().
    [[nodiscard]] bool Start();
    // Returns after the thread has ended.
    void Stop();

    // Nothing more is sent (the thread keeps expiring); Start lifts it.
    void HoldSends() { m_sendsHeld.store(true); }
    [[nodiscard]] bool SendsHeld() const { return m_sendsHeld.load(); }
    // True while the host holds a request of ours.
    [[nodiscard]] bool HasOutstanding() const { return m_outstanding.Busy(); }
    [[nodiscard]] std::optional<COutstandingRequest> Outstanding() const { return m_outstanding.Current(); }
    // The code the next request carries.
    [[nodiscard]] std::string CarryCode() const { return m_carry.Get(); }
    // Waits until the host holds no request of ours, by its answer or its
    // expiry (so at most the answer limit), and logs what it waited for.
    // `whileWaiting` runs every HostPass of the wait: the caller's thread is
    // waiting, not stuck, and beats its heartbeat there.
    void AwaitOutstanding(const std::function<void()>& whileWaiting = {});

    std::string ErrorText() const;
    // The last Start failed on the library itself (missing, not loading,
    // refusing its setup), not on reaching the host.
    [[nodiscard]] bool LibraryFailed() const { return m_libraryFailed.load(); }
    // The library the last start loaded (empty Path when none loaded).
    CVedeLibraryIdentity LibraryIdentity() const;
    [[nodiscard]] bool IsRunning() const { return m_running.IsSet(); }
    // Completed work-loop passes since the link was created.
    [[nodiscard]] std::uint64_t Passes() const { return m_passes.load(); }

private:
    friend void OnHostResponse(const char* data, std::int32_t length);

    // An answer from the library's thread; the observer hears of it only
    // while the link runs.
    void TakeAnswer(const std::string& answer, bool toObserver);
    std::optional<CRequest> SettleOutstanding(std::int32_t sequenceNo, const std::string& answer);
    void LogUnsettledAnswer(const std::string& answer, std::optional<std::int32_t> sequenceNo);
    // Writes the failed send's log line and answers its text.
    std::string LogSendFailed(const CRequest& request);
    // Ends a request that did not leave (no host text, no connection) SendFailed.
    void FailUnsent(CRequest& request, const std::string& why);
    void CountAnswer(bool awaited);
    void CountResponseCode(const CHostAnswer& answer);
    void TakeCarryCode(const std::string& answer);

    // Index of the signalled handle, or -1 when the caller's loop is quitting.
    int WaitWithMessages(const std::vector<CEvent*>& handles);
    void ShowMessage(const std::string& text);
    void SetErrorText(const std::string& text);
    void SetLibraryIdentity(const CVedeLibraryIdentity& identity);

    void ThreadMain();
    void WorkLoop(CVedeApi& api);
    void ProcessCancels(std::vector<CRequest>& snapshot);
    void SendNext(std::vector<CRequest>& snapshot, CVedeApi& api);
    [[nodiscard]] bool Resync(CVedeApi& api);
    void ExpireRequests();
    void WriteNextRowAhead(std::vector<CRequest>& snapshot);
    void DropRowAhead();

    IHostLinkObserver* const m_observer;
    const CVedeApiOptions m_apiOptions;
    CRequestServices m_services = CRequestServices::Process();

    COutstandingSlot m_outstanding;
    CCarryCode m_carry;
    // The next request, whose journal row the host thread wrote "sent" while
    // the host held the one before, so that the write is off the path from
    // an answer to the next send. Undone when another request goes first or
    // the thread ends first. Host thread only.
    std::optional<CRequest> m_rowAhead;
    // Set when a request timed out: the host may still answer it, so the
    // connection is given up and opened again before the next send. Cleared
    // once that worked (or, with parameter 6 "Y", once disconnected).
    std::atomic<bool> m_resync{false};
    // While set nothing is sent to the host: a stop is under way.
    std::atomic<bool> m_sendsHeld{false};
    // Requests go to the host one at a time, so one send time is enough to
    // time the round trip of the answer that follows.
    std::atomic<std::int64_t> m_sentAtMs{0};
    // Set when a failed send was reported to the observer; cleared by the
    // next answer, so that each outage is reported once.
    std::atomic<bool> m_failureReported{false};

    mutable std::mutex m_errorMutex;
    std::string m_errorText;
    CVedeLibraryIdentity m_libraryIdentity;  // under m_errorMutex

    CEvent m_running{CEvent::Mode::ManualReset};
    CEvent m_failed{CEvent::Mode::AutoReset};
    // Manual-reset, unlike the auto-reset stop event of the original design:
    // Start and the thread both wait on it, and a Stop issued while Start is
    // still waiting must reach the thread as well.
    CEvent m_stop{CEvent::Mode::ManualReset};
    // Set by OnHostResponse so the thread sends the next request at once.
    CEvent m_answered{CEvent::Mode::AutoReset};

    std::thread m_thread;
    std::atomic<std::uint64_t> m_passes{0};
    std::atomic<bool> m_libraryFailed{false};
};

}  // namespace vornique
