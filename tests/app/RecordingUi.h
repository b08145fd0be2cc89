/*
 * Implements the operator interface for tests by recording every message, question, progress step,
 * title and traffic line in public fields, and answering yes/no questions from the scripted
 * Answers queue. Posted tasks wait under a mutex and run only when the test calls PumpMessages on
 * its own thread. The timer never fires by itself: StartTimer only stores the tick callback in
 * OnTick for the test to call by hand, and StopTimer clears it.
 */
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/IOperatorUi.h"

namespace vornique::test {

// An operator interface that answers questions from a script and records
// everything it is shown. Posted calls run when the test pumps them.
class RecordingUi final : public IOperatorUi {
public:
    std::vector<std::string> Messages;
    std::vector<std::string> Questions;
    std::vector<std::string> Steps;
    std::vector<std::string> Titles;
    std::deque<std::string> Traffic;  // newest first, as the list shows it
    std::deque<bool> Answers;         // for AskYesNo; No when exhausted
    int ProgressDepth = 0;
    bool TimerRunning = false;
    bool ShowTraffic = true;
    std::function<void()> OnTick;
    std::function<void()> OnAsk;  // runs when a question is asked, before it is answered

    void ShowMessage(const std::string& text) override { Messages.push_back(text); }
    bool AskYesNo(const std::string& text) override {
        Questions.push_back(text);
        if (OnAsk) OnAsk();
        if (Answers.empty()) return false;
        const bool answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    void BeginProgress() override { ++ProgressDepth; }
    void SetProgressStep(const std::string& text) override { Steps.push_back(text); }
    void EndProgress() override { --ProgressDepth; }
    void SetTitle(const std::string& title) override { Titles.push_back(title); }
    // Pushing to the front keeps Traffic newest first, so TrimTrafficLines drops from the back,
    // which removes the oldest lines.
    void InsertTrafficLine(const std::string& line) override { Traffic.push_front(line); }
    void TrimTrafficLines(int keep) override {
        while (static_cast<int>(Traffic.size()) > keep) Traffic.pop_back();
    }
    bool ShowsTraffic() const override { return ShowTraffic; }
    void Post(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(task));
        ++PostCount;
    }
    // Atomic because Post may be called from threads other than the one reading the count.
    std::atomic<int> PostCount{0};
    bool PumpMessages() override {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                // The lock is released before each task runs, so a task may Post again; such a
                // task runs in this same pump, which returns only once it finds the queue empty.
                if (m_posted.empty()) return true;
                task = std::move(m_posted.front());
                m_posted.pop_front();
            }
            task();
        }
    }
    void StartTimer(Ms, std::function<void()> onTick) override {
        TimerRunning = true;
        OnTick = std::move(onTick);
    }
    void StopTimer() override {
        TimerRunning = false;
        OnTick = nullptr;
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
};

}  // namespace vornique::test
