// The main window, traffic view, progress window, tray icon and exit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QTableWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <optional>
#include <thread>

#include "GuiTestSupport.h"
#include "app/CInterfaceController.h"
#include "client/CPendingRequestTable.h"
#include "gui/CInDoubtDlg.h"
#include "gui/CLaneDialogs.h"
#include "gui/CMainFrame.h"
#include "gui/CParamEditorDlg.h"
#include "gui/CPleaseWaitDlg.h"
#include "gui/CQTMView.h"
#include "gui/CSetupDlg.h"
#include "journal/CJournalReader.h"
#include "journal/CTransactionJournal.h"

using namespace vornique;
using namespace vornique::test;

namespace {

// Generous: a loaded machine and the sanitizers slow the start down, and a
// passing wait ends as soon as its condition holds.
constexpr int WaitLimitMs = 30000;

// The title the window shows while running with no requests and no sockets. Its spacing must match
// exactly, because titles are compared with startsWith.
const QString StatusPrefix = QStringLiteral("  Vornique XML 5.0 (VEDE Host) #Requests-> 0    #Sockets-> 0     ");

// Reports whether anything accepts a TCP connection on loopback at port. Also returns false when
// no socket can be created.
bool ConnectsTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// Each test function gets a fresh environment, operator UI and script, built in init and destroyed
// in cleanup.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { UniqueInstanceName(); }
    // The environment comes first and the UI before the script, because the script holds a
    // reference to the UI.
    void init() {
        m_env = std::make_unique<CGuiTestEnv>();
        m_ui = std::make_unique<CQtOperatorUi>();
        m_script = std::make_unique<CUiScript>(*m_ui);
    }
    // Destroyed in reverse order of creation, so the script never outlives the UI it refers to.
    void cleanup() {
        m_script.reset();
        m_ui.reset();
        m_env.reset();
    }

    void titleBeforeAndAfterStart();
    void titleWhenConfigurationNotSet();
    void startShowsProgressWithOwnerDisabled();
    void trafficListKeepsNewestLines_data();
    void trafficListKeepsNewestLines();
    void hostLinesPostedFromOtherThreads();
    void minimiseFollowsParameter7_data();
    void minimiseFollowsParameter7();
    void noNotificationAreaMeansNoIconAndNoHiding();
    void closeControlDoesNotClose();
    void exitStopsInterfacesAndRemovesIcon();
    void exitWithRequestsInProcessAsksFirst_data();
    void exitWithRequestsInProcessAsksFirst();
    void setupDialogRestartsOnlyAfterOk_data();
    void setupDialogRestartsOnlyAfterOk();
    void parameterEditorRefusesThenRestarts();
    void inDoubtShowsInTheStatusBarAndResolvesInTheDialog();
    void windowWorksOnWhatTheSetupToolStored();

private:
    // Builds and shows a main frame. tray defaults to false; true requests an icon, and
    // std::nullopt leaves the choice to the platform, which the notification-area test relies on.
    std::unique_ptr<CMainFrame> ShownFrame(std::optional<bool> tray = false) {
        auto frame = std::make_unique<CMainFrame>(*m_ui, CMainFrameOptions{0, tray});
        frame->show();
        return frame;
    }

    // Held by unique_ptr so init and cleanup can rebuild them for every test function.
    std::unique_ptr<CGuiTestEnv> m_env;
    std::unique_ptr<CQtOperatorUi> m_ui;
    std::unique_ptr<CUiScript> m_script;
};

void WindowTest::titleBeforeAndAfterStart() {
    QVERIFY(Store(ConfiguredSet()));
    // Constructed but not yet shown, so the title checked next is the one from before any start.
    CMainFrame frame(*m_ui, CMainFrameOptions{0, false});
    QCOMPARE(frame.windowTitle(), QStringLiteral("Vornique"));
    QStringList titles;
    // Records every title change, so that the order of OFFLINE and then the status line can be
    // checked afterwards.
    connect(&frame, &QWidget::windowTitleChanged, this, [&](const QString& title) { titles << title; });

    // Showing the frame starts the interfaces. The controller reports running only some time
    // later, so the check retries.
    frame.show();
    QTRY_VERIFY_WITH_TIMEOUT(frame.View()->Controller().IsRunning(), WaitLimitMs);
    QVERIFY(m_ui->TimerRunning());
    QTRY_VERIFY_WITH_TIMEOUT(frame.windowTitle().startsWith(StatusPrefix), WaitLimitMs);
    // The stand-in host library runs here: the title's free text says so.
    QVERIFY2(QRegularExpression(QStringLiteral("^.*     \\d\\d:\\d\\d:\\d\\d    SIMULATED CARD HOST$"))
                 .match(frame.windowTitle())
                 .hasMatch(),
             qPrintable(frame.windowTitle()));

    // OFFLINE while starting, the status line afterwards.
    const qsizetype offline = titles.indexOf(QString::fromLatin1(OfflineTitle));
    QVERIFY(offline >= 0);
    // Finds the first status title, which must come after the OFFLINE entry: titles [OFFLINE,
    // status] give offline 0 and a first status at 1.
    const auto firstStatus = std::find_if(titles.begin(), titles.end(),
                                          [](const QString& t) { return t.startsWith(StatusPrefix); });
    QVERIFY(firstStatus != titles.end());
    QVERIFY(offline < firstStatus - titles.begin());
    // A successful start shows no message.
    QVERIFY(m_script->Messages.empty());
    // Stops the interfaces before the frame is destroyed at the end of the scope.
    frame.OnExit();
}

// Nothing is stored here, so the start stops at the not-set message.
void WindowTest::titleWhenConfigurationNotSet() {
    // No progress step may be shown when the configuration check fails.
    QSignalSpy steps(m_ui.get(), &CQtOperatorUi::progressStepShown);
    auto frame = ShownFrame();
    // The script collects messages instead of showing boxes; the wait ends once the first one
    // arrives.
    QTRY_VERIFY_WITH_TIMEOUT(!m_script->Messages.empty(), WaitLimitMs);

    QCOMPARE(m_script->Messages, std::vector<std::string>{ConfigNotSetText});
    // Posted before the check; a real message box runs it while it is up.
    QTRY_COMPARE_WITH_TIMEOUT(frame->windowTitle(), QString::fromLatin1(OfflineTitle), WaitLimitMs);
    QVERIFY(!frame->View()->Controller().IsRunning());
    // -1 means no port is listening.
    QCOMPARE(frame->View()->Controller().ListeningPort(), -1);
    QVERIFY(!m_ui->TimerRunning());
    QCOMPARE(steps.count(), 0);
    QVERIFY(m_ui->ProgressWindow() == nullptr);
    // The frame is enabled and no override cursor remains, so the failed start left nothing
    // behind.
    QVERIFY(frame->isEnabled());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    frame->OnExit();
}

void WindowTest::startShowsProgressWithOwnerDisabled() {
    CMerchantParamSet set = ConfiguredSet();
    // Sets the do-not-connect parameter to N and points the host library variable at a missing
    // file. This forces the start into its retry question.
    QVERIFY(set.SetValue(ParamDoNotConnect, "N"));
    QVERIFY(Store(set));
    ::setenv("VEDE_API_LIBRARY", "/nonexistent/libvede_api.so", 1);

    CMainFrame frame(*m_ui, CMainFrameOptions{0, false});
    // A snapshot of the UI taken at the moment each question is asked, because once the answers
    // are given the progress window is gone.
    struct Seen {
        bool FrameEnabled;
        bool ProgressEnabled;  // a message box over it must take input
        QString ProgressTitle;
        QString Step;
        bool WaitCursor;
    };
    std::vector<Seen> seen;
    // Runs inside each question, while the start is still in progress.
    m_script->OnQuestion = [&](const std::string&) {
        const CPleaseWaitDlg* progress = m_ui->ProgressWindow();
        seen.push_back({frame.isEnabled(), progress && progress->isEnabled(),
                        progress ? progress->windowTitle() : QString(),
                        progress ? progress->StepText() : QString(),
                        QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor});
    };
    // Yes to the first "Retry?" and No to the second: two questions, then the start gives up.
    m_script->Answers = {true, false};
    QSignalSpy steps(m_ui.get(), &CQtOperatorUi::progressStepShown);

    frame.show();
    QTRY_COMPARE_WITH_TIMEOUT(m_script->Questions.size(), std::size_t{2}, WaitLimitMs);

    QCOMPARE(m_script->Questions, (std::vector<std::string>{"Retry?", "Retry?"}));
    // Besides the two questions, exactly two messages are shown.
    QCOMPARE(m_script->Messages.size(), std::size_t{2});
    QCOMPARE(seen.size(), std::size_t{2});
    // At each question the frame is disabled while the progress window stays enabled, with the
    // wait cursor set.
    for (const Seen& s : seen) {
        QVERIFY(!s.FrameEnabled);
        QVERIFY(s.ProgressEnabled);
        QCOMPARE(s.ProgressTitle, QStringLiteral("Please Wait . . ."));
        QCOMPARE(s.Step, QStringLiteral("Connecting to VEDE Host ..."));
        QVERIFY(s.WaitCursor);
    }
    // No to "Retry?": both interfaces stopped, the window usable again.
    QVERIFY(!frame.View()->Controller().IsRunning());
    QVERIFY(frame.isEnabled());
    QVERIFY(m_ui->ProgressWindow() == nullptr);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QStringList shown;
    // Collects the first argument of each progressStepShown emission, in order.
    for (const auto& args : steps) shown << args.at(0).toString();
    // One connecting step, then the three stopping steps of the shutdown that follows No.
    QCOMPARE(shown, (QStringList{"Connecting to VEDE Host ...", "Stopping New Client Connections ...",
                                 "Shutting down VEDE Interface ...", "Shutting down Clients..."}));
    // The stop after No is logged like an ordinary stop.
    QVERIFY(TodaysLog().find("Interfaces Stopped.") != std::string::npos);
    frame.OnExit();
}

// The list keeps the newest lines. At 51 lines it is cut to 25, then it grows by one per line
// until the next 51. For n above 50 the count is 25 + (n - 51) % 26: 76 gives 25 + 25 = 50, and 77
// gives 25 + 0 = 25.
void WindowTest::trafficListKeepsNewestLines_data() {
    QTest::addColumn<int>("added");
    QTest::addColumn<int>("shown");
    QTest::newRow("one line") << 1 << 1;
    QTest::newRow("fifty lines, no trim yet") << 50 << 50;
    QTest::newRow("the 51st trims to 25") << 51 << 25;
    QTest::newRow("grows again after the trim") << 52 << 26;
    QTest::newRow("back at fifty") << 76 << 50;
    QTest::newRow("the next trim") << 77 << 25;
    // 300 lines: (300 - 51) % 26 = 15, so 40 lines are shown.
    QTest::newRow("many lines") << 300 << 25 + (300 - 51) % 26;
}

void WindowTest::trafficListKeepsNewestLines() {
    QFETCH(int, added);
    QFETCH(int, shown);
    // Uses the view alone, without a main frame; lines are added through its controller.
    CQTMView view(*m_ui, 0);
    // Numbering from 1 lets each row's number be checked against its position.
    for (int i = 1; i <= added; ++i) view.Controller().AddTrafficLine("line " + std::to_string(i));

    const QStringList lines = view.Lines();
    QCOMPARE(lines.size(), shown);
    QCOMPARE(view.headerItem()->text(0), QStringLiteral("Internet Traffic"));
    // Each line carries a bracketed two-digit date and time before the text.
    const QRegularExpression format(QStringLiteral("^\\[\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] line (\\d+)$"));
    for (int row = 0; row < lines.size(); ++row) {
        const auto match = format.match(lines[row]);
        QVERIFY2(match.hasMatch(), qPrintable(lines[row]));
        QCOMPARE(match.captured(1).toInt(), added - row);  // newest on top, no gaps
    }
}

void WindowTest::hostLinesPostedFromOtherThreads() {
    CQTMView view(*m_ui, 0);
    constexpr int Pairs = 10;
    // Calls the controller from a second thread, so the controller must post the updates instead
    // of touching the widgets itself.
    std::thread host([&] {
        for (int i = 0; i < Pairs; ++i) {
            view.Controller().HostSending();
            view.Controller().HostResponse();
        }
    });
    // Joined before the check, so every call has already been posted when the count is read.
    host.join();
    // Posted: nothing reaches the list until the window's thread runs them.
    QCOMPARE(view.topLevelItemCount(), 0);
    // Each pair adds two lines, so 10 pairs give 20 once the event loop runs the posted calls.
    QTRY_COMPARE_WITH_TIMEOUT(view.topLevelItemCount(), 2 * Pairs, WaitLimitMs);
    const QStringList lines = view.Lines();
    // Newest on top: the last call, a response, is in row 0, and the sending line before it is in
    // row 1.
    QVERIFY(lines[0].endsWith(QStringLiteral("] Auth Response Received from Vede.")));
    QVERIFY(lines[1].endsWith(QStringLiteral("] Sending Auth Request to Vede.")));
}

// atStart is stored before the frame starts and atMinimise just before minimising. hides says
// whether minimising hides the window into the icon. The last two rows show that the value is read
// again at minimise time, not kept from the start.
void WindowTest::minimiseFollowsParameter7_data() {
    QTest::addColumn<QString>("atStart");
    QTest::addColumn<QString>("atMinimise");
    QTest::addColumn<bool>("hides");
    QTest::newRow("Y hides into the icon") << "Y" << "Y" << true;
    QTest::newRow("N keeps the window") << "N" << "N" << false;
    QTest::newRow("changed to Y while running") << "N" << "Y" << true;
    QTest::newRow("changed to N while running") << "Y" << "N" << false;
}

void WindowTest::minimiseFollowsParameter7() {
    QFETCH(QString, atStart);
    QFETCH(QString, atMinimise);
    QFETCH(bool, hides);
    CMerchantParamSet set = ConfiguredSet();
    QVERIFY(set.SetValue(ParamGoToTray, atStart.toStdString()));
    QVERIFY(Store(set));
    auto frame = ShownFrame(true);
    QTRY_VERIFY_WITH_TIMEOUT(frame->View()->Controller().IsRunning(), WaitLimitMs);
    QSystemTrayIcon* tray = frame->TrayIcon();
    QVERIFY(tray != nullptr);
    QCOMPARE(tray->toolTip(), QStringLiteral("RU 5.02"));
    QVERIFY(!tray->icon().isNull());

    // Stored while running; the frame must read it when it is minimised.
    QVERIFY(set.SetValue(ParamGoToTray, atMinimise.toStdString()));
    QVERIFY(Store(set));
    frame->showMinimized();
    // Minimising is handled through events, so they are processed before visibility is checked.
    QCoreApplication::processEvents();
    QCOMPARE(frame->isVisible(), !hides);
    QVERIFY(frame->isMinimized());

    // Only a double-click restores, and only with "Y".
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
        // Emits the icon's signal directly, with no real click; none of these three reasons may
        // restore the window.
        emit tray->activated(reason);
        QCoreApplication::processEvents();
        QCOMPARE(frame->isVisible(), !hides);
        QVERIFY(frame->isMinimized());
    }
    // With Y the window comes back visible and no longer minimised. With N it stays visible and
    // still minimised.
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QCoreApplication::processEvents();
    QVERIFY(frame->isVisible());
    QCOMPARE(frame->isMinimized(), !hides);
    frame->OnExit();
}

void WindowTest::noNotificationAreaMeansNoIconAndNoHiding() {
    CMerchantParamSet set = ConfiguredSet();
    QVERIFY(set.SetValue(ParamGoToTray, "Y"));
    QVERIFY(Store(set));
    // The offscreen platform has no notification area: the desktop decides.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    // std::nullopt leaves the icon to the platform, and offscreen has none.
    auto frame = ShownFrame(std::nullopt);
    QVERIFY(frame->TrayIcon() == nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(frame->View()->Controller().IsRunning(), WaitLimitMs);

    // Hiding would leave no way back to the window.
    frame->showMinimized();
    QCoreApplication::processEvents();
    // Even with Y the window stays visible.
    QVERIFY(frame->isVisible());
    // No message is shown about it either.
    QVERIFY(m_script->Messages.empty());
    frame->OnExit();
}

void WindowTest::closeControlDoesNotClose() {
    auto frame = ShownFrame();
    // The close button hint is removed and close() is refused, so only OnExit hides the window.
    QVERIFY(!(frame->windowFlags() & Qt::WindowCloseButtonHint));
    // close() returns false when the close event was ignored.
    QVERIFY(!frame->close());
    QVERIFY(frame->isVisible());
    frame->OnExit();
    QVERIFY(!frame->isVisible());
}

void WindowTest::exitStopsInterfacesAndRemovesIcon() {
    QVERIFY(Store(ConfiguredSet()));
    auto frame = ShownFrame(true);
    QTRY_VERIFY_WITH_TIMEOUT(frame->View()->Controller().IsRunning(), WaitLimitMs);
    // The real listening port, read back so the connect checks can use it.
    const int port = frame->View()->Controller().ListeningPort();
    QVERIFY(port > 0);
    QVERIFY(ConnectsTo(port));
    QVERIFY(frame->TrayIcon() != nullptr);
    QSignalSpy exited(frame.get(), &CMainFrame::exited);
    QSignalSpy steps(m_ui.get(), &CQtOperatorUi::progressStepShown);

    // The whole exit runs inside trigger(), so every effect is checked straight afterwards without
    // waiting.
    frame->ExitAction()->trigger();

    QCOMPARE(exited.count(), 1);
    QVERIFY(!frame->View()->Controller().IsRunning());
    QVERIFY(!ConnectsTo(port));
    QVERIFY(frame->TrayIcon() == nullptr);
    QVERIFY(!frame->isVisible());
    QVERIFY(!m_ui->TimerRunning());
    // No question, because no request is in process.
    QVERIFY(m_script->Questions.empty());
    QStringList shown;
    for (const auto& args : steps) shown << args.at(0).toString();
    // The same three stopping steps as after a failed start, with no connecting step.
    QCOMPARE(shown, (QStringList{"Stopping New Client Connections ...", "Shutting down VEDE Interface ...",
                                 "Shutting down Clients..."}));
    // Exactly one stop is logged.
    QCOMPARE(Occurrences(TodaysLog(), "Interfaces Stopped."), 1);
}

void WindowTest::exitWithRequestsInProcessAsksFirst_data() {
    QTest::addColumn<bool>("answer");
    QTest::newRow("No keeps running") << false;
    QTest::newRow("Yes stops") << true;
}

void WindowTest::exitWithRequestsInProcessAsksFirst() {
    QFETCH(bool, answer);
    QVERIFY(Store(ConfiguredSet()));
    auto frame = ShownFrame(true);
    QTRY_VERIFY_WITH_TIMEOUT(frame->View()->Controller().IsRunning(), WaitLimitMs);
    // A default-constructed request in the shared pending table makes the exit ask first.
    CRequest request;
    // The table is process-wide, so the request is removed again before the function ends;
    // otherwise later test functions would see it.
    CPendingRequestTable::Instance().Add(request);
    QSignalSpy exited(frame.get(), &CMainFrame::exited);
    m_script->Answers = {answer};

    frame->OnExit();

    // The question text uses \r separators and is compared exactly.
    QCOMPARE(m_script->Questions,
             std::vector<std::string>{"There are requests in Process.\rAre you SURE you want to do this?\r\r"});
    // No keeps the interfaces running, the icon present and exited unsent; Yes does the opposite.
    QCOMPARE(frame->View()->Controller().IsRunning(), !answer);
    QCOMPARE(frame->TrayIcon() == nullptr, answer);
    QCOMPARE(exited.count(), answer ? 1 : 0);
    // Remove returns true when the sequence number was present, showing that neither answer
    // cleared the table.
    QVERIFY(CPendingRequestTable::Instance().Remove(request.SequenceNo));
    if (!answer) {
        // With the table now empty, a second exit must not ask again.
        frame->OnExit();
        QCOMPARE(m_script->Questions.size(), std::size_t{1});  // nothing in process any more
        QCOMPARE(exited.count(), 1);
    }
}

void WindowTest::setupDialogRestartsOnlyAfterOk_data() {
    QTest::addColumn<bool>("ok");
    QTest::newRow("OK restarts") << true;
    QTest::newRow("Escape changes nothing") << false;
}

void WindowTest::setupDialogRestartsOnlyAfterOk() {
    QFETCH(bool, ok);
    QVERIFY(Store(ConfiguredSet()));
    auto frame = ShownFrame();
    QTRY_VERIFY_WITH_TIMEOUT(frame->View()->Controller().IsRunning(), WaitLimitMs);
    // Stands in for the modal run and returns the result the dialog ends with. Any other dialog
    // gets Rejected.
    m_script->OnDialog = [&](QDialog& dialog) {
        auto* setup = qobject_cast<CSetupDlg*>(&dialog);
        if (setup == nullptr) return static_cast<int>(QDialog::Rejected);
        if (ok) {
            // OK accepts the dialog; Escape rejects it.
            setup->OkButton()->click();
        } else {
            QTest::keyClick(setup, Qt::Key_Escape);
        }
        return setup->result();
    };

    frame->SetupAction()->trigger();

    // Exactly one dialog is run.
    QCOMPARE(m_script->DialogsRun, 1);
    // Running in both cases: after OK it restarted, and after Escape it never stopped.
    QVERIFY(frame->View()->Controller().IsRunning());
    const std::string log = TodaysLog();
    // With OK, one stop and a second start are logged; with Escape, only the first start.
    QCOMPARE(Occurrences(log, "Interfaces Stopped."), ok ? 1 : 0);
    QCOMPARE(Occurrences(log, "Interfaces initialized successfully."), ok ? 2 : 1);
    frame->OnExit();
}

void WindowTest::parameterEditorRefusesThenRestarts() {
    QVERIFY(Store(ConfiguredSet()));
    auto frame = ShownFrame();
    QTRY_VERIFY_WITH_TIMEOUT(frame->View()->Controller().IsRunning(), WaitLimitMs);
    bool refusedKeptOpen = false;
    // The setup dialog's Change button opens the parameter editor, which this same hook then
    // handles.
    m_script->OnDialog = [&](QDialog& dialog) {
        if (auto* setup = qobject_cast<CSetupDlg*>(&dialog)) {
            setup->ChangeButton()->click();
            return setup->result();
        }
        auto* editor = qobject_cast<CParamEditorDlg*>(&dialog);
        if (editor == nullptr) return static_cast<int>(QDialog::Rejected);
        // A letter in the six-digit field must be refused, with the editor kept open.
        editor->ValueEdit(ParamAssignedBin)->setText(QStringLiteral("12A456"));
        editor->OkButton()->click();
        // After a refused OK, result() is still not Accepted.
        refusedKeptOpen = editor->result() != QDialog::Accepted;
        // A valid value then lets OK accept and store it.
        editor->ValueEdit(ParamAssignedBin)->setText(QStringLiteral("654321"));
        editor->OkButton()->click();
        return editor->result();
    };

    frame->SetupAction()->trigger();

    QVERIFY(refusedKeptOpen);
    // The refusal is the only message, and its text names the field and the field's rule.
    QCOMPARE(m_script->Messages.size(), std::size_t{1});
    QVERIFY2(m_script->Messages[0].find("ASSIGNED BIN (1): must be exactly 6 digits") != std::string::npos,
             m_script->Messages[0].c_str());
    // The stored set holds the second, valid value.
    QCOMPARE(CMerchantParamStore::Instance().GetParams().GetValue(ParamAssignedBin), std::string("654321"));
    QVERIFY(frame->View()->Controller().IsRunning());
    const std::string log = TodaysLog();
    // One stop and a second start: the restart follows the accepted edit.
    QCOMPARE(Occurrences(log, "Interfaces Stopped."), 1);
    QCOMPARE(Occurrences(log, "Interfaces initialized successfully."), 2);
    frame->OnExit();
}

void WindowTest::inDoubtShowsInTheStatusBarAndResolvesInTheDialog() {
    // An earlier run stopped while the host held two requests.
    std::int64_t firstId = 0;
    {
        CTransactionJournal earlier;
        // Opens the journal in the working directory, the same one the reader below opens.
        QVERIFY(earlier.Open(".", 0));
        for (std::int32_t sequenceNo : {1, 2}) {
            CRequest sale;
            sale.ClientName = "127.0.0.1:0009";
            sale.Fields.TranCode = "Sale";
            sale.Fields.AcctNo = "6006490000000000042";
            sale.Fields.AuthorizeAmount = sale.Fields.PurchaseAmount = "1250";
            sale.SequenceNo = sequenceNo;
            // Each request is recorded as accepted and sent but never answered, so both count as
            // in doubt at the next start.
            earlier.RecordAccepted(sale);
            earlier.RecordSent(sale);
            // Keeps the first request's id, so its row can be read back at the end.
            if (firstId == 0) firstId = sale.JournalId;
        }
        // Waits up to 5 seconds for the records to be written. The scope then destroys the journal
        // before the frame starts.
        QVERIFY(earlier.Flush(std::chrono::milliseconds(5000)));
    }
    QVERIFY(Store(ConfiguredSet()));
    auto frame = ShownFrame();
    // Hidden before the start; the pane is shown only once the start has found entries.
    QVERIFY(!frame->InDoubtPane()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(frame->View()->Controller().IsRunning(), WaitLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(frame->InDoubtPane()->isVisible(), WaitLimitMs);
    // Two requests that were sent but never answered.
    QCOMPARE(frame->InDoubtPane()->text(), QStringLiteral("In doubt: 2"));
    // The title line keeps its own text.
    QTRY_VERIFY_WITH_TIMEOUT(frame->windowTitle().startsWith(StatusPrefix), WaitLimitMs);
    // The count goes to the status-bar pane, never into the title.
    QVERIFY(!frame->windowTitle().contains(QStringLiteral("doubt")));

    QStringList refusals;
    // Failures are gathered as text because the hook must return an int, and QVERIFY's bare return
    // does not compile in it.
    m_script->OnDialog = [&](QDialog& dialog) {
        auto* list = qobject_cast<CInDoubtDlg*>(&dialog);
        if (list == nullptr) return static_cast<int>(QDialog::Rejected);
        if (list->List()->rowCount() != 2) refusals << QStringLiteral("rows: %1").arg(list->List()->rowCount());
        // Nothing selected, then no text: refused, nothing resolved.
        list->ResolutionField()->setText(QStringLiteral("voided at lane 3"));
        // Resolve() returns whether it resolved anything.
        if (list->Resolve()) refusals << QStringLiteral("resolved without a selection");
        list->List()->selectRow(0);
        list->ResolutionField()->clear();
        if (list->Resolve()) refusals << QStringLiteral("resolved without a text");
        list->ResolutionField()->setText(QStringLiteral("voided at lane 3"));
        // A real click on the button, with a row selected and text present, resolves row 0.
        QTest::mouseClick(list->ResolveButton(), Qt::LeftButton);
        if (list->List()->rowCount() != 1) refusals << QStringLiteral("left: %1").arg(list->List()->rowCount());
        // The resolution is already stored, so closing with Rejected does not undo it.
        return static_cast<int>(QDialog::Rejected);
    };
    frame->InDoubtAction()->trigger();
    QVERIFY2(refusals.isEmpty(), qPrintable(refusals.join(QStringLiteral("; "))));
    // The pane updates asynchronously, so the check retries.
    QTRY_COMPARE_WITH_TIMEOUT(frame->InDoubtPane()->text(), QStringLiteral("In doubt: 1"), WaitLimitMs);

    CJournalReader reader;
    std::string error;
    QVERIFY(reader.Open(".", error));
    // Row 0 in the dialog was the first request, whose journal row now carries the resolution
    // text.
    const auto row = reader.Get(firstId);
    QVERIFY(row.has_value());
    QCOMPARE(QString::fromStdString(row->Resolution), QStringLiteral("voided at lane 3"));
    frame->OnExit();
}

// The setup tool writes the record behind the window's back; the editor and
// the restart after OK start from the file, not from the window's old copy.
void WindowTest::windowWorksOnWhatTheSetupToolStored() {
    QVERIFY(Store(ConfiguredSet()));
    auto frame = ShownFrame();
    QTRY_VERIFY_WITH_TIMEOUT(frame->View()->Controller().IsRunning(), WaitLimitMs);

    // Writes one value through a second store on the same directory, as a separate setup tool
    // would, without going through the frame.
    auto storeBehindTheWindow = [](int index, const std::string& value) {
        CMerchantParamStore tool(std::filesystem::current_path().string());
        // Loads first, so the write keeps every other stored value.
        tool.Load();
        CMerchantParamSet set = tool.GetParams();
        QVERIFY(set.SetValue(index, value));
        QVERIFY(tool.SetParams(set));
    };
    storeBehindTheWindow(ParamMerchantTerminalId, "999");
    QString editorShowed;
    m_script->OnDialog = [&](QDialog& dialog) {
        if (auto* setup = qobject_cast<CSetupDlg*>(&dialog)) {
            setup->ChangeButton()->click();
            return setup->result();
        }
        auto* editor = qobject_cast<CParamEditorDlg*>(&dialog);
        if (editor == nullptr) return static_cast<int>(QDialog::Rejected);
        // The editor must show 999 from the file, not the value the window started with.
        editorShowed = editor->ValueEdit(ParamMerchantTerminalId)->text();
        editor->ValueEdit(ParamMerchantCategory)->setText(QStringLiteral("5"));
        editor->OkButton()->click();
        return editor->result();
    };
    frame->SetupAction()->trigger();
    QCOMPARE(editorShowed, QStringLiteral("999"));
    CMerchantParamSet stored;
    // ReadRecord reads the file itself, so both the outside value and the editor's change must be
    // there.
    QCOMPARE(CMerchantParamStore::Instance().ReadRecord(stored), CMerchantParamStore::RecordStatus::Loaded);
    QCOMPARE(stored.GetValue(ParamMerchantTerminalId), std::string("999"));
    QCOMPARE(stored.GetValue(ParamMerchantCategory), std::string("5"));

    // Stored while the setup dialog is open: OK restarts with it.
    m_script->OnDialog = [&](QDialog& dialog) {
        auto* setup = qobject_cast<CSetupDlg*>(&dialog);
        if (setup == nullptr) return static_cast<int>(QDialog::Rejected);
        // Written after the dialog opened and before OK, so the restart must read the file again.
        storeBehindTheWindow(ParamMerchantTerminalId, "888");
        setup->OkButton()->click();
        return setup->result();
    };
    frame->SetupAction()->trigger();
    QVERIFY(frame->View()->Controller().IsRunning());
    // The store's current set now holds 888 and still keeps the 5 from the editor.
    QCOMPARE(CMerchantParamStore::Instance().GetParams().GetValue(ParamMerchantTerminalId), std::string("888"));
    QCOMPARE(CMerchantParamStore::Instance().GetParams().GetValue(ParamMerchantCategory), std::string("5"));
    frame->OnExit();
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
