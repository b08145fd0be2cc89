#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/CVedeApi.h"
#include "host/HostLinkState.h"
#include "host/IHostLinkObserver.h"
#include "journal/CTransactionJournal.h"
#include "platform/CEvent.h"
#include "transaction/CRequest.h"

namespace vornique {

inline constexpr const char* ThreadNotStartedText = "The Vede Processing thread could NOT be started.\r\nThis error is FATAL!";
inline constexpr const char* ConnectFailedText = "Failed to Connect to Vede! - check Internet Connection!";

// The host processing thread: carries queued requests from the pending
// request table to the host library one at a time, expires requests that
// wait too long for their answer and applies cancel markers. Start and Stop
// belong to one controlling thread; answers come in through OnHostResponse.
class CVedeHostLink {
public:
    explicit CVedeHostLink(IHostLinkObserver* observer = nullptr, CVedeApiOptions apiOptions = {});
    ~CVedeHostLink();
    CVedeHostLink(const CVedeHostLink&) = delete;
    CVedeHostLink& operator=(const CVedeHostLink&) = delete;

    // The transaction journal the link records sends and answers in (none
    // when null); set before Start, owned by whoever starts the interfaces.
    void SetJournal(CTransactionJournal* journal) { m_journal = journal; }

    // True once the thread has set up the library, connected and is working.
    // On failure the operator has been shown ErrorText().
    [[nodiscard]] bool Start();
    // Returns after the thread has ended.
    bool Stop();

    // Nothing more is sent (the thread keeps expiring); Start lifts it.
    void HoldSends();
    // True while the host holds a request of ours.
    [[nodiscard]] bool HasOutstanding() const { return CurrentOutstanding().has_value(); }
    // Waits until the host holds no request of ours, by its answer or its
    // expiry (so at most the answer limit), and logs what it waited for.
    void AwaitOutstanding();

    std::string ErrorText() const;
    [[nodiscard]] bool IsRunning() const { return m_running.IsSet(); }
    // Completed work-loop passes since the link was created.
    [[nodiscard]] std::uint64_t Passes() const { return m_passes.load(); }

private:
    // Index of the signalled handle, or -1 when the caller's loop is quitting.
    int WaitWithMessages(const std::vector<CEvent*>& handles);
    void ShowMessage(const std::string& text);
    void SetErrorText(const std::string& text);

    void ThreadMain();
    void WorkLoop(CVedeApi& api);
    void ProcessCancels(std::vector<CRequest>& snapshot);
    void SendNext(std::vector<CRequest>& snapshot, CVedeApi& api);
    void ExpireRequests();

    IHostLinkObserver* const m_observer;
    const CVedeApiOptions m_apiOptions;
    CTransactionJournal* m_journal = nullptr;

    mutable std::mutex m_errorMutex;
    std::string m_errorText;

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
};

}  // namespace vornique
