/*
 * Builds the operator's main window around CQTMView: menus and toolbar actions, a status bar with
 * journal, in-doubt and lock-key panes, and an optional notification-area icon. When the GoToTray
 * parameter is "Y" and an icon exists, minimizing hides the window and a double-click on the icon
 * brings it back. Closing is refused until OnExit, which confirms pending requests, stops the
 * interfaces, releases the icon, closes the window and emits exited. Journal status arrives
 * through CQtOperatorUi::journalStatusChanged and is shown by ShowJournalStatus.
 */
#include "gui/CMainFrame.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "gui/CAboutDlg.h"
#include "gui/CInDoubtDlg.h"
#include "gui/CQTMView.h"
#include "gui/CQtOperatorUi.h"
#include "gui/GuiResources.h"
#include "platform/ControlChars.h"

namespace vornique {

namespace {

constexpr const char* SetupPrompt = "Setup Merchant Parameters";
constexpr const char* SetupTip = "Setup";
constexpr const char* ReadyText = "Ready";
// The tip of the notification-area icon is cut to this length.
constexpr int TrayTipMax = 127;

// Read from the parameters on each call, so a change applies without a restart; only exactly "Y"
// counts.
bool GoToTray() { return CMerchantParamStore::Instance().GetParams().GetValue(ParamGoToTray) == "Y"; }

// The Caps Lock, Num Lock and Scroll Lock panes. Qt has no portable way to
// read the lock keys; on X11 each key event carries the modifier state
// (Lock is Caps Lock, Mod2 is Num Lock by convention). Scroll Lock is not
// among them, so its pane stays grey.
class CLockIndicators final : public QObject {
public:
    CLockIndicators(QStatusBar* bar, QObject* parent) : QObject(parent) {
        for (const char* text : {"CAP", "NUM", "SCRL"}) {
            auto* pane = new QLabel(QString::fromLatin1(text), bar);
            pane->setObjectName(QLatin1String(text));
            pane->setAlignment(Qt::AlignCenter);
            // Every pane is as wide as the text SCRL plus 10 pixels, so all three panes match.
            pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 10);
            pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            // Panes start disabled, which greys them out, until a key event reports the lock as
            // on.
            pane->setEnabled(false);
            bar->addPermanentWidget(pane);
            m_panes.push_back(pane);
        }
        m_x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (m_x11 && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
            // On xcb the native modifiers are the X11 key event state. CAP is pane 0 and NUM is
            // pane 1 from the loop order, and SCRL at index 2 is never touched.
            const quint32 state = static_cast<QKeyEvent*>(event)->nativeModifiers();
            constexpr quint32 LockMask = 0x02;
            constexpr quint32 Mod2Mask = 0x10;
            m_panes[0]->setEnabled((state & LockMask) != 0);
            m_panes[1]->setEnabled((state & Mod2Mask) != 0);
        }
        // Returns the base result, so every event still reaches its target unchanged.
        return QObject::eventFilter(watched, event);
    }

private:
    std::vector<QLabel*> m_panes;
    bool m_x11 = false;
};

}  // namespace

// With CustomizeWindowHint only the listed hints apply, and the close-button hint is not among
// them.
CMainFrame::CMainFrame(CQtOperatorUi& ui, CMainFrameOptions options, CJournalSettings journal)
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint),
      m_ui(ui) {
    setWindowTitle(QString::fromLatin1(FrameTitle));
    setWindowIcon(ProgramIcon());
    resize(780, 440);

    // The view is made before CreateActions, which connects the Setup action to it.
    m_view = new CQTMView(m_ui, options.ListenPort, this, std::move(journal));
    setCentralWidget(m_view);
    CreateActions();
    CreateStatusBar();

    // A set TrayAvailable option overrides the system's own answer.
    const bool trayAvailable = options.TrayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    if (trayAvailable) {
        // The icon has no parent; the unique_ptr owns it, and OnExit resets it to remove it.
        m_tray = std::make_unique<QSystemTrayIcon>(ProgramIcon());
        m_tray->setToolTip(QString::fromLatin1(VersionText).left(TrayTipMax));
        connect(m_tray.get(), &QSystemTrayIcon::activated, this, &CMainFrame::OnTrayActivated);
        m_tray->show();
    }
    // Handed to the operator UI only once the window is fully built.
    m_ui.AttachFrame(this);
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::CreateActions() {
    m_exitAction = new QAction(QStringLiteral("E&xit"), this);
    m_exitAction->setStatusTip(QStringLiteral("Stop the server and quit"));
    m_exitAction->setToolTip(QStringLiteral("Exit"));
    connect(m_exitAction, &QAction::triggered, this, &CMainFrame::OnExit);

    m_setupAction = new QAction(SetupIcon(), QStringLiteral("&Merchant Parameters"), this);
    m_setupAction->setStatusTip(QString::fromLatin1(SetupPrompt));
    m_setupAction->setToolTip(QString::fromLatin1(SetupTip));
    connect(m_setupAction, &QAction::triggered, m_view, &CQTMView::OnSetup);

    m_aboutAction = new QAction(AboutIcon(), QStringLiteral("&About"), this);
    m_aboutAction->setStatusTip(QStringLiteral("Show the program's version"));
    m_aboutAction->setToolTip(QStringLiteral("About"));
    connect(m_aboutAction, &QAction::triggered, this, &CMainFrame::OnAbout);

    m_inDoubtAction = new QAction(QStringLiteral("Transactions in &doubt..."), this);
    m_inDoubtAction->setStatusTip(QStringLiteral("Requests the host may have applied without the lane being told"));
    connect(m_inDoubtAction, &QAction::triggered, this, &CMainFrame::OnInDoubt);

    menuBar()->addMenu(QStringLiteral("&File"))->addAction(m_exitAction);
    menuBar()->addMenu(QStringLiteral("Setup"))->addAction(m_setupAction);
    menuBar()->addMenu(QStringLiteral("&Transactions"))->addAction(m_inDoubtAction);
    menuBar()->addMenu(QStringLiteral("&Help"))->addAction(m_aboutAction);

    QToolBar* toolBar = addToolBar(QStringLiteral("Standard"));
    toolBar->setObjectName(QStringLiteral("Standard"));
    toolBar->setIconSize(QSize(16, 16));
    toolBar->setMovable(true);
    toolBar->setFloatable(true);
    toolBar->setAllowedAreas(Qt::AllToolBarAreas);
    toolBar->addAction(m_setupAction);
    toolBar->addSeparator();
    toolBar->addAction(m_aboutAction);
}

void CMainFrame::CreateStatusBar() {
    // A normal widget, not a message: hovering an item replaces it with the
    // item's prompt and it comes back afterwards.
    auto* ready = new QLabel(QString::fromLatin1(ReadyText), statusBar());
    ready->setObjectName(QStringLiteral("message"));
    statusBar()->addWidget(ready, 1);
    m_journalPane = new QLabel(statusBar());
    m_journalPane->setObjectName(QStringLiteral("journal"));
    m_journalPane->hide();
    statusBar()->addPermanentWidget(m_journalPane);
    m_inDoubtPane = new QLabel(statusBar());
    m_inDoubtPane->setObjectName(QStringLiteral("inDoubt"));
    m_inDoubtPane->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    m_inDoubtPane->hide();
    statusBar()->addPermanentWidget(m_inDoubtPane);
    connect(&m_ui, &CQtOperatorUi::journalStatusChanged, this, &CMainFrame::ShowJournalStatus);
    // The filter sees every event in the application, and the frame owns it.
    qApp->installEventFilter(new CLockIndicators(statusBar(), this));
}

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Only a state change that left the window minimized goes further.
    if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
    // Hidden only where the icon can bring it back.
    if (!m_tray || !GoToTray()) return;
    // Queued: hiding inside the state change confuses some window managers.
    QMetaObject::invokeMethod(
        this, [this] {
            // Checked again because the window may have been restored before the queued call runs.
            if (isMinimized()) hide();
        },
        Qt::QueuedConnection);
}

void CMainFrame::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Reacts to a double-click only, and only while GoToTray holds, which is the same condition
    // under which changeEvent hides the window.
    if (reason != QSystemTrayIcon::DoubleClick || !GoToTray()) return;
    showNormal();
    raise();
    activateWindow();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // The close control is off; File | Exit is the way out.
    if (!m_exiting) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void CMainFrame::OnExit() {
    // A second Exit while one is under way does nothing.
    if (m_exiting) return;
    // With requests still pending, answering no keeps the program running.
    if (CPendingRequestTable::Instance().Count() > 0 && !m_ui.AskYesNo(RequestsInProcessText)) return;
    // Set before close so that closeEvent lets the close through.
    m_exiting = true;
    // The interfaces are stopped before the UI is marked as quitting and before the window closes.
    m_view->StopInterfaces();
    m_ui.SetQuitting();
    m_tray.reset();
    close();
    emit exited();
}

void CMainFrame::ShowJournalStatus(int inDoubt, const QString& problem) {
    // For example, a count of 0 hides the red pane, and an empty problem hides the journal pane.
    m_inDoubtPane->setText(QStringLiteral("In doubt: %1").arg(inDoubt));
    m_inDoubtPane->setVisible(inDoubt > 0);
    m_journalPane->setText(problem);
    m_journalPane->setVisible(!problem.isEmpty());
}

void CMainFrame::OnInDoubt() {
    CInterfaceController& controller = m_view->Controller();
    // The callback refreshes the controller's journal after each resolved row. It captures the
    // controller by reference, and the dialog it is given to is a local of this method.
    CInDoubtDlg dialog(controller.JournalSettings().Directory, [&controller] { controller.Journal().Refresh(); }, this);
    (void)m_ui.RunDialog(dialog);
}

void CMainFrame::OnAbout() {
    CAboutDlg dialog(this);
    (void)m_ui.RunDialog(dialog);
}

}  // namespace vornique
