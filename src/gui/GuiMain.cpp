// vornique: the gateway with its operator window.
#include <csignal>

#include <QApplication>

#include "app/CApplication.h"
#include "gui/CMainFrame.h"
#include "gui/CQTMView.h"
#include "gui/CQtOperatorUi.h"
#include "gui/GuiResources.h"

using namespace vornique;

int main(int argc, char** argv) {
    // Qt takes its own options out of argv; the program has none of its own.
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vornique"));
    QApplication::setWindowIcon(ProgramIcon());
    // The window may be hidden in the notification area; only Exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // A client gone mid-send must cost a failed send, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    CQtOperatorUi ui;
    CApplication app;
    if (!app.InitInstance(ui)) {
        app.ExitInstance();
        return 1;
    }

    int status = 0;
    {
        CMainFrame frame(ui);
        QObject::connect(&frame, &CMainFrame::exited, &qtApp, &QCoreApplication::quit, Qt::QueuedConnection);
        frame.show();
        status = QApplication::exec();
        // The loop can also end without File | Exit (the desktop session
        // closing); the clients still get their orderly stop.
        if (frame.View()->Controller().IsRunning()) frame.View()->StopInterfaces();
    }
    app.ExitInstance();
    return status;
}
