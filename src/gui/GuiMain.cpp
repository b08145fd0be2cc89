// vornique: the gateway with its operator window.
#include <csignal>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include "app/CApplication.h"
#include "app/CMetricsServer.h"
#include "app/ServerOptions.h"
#include "gui/CMainFrame.h"
#include "gui/CQTMView.h"
#include "gui/CQtOperatorUi.h"
#include "gui/GuiResources.h"

using namespace vornique;

namespace {

// A command line or setting the program cannot start with: always on
// standard error, and in a box where there is a screen to show one (a
// program started from a desktop launcher has nobody reading its errors).
void Refuse(const std::string& text) {
    std::fprintf(stderr, "vornique: %s\n", text.c_str());
    std::fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal") ||
        QGuiApplication::primaryScreen() == nullptr) {
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Vornique"), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

}  // namespace

int main(int argc, char** argv) {
    // Qt takes its own options (-platform, -style, ...) out of argv first;
    // what is left are the gateway's, the same as vornique-server's.
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vornique"));
    QApplication::setWindowIcon(ProgramIcon());

    CServerOptions options;
    if (const CParsedOptions parsed = ParseServerOptions(EProgram::Window, argc, argv, options); parsed.Exit) {
        std::fputs(parsed.Output.c_str(), stdout);
        if (!parsed.Error.empty()) Refuse(parsed.Error);
        return ToInt(*parsed.Exit);
    }
    CServerSetup setup(options);
    if (std::string error; const auto failed = setup.Prepare(error)) {
        Refuse(error);
        return ToInt(*failed);
    }

    // The window may be hidden in the notification area; only Exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // A client gone mid-send must cost a failed send, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    CQtOperatorUi ui;
    CApplication app;
    if (!app.InitInstance(ui)) {
        app.ExitInstance();
        return ToInt(EExitStatus::Failed);
    }
    CMetricsServer metricsServer;
    if (std::string error; const auto failed = setup.StartServices(metricsServer, error)) {
        Refuse(error);
        app.ExitInstance();
        return ToInt(*failed);
    }

    int status = 0;
    {
        CMainFrameOptions frameOptions;
        frameOptions.ListenPort = setup.Port();
        CMainFrame frame(ui, frameOptions, setup.Journal());
        // Before show: the first start is queued when the window is shown.
        setup.Configure(frame.View()->Controller());
        QObject::connect(&frame, &CMainFrame::exited, &qtApp, &QCoreApplication::quit, Qt::QueuedConnection);
        frame.show();
        status = QApplication::exec();
        // The loop can also end without File | Exit (the desktop session
        // closing); the clients still get their orderly stop.
        if (frame.View()->Controller().IsRunning()) frame.View()->StopInterfaces();
    }
    metricsServer.Stop();
    app.ExitInstance();
    return status;
}
