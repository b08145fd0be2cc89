// The window program as an operator starts it: its command line, on the
// offscreen platform, as a process of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <string>
#include <thread>

#include "GuiTestSupport.h"
#include "../LaneProbe.h"
#include "app/ExitStatus.h"
#include "config/CMerchantParamStore.h"

using namespace vornique;
using namespace vornique::test;

namespace {

using vornique::test::GreetedFrom;

// Upper bound for every wait on the child process in this file. A passing wait returns as soon as
// its condition holds, so this limit only stretches out a failure.
constexpr int WaitLimitMs = 30000;
// Path of the built executable, joined at compile time from the build's binary-directory macro and
// the literal name.
const QString Program = QStringLiteral(VORNIQUE_BIN_DIR "/vornique");

// A port nobody listens on now (the system's choice, released at once).
int FreePort() {
    // Binding to port 0 on loopback lets the kernel pick an unused port, and getsockname reads
    // back which one it was. Returns -1 when bind or getsockname fails; callers check that the
    // port is greater than 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // sin_port is in network byte order, so ntohs turns it into the number the program is
        // given on its command line.
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Reports whether a TCP connect to server:port succeeds, closing the socket at once. server must
// be a dotted IPv4 literal that inet_pton can parse.
bool ConnectsTo(const char* server, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, server, &to.sin_addr);
    // Returns false when nothing accepts on that address and port.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return connected;
}

// Joins the text of every regular file under the VELTRAX_LOGS subdirectory, so a search finds a
// line whichever file holds it. Files that fail to open are skipped, and a missing directory gives
// an empty string.
QString ReadLogs(const QString& directory) {
    QString text;
    // entryList returns bare names, so the full path is rebuilt for each QFile.
    for (const QString& name : QDir(directory + QStringLiteral("/VELTRAX_LOGS")).entryList(QDir::Files)) {
        QFile file(directory + QStringLiteral("/VELTRAX_LOGS/") + name);
        if (file.open(QIODevice::ReadOnly)) text += QString::fromLatin1(file.readAll());
    }
    return text;
}

// The program, ended by its PID when the test function leaves.
class CWindowProgram {
public:
    // Starts the child at once with args. The environment is copied from the test's own and
    // extended before start, because QProcess applies it only when the process starts.
    explicit CWindowProgram(const QStringList& args) {
        // Servers of parallel tests must not meet at the single-instance guard.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The test process's PID as a suffix keeps instance names distinct between test binaries
        // that run at the same time.
        env.insert(QStringLiteral("VORNIQUE_INSTANCE_NAME"),
                   QStringLiteral("vornique-program-test-%1").arg(QCoreApplication::applicationPid()));
        // Passes small DrainMinimum and DrainPoll values in the comma-separated name=value form
        // this variable takes.
        env.insert(QStringLiteral("VORNIQUE_TIMINGS"), QStringLiteral("DrainMinimum=50,DrainPoll=10"));
        // Forces the offscreen platform, so the child needs no display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process.setProcessEnvironment(env);
        m_process.start(Program, args);
    }
    // Kills the child if a failed check left it running, then waits, so no process outlives the
    // test function.
    ~CWindowProgram() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(WaitLimitMs);
        }
    }
    // Not copyable: two owners would both kill and wait on the same child.
    CWindowProgram(const CWindowProgram&) = delete;
    CWindowProgram& operator=(const CWindowProgram&) = delete;

    QProcess& Process() { return m_process; }
    // The exit status, or -1 when it did not end in time.
    int Finish() {
        // Returns -1 on timeout and also when the child crashed or was killed, so an abnormal end
        // never compares equal to a real exit code.
        if (!m_process.waitForFinished(WaitLimitMs)) return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
};

}  // namespace

// Runs the built program as a separate process and checks its command-line handling only from the
// outside: output, exit code and log files.
class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void takesTheServersOptions();
    void refusesWhatItDoesNotTake_data();
    void refusesWhatItDoesNotTake();
    void keepsQtsOwnOptions();
};

// -C, --port, --listen, --allow and --metrics as vornique-server takes them:
// started from another directory, on loopback's first address only, serving
// only the listed lane.
void ProgramTest::takesTheServersOptions() {
    // A fresh directory for each test function, removed on return. It is passed with -C, so the
    // program runs there and not in the test's working directory.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // Stores a configured parameter set in the directory, so the program has something to start
    // from.
    CMerchantParamStore store(work.path().toStdString());
    QVERIFY(store.SetParams(ConfiguredSet()));
    const int port = FreePort();
    QVERIFY(port > 0);

    // --metrics with port 0 asks for any free port. The program reports the port it chose on its
    // first line of standard output.
    CWindowProgram program({QStringLiteral("-C"), work.path(), QStringLiteral("--port"), QString::number(port),
                            QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--allow"),
                            QStringLiteral("127.0.0.2"), QStringLiteral("--metrics"),
                            QStringLiteral("127.0.0.1:0")});
    QVERIFY(program.Process().waitForStarted(WaitLimitMs));
    // canReadLine is true only once a whole line, newline included, has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(program.Process().canReadLine(), WaitLimitMs);
    const QString metricsLine = QString::fromLatin1(program.Process().readLine()).trimmed();
    QVERIFY2(metricsLine.startsWith(QStringLiteral("Metrics on port ")), qPrintable(metricsLine));
    // 16 is the length of "Metrics on port ": "Metrics on port 40123" gives 40123. toInt gives 0
    // on anything else, which the connect check then catches.
    const int metricsPort = metricsLine.mid(16).toInt();
    QVERIFY(ConnectsTo("127.0.0.1", metricsPort));

    // The listed lane is served once the interfaces are up.
    QTRY_VERIFY_WITH_TIMEOUT(ReadLogs(work.path()).contains(QStringLiteral("Interfaces initialized successfully.")),
                             WaitLimitMs);
    // %1 is the port chosen above, so this line shows that --port was honoured.
    QVERIFY(ReadLogs(work.path()).contains(QStringLiteral("TCP/IP Server (%1) initialized successfully.").arg(port)));
    QVERIFY(GreetedFrom("127.0.0.2", "127.0.0.1", port));
    // Any other is closed before the greeting, and the port is not open
    // elsewhere, not even on loopback's other addresses.
    QVERIFY(!GreetedFrom("127.0.0.1", "127.0.0.1", port));
    QVERIFY(!ConnectsTo("127.0.0.2", port));
    // The refusal may be logged after the connection has closed, so the check retries until the
    // line appears.
    QTRY_VERIFY_WITH_TIMEOUT(ReadLogs(work.path()).contains(
                                 QStringLiteral("Connection from 127.0.0.1 refused: not on the allowed list.")),
                             WaitLimitMs);
    // Refusing a client must not stop the program.
    QCOMPARE(program.Process().state(), QProcess::Running);
}

// Each row gives extra arguments and the text expected right after the program-name prefix on
// standard error. Some rows give only the option name, because the check is a substring match.
void ProgramTest::refusesWhatItDoesNotTake_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")}
                                    << QStringLiteral("unknown option or argument: --bogus");
    QTest::newRow("port not a number") << QStringList{QStringLiteral("--port"), QStringLiteral("nine")}
                                       << QStringLiteral("--port");
    QTest::newRow("negative log days") << QStringList{QStringLiteral("--log-days"), QStringLiteral("-1")}
                                       << QStringLiteral("--log-days: a number of days cannot be negative");
    QTest::newRow("malformed allow list") << QStringList{QStringLiteral("--allow"), QStringLiteral("10.0.0.0/99")}
                                          << QStringLiteral("--allow");
    // These options belong to the server program; the window program names them in its refusal
    // instead of ignoring them.
    QTest::newRow("headless reload") << QStringList{QStringLiteral("--reload"), QStringLiteral("4242")}
                                     << QStringLiteral("--reload is for vornique-server");
    QTest::newRow("headless reload timeout")
        << QStringList{QStringLiteral("--reload-timeout"), QStringLiteral("5")}
        << QStringLiteral("--reload-timeout is for vornique-server");
    // --metrics with a valid address is accepted here, so only --status causes the refusal.
    QTest::newRow("headless status") << QStringList{QStringLiteral("--status"), QStringLiteral("--metrics"),
                                                    QStringLiteral("127.0.0.1:1")}
                                     << QStringLiteral("--status is for vornique-server");
}

// Never ignored: each ends the program at once with the usage status and a
// sentence on standard error (the offscreen platform shows no box).
void ProgramTest::refusesWhatItDoesNotTake() {
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    CMerchantParamStore store(work.path().toStdString());
    QVERIFY(store.SetParams(ConfiguredSet()));
    // Every row shares the same -C and --port 0 prefix, so rows differ only in the appended
    // arguments.
    CWindowProgram program(QStringList{QStringLiteral("-C"), work.path(), QStringLiteral("--port"),
                                       QStringLiteral("0")} +
                           args);
    // ToInt turns the exit enum into the numeric code the process returns.
    QCOMPARE(program.Finish(), ToInt(EExitStatus::Usage));
    const QString err = QString::fromLocal8Bit(program.Process().readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("vornique: ") + says), qPrintable(err));
    // Without a "Server Startup" line in the logs, the arguments were checked before anything
    // started.
    QVERIFY2(!ReadLogs(work.path()).contains(QStringLiteral("Server Startup")), "started before refusing");
}

// Qt's own -platform option must reach QApplication and not be reported as unknown; --version then
// prints and exits with 0.
void ProgramTest::keepsQtsOwnOptions() {
    CWindowProgram program({QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--version")});
    QCOMPARE(program.Finish(), 0);
    // An exact match: one line with a single trailing newline and nothing else on standard output.
    QCOMPARE(QString::fromLatin1(program.Process().readAllStandardOutput()), QStringLiteral("vornique RU 5.02\n"));
}

QTEST_MAIN(ProgramTest)
#include "program_test.moc"
