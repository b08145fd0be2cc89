#include "app/CHeadlessUi.h"

#include <algorithm>
#include <cstdio>

#include "app/CInterfaceController.h"
#include "app/StderrLine.h"
#include "log/CTrafficLog.h"
#include "platform/Tick.h"
#include "stats/CStats.h"

namespace vornique {

void CHeadlessUi::SetJournalStatus(int inDoubt, const std::string& problem) {
    // The log already has the lines; standard error gets the problem once,
    // at error priority (an outage of the journal is one).
    if (!problem.empty() && problem != m_journalProblem) WriteStderrLine(LinePriority::Error, problem);
    m_journalProblem = problem;
}

void CHeadlessUi::ShowMessage(const std::string& text) { ShowFailure(text, {}); }

void CHeadlessUi::ShowFailure(const std::string& text, const std::string& reason) {
    ++m_messages;
    // Messages for the operator are about something that went wrong; the
    // system's reason follows the message's own text, on standard error and
    // in the log alike.
    const std::string line = reason.empty() ? text : text + " (" + reason + ")";
    WriteStderrLine(LinePriority::Error, line);
    CTrafficLog::Instance().Write("Operator message: %s", line.c_str());
}

void CHeadlessUi::ShowConfigProblem(ConfigProblem problem, const std::string& text) {
    m_configProblem = true;
    // The host link has shown its own message already.
    if (problem != ConfigProblem::HostLibrary) ShowMessage(text);
    // There is no setup dialog here: say what mends it.
    switch (problem) {
        case ConfigProblem::NotSet:
            WriteStderrLine(LinePriority::Error,
                            "set the merchant parameters first, for example:\n"
                            "  vornique-setup set 1 <ASSIGNED BIN> 2 <MERCHANT/TERMINAL ID>");
            break;
        case ConfigProblem::Unreadable:
            WriteStderrLine(LinePriority::Error,
                            "the log names the reason; MerchantParams.dat was left as it is (check its owner, its mode "
                            "and its text, or store the parameters again with vornique-setup)");
            break;
        case ConfigProblem::HostLibrary:
            WriteStderrLine(LinePriority::Error,
                            "the card host library is missing or does not load: set VEDE_API_LIBRARY to its path");
            break;
    }
}

bool CHeadlessUi::AskYesNo(const std::string& text) {
    const auto pause = Timings().RetryPause;
    if (m_interrupted.IsSet()) {
        CTrafficLog::Instance().Write("%s - No (stopping)", text.c_str());
        return false;
    }
    WriteStderrLine(LinePriority::Warning, text + " Yes in " + std::to_string(pause.count()) +
                                               " ms (stop the server to answer No)");
    CTrafficLog::Instance().Write("%s - answering Yes in %lld ms", text.c_str(), static_cast<long long>(pause.count()));
    if (m_retryHook) m_retryHook(text, pause);
    // In slices, so that the thread shows it is alive through a long pause.
    auto& heartbeat = stats::Counters().UiThread;
    const std::uint32_t start = TickCount();
    for (;;) {
        heartbeat.Beat();
        const auto waited = Ms{TicksSince(start)};
        if (waited >= pause) return true;
        if (m_interrupted.Wait(std::min(pause - waited, Timings().ProgressBeat))) {
            CTrafficLog::Instance().Write("%s - No (stopping)", text.c_str());
            return false;
        }
    }
}

void CHeadlessUi::SetProgressStep(const std::string& text) {
    if (m_verbose) WriteStderrLine(LinePriority::Info, text);
}

void CHeadlessUi::SetTitle(const std::string& title) {
    // Every start shows the offline title first; only going offline after
    // serving is news.
    if (m_lastStatus) WriteStderrLine(LinePriority::Info, title);
    m_lastStatus.reset();
}

int CHeadlessUi::RequestsBand(int requests, int shownBand) {
    int band = 0;
    for (int n = requests; n >= 10; n /= 10) ++band;
    if (band >= shownBand) return band;
    int shownFloor = 1;
    for (int i = 0; i < shownBand; ++i) shownFloor *= 10;
    return requests * 2 < shownFloor ? band : shownBand;
}

void CHeadlessUi::SetRunningStatus(const CRunningStatus& status) {
    // Refreshed every status period for the clock, and under load the count
    // of requests changes at nearly every refresh: a line only when lanes
    // come or go, the queue grows or shrinks by an order of magnitude, or the
    // host library changes.
    const CShownStatus shown{status.Sockets, RequestsBand(status.Requests, m_lastStatus ? m_lastStatus->RequestsBand : 0),
                             status.HostSimulated};
    if (m_lastStatus == shown) return;
    m_lastStatus = shown;
    WriteStderrLine(LinePriority::Info, status.TitleText());
}

void CHeadlessUi::ShowHostLibrary(const std::string& description, bool simulated) {
    WriteStderrLine(LinePriority::Info, description);
    if (simulated) WriteStderrLine(LinePriority::Warning, SimulatedHostWarning);
}

void CHeadlessUi::InsertTrafficLine(const std::string& line) {
    if (m_verbose) std::fprintf(stderr, "%s\n", line.c_str());
}

void CHeadlessUi::Post(std::function<void()> task) {
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        first = m_queue.empty();
        m_queue.push_back(std::move(task));
    }
    // RunQueued empties the whole queue once woken: one wake-up per batch.
    if (first) m_posted.Set();
}

bool CHeadlessUi::RunQueued() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty()) break;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
    }
    return !m_quit.IsSet();
}

bool CHeadlessUi::PumpMessages() {
    // Called from the waits of a start (the host link setting up).
    stats::Counters().UiThread.Beat();
    return RunQueued();
}

void CHeadlessUi::StartTimer(Ms period, std::function<void()> onTick) {
    m_timerPeriod = period;
    m_onTick = std::move(onTick);
    m_timerStart = TickCount();
}

void CHeadlessUi::StopTimer() {
    m_timerPeriod = Ms{0};
    m_onTick = nullptr;
}

void CHeadlessUi::Run() {
    auto& heartbeat = stats::Counters().UiThread;
    heartbeat.Start();
    while (!m_quit.IsSet()) {
        // Bounded, so that an idle thread still shows it is alive.
        Ms wait = Timings().ProgressBeat;
        if (m_onTick) {
            const auto elapsed = Ms{TicksSince(m_timerStart)};
            wait = std::min(wait, elapsed >= m_timerPeriod ? Ms{0} : m_timerPeriod - elapsed);
        }
        CEvent::WaitAny({&m_posted, &m_quit}, wait);
        heartbeat.Beat();
        if (!RunQueued()) break;
        if (m_onTick && Ms{TicksSince(m_timerStart)} >= m_timerPeriod) {
            m_timerStart = TickCount();
            auto tick = m_onTick;
            tick();
        }
    }
    heartbeat.Stop();
}

void CHeadlessUi::Quit() { m_quit.Set(); }

void CHeadlessUi::Interrupt() { m_interrupted.Set(); }

}  // namespace vornique
