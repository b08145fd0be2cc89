#include "app/CHeadlessUi.h"

#include <cstdio>

#include "app/CInterfaceController.h"
#include "log/CTrafficLog.h"
#include "platform/Tick.h"

namespace vornique {

void CHeadlessUi::SetJournalStatus(int inDoubt, const std::string& problem) {
    // The log already has the lines; standard error gets the problem once.
    if (!problem.empty() && problem != m_journalProblem) std::fprintf(stderr, "vornique-server: %s\n", problem.c_str());
    m_journalProblem = problem;
}

void CHeadlessUi::ShowMessage(const std::string& text) {
    ++m_messages;
    std::fprintf(stderr, "vornique-server: %s\n", text.c_str());
    if (text == ConfigNotSetText) {
        std::fprintf(stderr,
                     "vornique-server: set the merchant parameters first, for example:\n"
                     "  vornique-setup set 1 <ASSIGNED BIN> 2 <MERCHANT/TERMINAL ID>\n");
    } else if (text == ConfigProblemText) {
        std::fprintf(stderr,
                     "vornique-server: the log names the reason; MerchantParams.dat was left as it is "
                     "(check its owner and mode)\n");
    }
    CTrafficLog::Instance().Write("Operator message: %s", text.c_str());
}

bool CHeadlessUi::AskYesNo(const std::string& text) {
    const auto pause = Timings().RetryPause;
    if (m_interrupted.IsSet()) {
        CTrafficLog::Instance().Write("%s - No (stopping)", text.c_str());
        return false;
    }
    std::fprintf(stderr, "vornique-server: %s Yes in %lld ms (stop the server to answer No)\n", text.c_str(),
                 static_cast<long long>(pause.count()));
    CTrafficLog::Instance().Write("%s - answering Yes in %lld ms", text.c_str(), static_cast<long long>(pause.count()));
    if (m_interrupted.Wait(pause)) {
        CTrafficLog::Instance().Write("%s - No (stopping)", text.c_str());
        return false;
    }
    return true;
}

void CHeadlessUi::SetProgressStep(const std::string& text) {
    if (m_verbose) std::fprintf(stderr, "vornique-server: %s\n", text.c_str());
}

void CHeadlessUi::SetTitle(const std::string& title) {
    // The title ends with the time of day; only a change of the rest is news.
    const auto timeAt = title.rfind("     ");
    const std::string key = timeAt == std::string::npos ? title : title.substr(0, timeAt);
    if (key == m_titleKey) return;
    m_titleKey = key;
    std::fprintf(stderr, "vornique-server: %s\n", title.c_str());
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

bool CHeadlessUi::PumpMessages() { return RunQueued(); }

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
    while (!m_quit.IsSet()) {
        Ms wait = CEvent::Infinite;
        if (m_onTick) {
            const auto elapsed = Ms{TicksSince(m_timerStart)};
            wait = elapsed >= m_timerPeriod ? Ms{0} : m_timerPeriod - elapsed;
        }
        CEvent::WaitAny({&m_posted, &m_quit}, wait);
        if (!RunQueued()) break;
        if (m_onTick && Ms{TicksSince(m_timerStart)} >= m_timerPeriod) {
            m_timerStart = TickCount();
            auto tick = m_onTick;
            tick();
        }
    }
}

void CHeadlessUi::Quit() { m_quit.Set(); }

void CHeadlessUi::Interrupt() { m_interrupted.Set(); }

}  // namespace vornique
