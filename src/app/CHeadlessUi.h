#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/IOperatorUi.h"
#include "platform/CEvent.h"

namespace vornique {

// The operator interface of the server without a window: messages go to
// standard error and the log, "Retry?" is answered Yes after a pause until
// the server is told to stop, the title is written when it changes in a way
// worth a line (see SetRunningStatus), and queued calls run on the thread
// that calls Run.
class CHeadlessUi final : public IOperatorUi {
public:
    void ShowMessage(const std::string& text) override;
    void ShowFailure(const std::string& text, const std::string& reason) override;
    bool AskYesNo(const std::string& text) override;
    bool HasOperator() const override { return false; }
    void BeginProgress() override {}
    void SetProgressStep(const std::string& text) override;
    void EndProgress() override {}
    void SetTitle(const std::string& title) override;
    void SetRunningStatus(const CRunningStatus& status) override;
    void ShowHostLibrary(const std::string& description, bool simulated) override;
    void ShowConfigProblem(ConfigProblem problem, const std::string& text) override;
    void InsertTrafficLine(const std::string& line) override;
    void TrimTrafficLines(int keep) override {}
    void SetJournalStatus(int inDoubt, const std::string& problem) override;
    bool ShowsTraffic() const override { return m_verbose.load(); }
    void Post(std::function<void()> task) override;
    bool PumpMessages() override;
    void StartTimer(Ms period, std::function<void()> onTick) override;
    void StopTimer() override;

    // Runs queued calls and the timer until Quit.
    void Run();
    // Ends Run once the current call returns. Safe from any thread.
    void Quit();
    // Makes pending and later questions answer No (a stop was asked for).
    // Safe from any thread.
    void Interrupt();

    void SetVerbose(bool verbose) { m_verbose = verbose; }
    // Called on the user-interface thread before a "Retry?" wait, with the
    // question and the pause before its answer (the service manager is told).
    void SetRetryHook(std::function<void(const std::string&, Ms)> hook) { m_retryHook = std::move(hook); }
    int MessagesShown() const { return m_messages.load(); }
    // A configuration problem kept the interfaces from starting: a restart
    // would meet it again.
    bool ConfigProblemShown() const { return m_configProblem.load(); }

    // The order of magnitude of a request count as the title line reports
    // it: 0 for 0 to 9, 1 for 10 to 99, 2 for 100 to 999 and so on. A band
    // is left downwards only below half its floor, so a count hovering at a
    // boundary writes no line per refresh.
    static int RequestsBand(int requests, int shownBand);

private:
    bool RunQueued();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    CEvent m_posted{CEvent::Mode::AutoReset};
    CEvent m_quit{CEvent::Mode::ManualReset};
    CEvent m_interrupted{CEvent::Mode::ManualReset};

    Ms m_timerPeriod{0};
    std::function<void()> m_onTick;
    std::uint32_t m_timerStart = 0;
    std::string m_journalProblem;  // user-interface thread only

    // What the last title line written showed; none while offline.
    struct CShownStatus {
        int Sockets = 0;
        int RequestsBand = 0;
        bool HostSimulated = false;
        bool operator==(const CShownStatus&) const = default;
    };
    std::optional<CShownStatus> m_lastStatus;
    std::atomic<bool> m_verbose{false};
    std::atomic<int> m_messages{0};
    std::atomic<bool> m_configProblem{false};
    std::function<void(const std::string&, Ms)> m_retryHook;
};

}  // namespace vornique
