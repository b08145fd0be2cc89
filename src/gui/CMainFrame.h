#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

#include "journal/CTransactionJournal.h"

class QAction;
class QLabel;

namespace vornique {

class CQtOperatorUi;
class CQTMView;

inline constexpr const char* FrameTitle = "Vornique";
inline constexpr const char* RequestsInProcessText =
    "There are requests in Process.\rAre you SURE you want to do this?\r\r";

struct CMainFrameOptions {
    int ListenPort = 9100;
    // Unset: whatever the desktop says. Tests force the icon on or off.
    std::optional<bool> TrayAvailable;
};

// The main window: menu, toolbar, status bar, the traffic view and the
// notification-area icon. The close control is disabled; File | Exit stops
// the interfaces and ends the program.
class CMainFrame final : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CQtOperatorUi& ui, CMainFrameOptions options = {}, CJournalSettings journal = {});
    ~CMainFrame() override;
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    CQTMView* View() const { return m_view; }
    // Null where the desktop has no notification area, and after Exit.
    QSystemTrayIcon* TrayIcon() const { return m_tray.get(); }
    QAction* ExitAction() const { return m_exitAction; }
    QAction* SetupAction() const { return m_setupAction; }
    QAction* AboutAction() const { return m_aboutAction; }
    QAction* InDoubtAction() const { return m_inDoubtAction; }
    // "In doubt: N", shown while N > 0, and the transaction journal's problem.
    QLabel* InDoubtPane() const { return m_inDoubtPane; }
    QLabel* JournalPane() const { return m_journalPane; }

    // File | Exit.
    void OnExit();
    // Help | About.
    void OnAbout();
    // Transactions | Transactions in doubt.
    void OnInDoubt();

signals:
    // The interfaces are down, the icon is gone and the window is closed.
    void exited();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateActions();
    void CreateStatusBar();
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void ShowJournalStatus(int inDoubt, const QString& problem);

    CQtOperatorUi& m_ui;
    CQTMView* m_view = nullptr;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QAction* m_exitAction = nullptr;
    QAction* m_setupAction = nullptr;
    QAction* m_aboutAction = nullptr;
    QAction* m_inDoubtAction = nullptr;
    QLabel* m_inDoubtPane = nullptr;
    QLabel* m_journalPane = nullptr;
    bool m_exiting = false;
};

}  // namespace vornique
