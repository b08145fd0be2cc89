/*
 * Carries out operator calls with Qt. Message boxes are parented to the progress window or the
 * visible frame. Nested progress calls are counted, and only the outermost pair opens and closes
 * the window. Traffic calls are forwarded to the attached view, if there is one. Tasks posted from
 * any thread are run in batches on the object's thread. One timer drives a replaceable tick.
 */
#include "gui/CQtOperatorUi.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "gui/CPleaseWaitDlg.h"
#include "gui/CQTMView.h"
#include "gui/GuiResources.h"

namespace vornique {

namespace {

constexpr const char* BoxTitle = "Vornique";

}  // namespace

CQtOperatorUi::CQtOperatorUi() : m_timer(std::make_unique<QTimer>()) {
    connect(m_timer.get(), &QTimer::timeout, this, [this] {
        // A copy: the tick may stop the timer and with it clear m_onTick.
        if (auto tick = m_onTick) tick();
    });
}

CQtOperatorUi::~CQtOperatorUi() {
    m_timer->stop();
    // Balances BeginProgress's override cursor when the progress window is still open at
    // destruction.
    if (m_progress) QApplication::restoreOverrideCursor();
}

// The progress window wins because the frame is disabled while it exists. With the frame hidden,
// the box has no parent.
QWidget* CQtOperatorUi::BoxParent() const {
    if (m_progress) return m_progress.get();
    if (m_frame && m_frame->isVisible()) return m_frame;
    return nullptr;
}

void CQtOperatorUi::ShowMessage(const std::string& text) {
    if (m_messageHandler) {
        m_messageHandler(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(BoxTitle), DisplayLines(text), QMessageBox::Ok,
                    BoxParent());
    box.exec();
}

bool CQtOperatorUi::AskYesNo(const std::string& text) {
    if (m_questionHandler) return m_questionHandler(text);
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(BoxTitle), DisplayLines(text),
                    QMessageBox::Yes | QMessageBox::No, BoxParent());
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void CQtOperatorUi::SetJournalStatus(int inDoubt, const std::string& problem) {
    emit journalStatusChanged(inDoubt, QString::fromStdString(problem));
}

int CQtOperatorUi::RunDialog(QDialog& dialog) {
    if (m_dialogRunner) return m_dialogRunner(dialog);
    return dialog.exec();
}

void CQtOperatorUi::BeginProgress() {
    // Depth counts nested calls, e.g. Begin, Begin, End leaves the window up, and the next End
    // closes it.
    if (++m_progressDepth > 1) return;
    m_progress = std::make_unique<CPleaseWaitDlg>(m_frame.data());
    m_progress->show();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ShowPending();
}

void CQtOperatorUi::SetProgressStep(const std::string& text) {
    if (!m_progress) return;
    const QString step = ToQt(text);
    m_progress->SetStep(step);
    ShowPending();
    emit progressStepShown(step);
}

void CQtOperatorUi::EndProgress() {
    // An End without a Begin is ignored, so the depth never drops below zero.
    if (m_progressDepth == 0) return;
    if (--m_progressDepth > 0) return;
    m_progress.reset();
    QApplication::restoreOverrideCursor();
}

void CQtOperatorUi::ShowPending() {
    // The stop blocks this thread for seconds; without this the progress
    // window would stay unpainted. Operator input waits in the queue.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CQtOperatorUi::SetTitle(const std::string& title) {
    if (m_frame) m_frame->setWindowTitle(ToQt(title));
}

void CQtOperatorUi::InsertTrafficLine(const std::string& line) {
    if (m_view) m_view->InsertLine(ToQt(line));
}

void CQtOperatorUi::TrimTrafficLines(int keep) {
    if (m_view) m_view->TrimTo(keep);
}

// The mutex lets any thread post. Only the first post after a drain queues RunPosted, e.g. three
// posts before the loop runs give one RunPosted that runs all three in order.
void CQtOperatorUi::Post(std::function<void()> task) {
    std::lock_guard lock(m_postMutex);
    m_posted.push_back(std::move(task));
    if (m_drainQueued) return;
    m_drainQueued = true;
    QMetaObject::invokeMethod(this, [this] { RunPosted(); }, Qt::QueuedConnection);
}

// The swap happens under the lock and the tasks run outside it, so a task may Post again; its post
// goes to the next batch.
void CQtOperatorUi::RunPosted() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_postMutex);
        tasks.swap(m_posted);
        m_drainQueued = false;
    }
    for (auto& task : tasks) task();
}

// A RunPosted already queued then finds the queue empty.
void CQtOperatorUi::DropPostedTasks() {
    std::lock_guard lock(m_postMutex);
    m_posted.clear();
}

// Unlike ShowPending, this also delivers operator input.
bool CQtOperatorUi::PumpMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return !m_quitting;
}

// Replaces the previous tick and restarts the timer with the new period, in milliseconds.
void CQtOperatorUi::StartTimer(Ms period, std::function<void()> onTick) {
    m_onTick = std::move(onTick);
    m_timer->start(static_cast<int>(period.count()));
}

void CQtOperatorUi::StopTimer() {
    m_timer->stop();
    m_onTick = nullptr;
}

bool CQtOperatorUi::TimerRunning() const { return m_timer->isActive(); }

void CQtOperatorUi::AttachFrame(QWidget* frame) { m_frame = frame; }

void CQtOperatorUi::AttachTrafficList(CQTMView* view) { m_view = view; }

}  // namespace vornique
