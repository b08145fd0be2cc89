#pragma once

#include <unistd.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/CMerchantParamStore.h"
#include "gui/CQtOperatorUi.h"
#include "log/CTrafficLog.h"
#include "platform/Timing.h"

namespace vornique::test {

using namespace std::chrono_literals;

// Answers the window's modal calls and records what they showed.
class CUiScript {
public:
    explicit CUiScript(CQtOperatorUi& ui) : m_ui(ui) {
        ui.SetMessageHandler([this](const std::string& text) {
            Messages.push_back(text);
            if (OnMessage) OnMessage(text);
        });
        ui.SetQuestionHandler([this](const std::string& text) {
            Questions.push_back(text);
            if (OnQuestion) OnQuestion(text);
            if (Answers.empty()) return false;
            const bool answer = Answers.front();
            Answers.pop_front();
            return answer;
        });
        ui.SetDialogRunner([this](QDialog& dialog) {
            ++DialogsRun;
            if (!OnDialog) return static_cast<int>(QDialog::Rejected);
            return OnDialog(dialog);
        });
    }
    ~CUiScript() {
        m_ui.SetMessageHandler(nullptr);
        m_ui.SetQuestionHandler(nullptr);
        m_ui.SetDialogRunner(nullptr);
    }
    CUiScript(const CUiScript&) = delete;
    CUiScript& operator=(const CUiScript&) = delete;

    std::vector<std::string> Messages;
    std::vector<std::string> Questions;
    std::deque<bool> Answers;  // No once exhausted
    int DialogsRun = 0;
    std::function<void(const std::string&)> OnMessage;
    std::function<void(const std::string&)> OnQuestion;
    // Plays the operator's part in a dialog and returns its result.
    std::function<int(QDialog&)> OnDialog;

private:
    CQtOperatorUi& m_ui;
};

// One test function's surroundings: its own working directory with a log
// folder, short protocol timings, the stand-in host library, parameters at
// their defaults.
class CGuiTestEnv {
public:
    CGuiTestEnv() : m_previous(QDir::currentPath()) {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir::setCurrent(m_dir.path()));
        QVERIFY(QDir().mkdir(QStringLiteral("VELTRAX_LOGS")));
        m_savedTimings = Timings();
        Timings().StatusPeriod = 5ms;
        Timings().DrainPoll = 5ms;
        Timings().DrainMinimum = 20ms;
        Timings().DrainBound = 2000ms;
        ::setenv("VEDE_API_LIBRARY", VORNIQUE_BIN_DIR "/libvede_api.so", 1);
        ::unsetenv("VEDE_HOST");
        QVERIFY(CMerchantParamStore::Instance().ResetParams());
    }
    ~CGuiTestEnv() {
        // Entries still queued would otherwise land in whatever directory
        // the next test is in.
        (void)CTrafficLog::Instance().Flush(5000ms);
        (void)CMerchantParamStore::Instance().ResetParams();
        Timings() = m_savedTimings;
        QDir::setCurrent(m_previous);
    }
    CGuiTestEnv(const CGuiTestEnv&) = delete;
    CGuiTestEnv& operator=(const CGuiTestEnv&) = delete;

    QString Path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
    CTimings m_savedTimings;
};

// A configured set; the host link starts without connecting anywhere.
inline CMerchantParamSet ConfiguredSet() {
    CMerchantParamSet set;
    (void)set.SetValue(ParamAssignedBin, "123456");
    (void)set.SetValue(ParamMerchantTerminalId, "42");
    (void)set.SetValue(ParamDoNotConnect, "Y");
    return set;
}

inline bool Store(const CMerchantParamSet& set) { return CMerchantParamStore::Instance().SetParams(set); }

inline std::string TodaysLog() {
    (void)CTrafficLog::Instance().Flush(5000ms);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "VELTRAX_LOGS/Vornique%02d%02d%04d.log", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900);
    QFile file(QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

inline int Occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The single-instance guard of each test process has a name of its own.
inline void UniqueInstanceName() {
    const std::string name = "vornique-gui-test-" + std::to_string(::getpid());
    ::setenv("VORNIQUE_INSTANCE_NAME", name.c_str(), 1);
}

}  // namespace vornique::test
