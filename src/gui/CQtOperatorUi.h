#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/IOperatorUi.h"

class QDialog;
class QTimer;
class QWidget;

namespace vornique {

class CPleaseWaitDlg;
class CQTMView;

// The operator interface of the window: message boxes, the progress window
// and wait cursor, the main window's title, the traffic list, posted calls
// and the status timer. Every modal call (message, question, dialog) goes
// through a handler that tests may replace to answer it.
class CQtOperatorUi final : public QObject, public IOperatorUi {
    Q_OBJECT
public:
    using MessageHandler = std::function<void(const std::string& text)>;
    using QuestionHandler = std::function<bool(const std::string& text)>;
    // Runs a dialog modally; returns its result (QDialog::Accepted or Rejected).
    using DialogRunner = std::function<int(QDialog& dialog)>;

    CQtOperatorUi();
    ~CQtOperatorUi() override;
    CQtOperatorUi(const CQtOperatorUi&) = delete;
    CQtOperatorUi& operator=(const CQtOperatorUi&) = delete;

    // IOperatorUi
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void BeginProgress() override;
    void SetProgressStep(const std::string& text) override;
    void EndProgress() override;
    void SetTitle(const std::string& title) override;
    void InsertTrafficLine(const std::string& line) override;
    void TrimTrafficLines(int keep) override;
    void Post(std::function<void()> task) override;
    bool PumpMessages() override;
    void StartTimer(Ms period, std::function<void()> onTick) override;
    void StopTimer() override;
    void SetJournalStatus(int inDoubt, const std::string& problem) override;

    // Every modal dialog of the window runs through here.
    int RunDialog(QDialog& dialog);

    // The main window (title, owner of the progress window and of message
    // boxes) and the traffic list. Either may be null.
    void AttachFrame(QWidget* frame);
    void AttachTrafficList(CQTMView* view);

    void SetMessageHandler(MessageHandler handler) { m_messageHandler = std::move(handler); }
    void SetQuestionHandler(QuestionHandler handler) { m_questionHandler = std::move(handler); }
    void SetDialogRunner(DialogRunner runner) { m_dialogRunner = std::move(runner); }

    // Forgets posted calls not yet run: whoever they call is going away.
    void DropPostedTasks();
    // From now on PumpMessages reports that the application is quitting.
    void SetQuitting() { m_quitting = true; }

    CPleaseWaitDlg* ProgressWindow() const { return m_progress.get(); }
    bool TimerRunning() const;

signals:
    // The progress window shows a new step (after it is drawn).
    void progressStepShown(const QString& text);
    // The transaction journal's open rows in doubt or its problem changed.
    void journalStatusChanged(int inDoubt, const QString& problem);

private:
    QWidget* BoxParent() const;
    void RunPosted();
    void ShowPending();

    MessageHandler m_messageHandler;
    QuestionHandler m_questionHandler;
    DialogRunner m_dialogRunner;

    QPointer<QWidget> m_frame;
    QPointer<CQTMView> m_view;

    int m_progressDepth = 0;
    std::unique_ptr<CPleaseWaitDlg> m_progress;

    std::mutex m_postMutex;
    std::deque<std::function<void()>> m_posted;
    bool m_drainQueued = false;  // guarded by m_postMutex

    std::unique_ptr<QTimer> m_timer;
    std::function<void()> m_onTick;
    bool m_quitting = false;
};

}  // namespace vornique
