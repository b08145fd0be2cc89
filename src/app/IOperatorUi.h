#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "platform/Timing.h"

namespace vornique {

// What keeps the interfaces from starting with the configuration as it is:
// nothing changes until the operator mends it.
enum class ConfigProblem { NotSet, Unreadable, HostLibrary };

// What the main window's title shows while the interfaces run.
struct CRunningStatus {
    int Requests = 0;  // entries in the pending-request table
    int Sockets = 0;   // connected lanes
    std::string TimeOfDay;  // HH:MM:SS
    bool HostSimulated = false;  // the stand-in host library is loaded

    // The title's trailing free text carries the simulated host's mark, so
    // that a window serving no real card host says so in its title.
    std::string TitleText() const {
        char title[256];
        std::snprintf(title, sizeof title, "  Vornique XML 5.0 (VEDE Host) #Requests-> %d    #Sockets-> %d     %s%s",
                      Requests, Sockets, TimeOfDay.c_str(), HostSimulated ? SimulatedTitleMark : "");
        return title;
    }

    static constexpr const char* SimulatedTitleMark = "    SIMULATED CARD HOST";
};

// What the gateway needs from whoever sits in front of the operator: the
// window, the headless shell, or a test. Every call comes from the
// user-interface thread except Post, which any thread may call.
class IOperatorUi {
public:
    virtual ~IOperatorUi() = default;

    // A modal message with an OK button.
    virtual void ShowMessage(const std::string& text) = 0;
    // A message about a failure, with the system's reason (an errno text)
    // for whoever can show it beside the message; the window shows the message.
    virtual void ShowFailure(const std::string& text, const std::string& reason) { ShowMessage(text); }
    // A configuration problem, with its message for the operator; a shell
    // without the setup dialog may add how to mend it.
    virtual void ShowConfigProblem(ConfigProblem problem, const std::string& text) { ShowMessage(text); }
    // A modal Yes/No question; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
    // False for a shell with nobody to answer "Retry?" (it answers Yes by
    // itself): a configuration problem ends the start there instead of
    // being retried for ever.
    virtual bool HasOperator() const { return true; }

    // The progress window (owner disabled meanwhile) and the wait cursor.
    virtual void BeginProgress() = 0;
    virtual void SetProgressStep(const std::string& text) = 0;
    virtual void EndProgress() = 0;

    // The main window's title.
    virtual void SetTitle(const std::string& title) = 0;
    // The host library the interfaces loaded, described for the operator,
    // at every start; a simulated host is said so as a warning.
    virtual void ShowHostLibrary(const std::string& description, bool simulated) {}
    // The title of the running interfaces, refreshed every status period.
    virtual void SetRunningStatus(const CRunningStatus& status) { SetTitle(status.TitleText()); }

    // The traffic list: insert a line on top; keep only the first `keep` lines.
    virtual void InsertTrafficLine(const std::string& line) = 0;
    virtual void TrimTrafficLines(int keep) = 0;
    // False when traffic lines would show nowhere, so that the host threads
    // need not wake the user-interface thread for each of them. Safe from
    // any thread.
    virtual bool ShowsTraffic() const { return true; }

    // Queues a call to run on the user-interface thread (the posted window
    // messages of a desktop program). Safe from any thread.
    virtual void Post(std::function<void()> task) = 0;
    // Runs whatever is queued now; false once the application is quitting.
    virtual bool PumpMessages() = 0;

    // The transaction journal's state: open rows in doubt, and what is wrong
    // with the journal itself (empty when nothing). Called when either changes.
    virtual void SetJournalStatus(int inDoubt, const std::string& problem) {}

    // A repeating timer whose callback runs on the user-interface thread.
    virtual void StartTimer(Ms period, std::function<void()> onTick) = 0;
    virtual void StopTimer() = 0;
};

}  // namespace vornique
