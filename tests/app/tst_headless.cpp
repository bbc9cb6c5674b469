// The program as a service: the built quarrow-server started with --headless, on a machine
// without a display, in front of a simulated radio, with a real TCP client on loopback.
#include "Recorders.h"
#include "sim/SimRadio.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <unistd.h>

namespace
{

// The path is resolved from the test binary's own directory, so the tests find the program only
// when run from inside the build tree and not from an installed copy.
QString serverPath()
{
    // The build tree keeps the tests in <build>/tests and the program in <build>/src.
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../src/quarrow-server"));
}

// Listening on port 0 lets the system pick an unused port; the probe closes when it goes out of
// scope, so the returned port is free again for the program to bind.
quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One run of the program; its standard error is collected as it comes. Killed at the end of
// the test if it is still running, so that no process is left behind.
class Program
{
public:
    // The environment is copied from this process with the display variables removed, so a program
    // that tried to open a display in headless mode would fail here rather than pass on a
    // developer's desktop.
    Program()
    {
        // No display at all: the headless mode must need none.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        m_process.setProcessEnvironment(env);
        // Standard error is appended as it arrives, so errorText() grows while the program runs
        // and the waits below can watch for lines before it exits.
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_stderr += m_process.readAllStandardError(); });
    }
    // A test that fails part-way returns early, and this destructor then kills the still-running
    // program and waits up to five seconds for it to go.
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void start(const QStringList& arguments) { m_process.start(serverPath(), arguments); }
    QProcess& process() { return m_process; }
    QString errorText() const { return QString::fromLocal8Bit(m_stderr); }

    // The wait also stops when the process has ended, and the text is checked once more
    // afterwards, so a program that exits without printing `text` gives false soon instead of
    // after the full timeout.
    bool waitForError(const QString& text, int timeoutMs = 10000)
    {
        return waitUntil(
                   [&] {
                       return errorText().contains(text) ||
                              m_process.state() == QProcess::NotRunning;
                   },
                   timeoutMs) &&
               errorText().contains(text);
    }

    // Exit code, or -1 when it crashed or did not end in time.
    int waitForExit(int timeoutMs)
    {
        // On timeout the process is left running and -1 is returned; the destructor kills it
        // later.
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs))
            return -1;
        // Output written just before the exit may not have come through the readyRead handler yet,
        // so it is read here, before the caller inspects errorText().
        m_stderr += m_process.readAllStandardError();
        // A crash counts as -1, so a test expecting a particular exit code cannot pass when the
        // program was killed by a signal.
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }

private:
    QProcess m_process;
    QByteArray m_stderr;
};

// Sends `command` and collects the reply until it holds `expectedSize` bytes.
QByteArray roundTrip(QTcpSocket& client, const QByteArray& command, int expectedSize)
{
    // The reply is returned even when the wait runs out, so a short or wrong answer appears in the
    // QCOMPARE failure message; it can be longer than `expectedSize` if more bytes arrived in the
    // same read.
    QByteArray reply;
    client.write(command);
    waitUntil(
        [&] {
            reply += client.readAll();
            return reply.size() >= expectedSize;
        },
        3000);
    return reply;
}

} // namespace

class HeadlessTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void versionAndHelp_data();
    void versionAndHelp();
    void usageErrors_data();
    void usageErrors();
    void relaysTheSimulatedRadioAndEndsOnSigterm();
    void radioThatDoesNotAnswerEndsTheRun_data();
    void radioThatDoesNotAnswerEndsTheRun();
    void portInUseEndsTheRun();
    void reopensWhenTheAdapterComesBack();
};

void HeadlessTest::initTestCase()
{
    // The path goes into the failure message, so a missing build of the program is reported once,
    // before every other test fails on its own.
    QVERIFY2(QFileInfo(serverPath()).isExecutable(), qPrintable(serverPath()));
}

void HeadlessTest::versionAndHelp_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected");
    // The version row is compared exactly, including the trailing newline; the help rows only
    // require an option name somewhere in the output.
    QTest::newRow("version") << "--version"
                             << "QuarrowServer 1.0.1\n";
    QTest::newRow("help") << "--help"
                          << "--headless";
    QTest::newRow("help short") << "-h"
                                << "--simulate-radio";
}

void HeadlessTest::versionAndHelp()
{
    QFETCH(QString, option);
    QFETCH(QString, expected);
    Program program;
    program.start({option});
    // Both options must end with exit code 0 and write to standard output, which is read only
    // after the exit.
    QCOMPARE(program.waitForExit(10000), 0);
    const QString out = QString::fromLocal8Bit(program.process().readAllStandardOutput());
    if (option == QLatin1String("--version"))
        QCOMPARE(out, expected);
    else
        QVERIFY2(out.contains(expected), qPrintable(out));
}

void HeadlessTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // Each row pairs bad arguments with a fragment of the expected message; the fragment names the
    // offending option or word, so every row shows which argument was rejected.
    QTest::newRow("COM number too high")
        << QStringList{"--headless", "--simulate-radio", "--port", "COM21"} << "--port needs";
    QTest::newRow("COM0") << QStringList{"--headless", "--simulate-radio", "--port", "COM0"}
                          << "--port needs";
    QTest::newRow("port word") << QStringList{"--headless", "--simulate-radio", "--port", "radio"}
                               << "--port needs";
    QTest::newRow("parity X") << QStringList{"--headless", "--simulate-radio", "--settings",
                                             "38400,X,8,1"}
                              << "--settings needs";
    QTest::newRow("baud 1234") << QStringList{"--headless", "--simulate-radio", "--settings",
                                              "1234,N,8,1"}
                               << "--settings needs";
    QTest::newRow("three fields") << QStringList{"--headless", "--simulate-radio", "--settings",
                                                 "38400,N,8"}
                                  << "--settings needs";
    QTest::newRow("stop bits 3") << QStringList{"--headless", "--simulate-radio", "--settings",
                                                "38400,N,8,3"}
                                 << "--settings needs";
    QTest::newRow("tcp port 0") << QStringList{"--headless", "--tcp-port", "0"} << "--tcp-port";
    QTest::newRow("tcp port 65536")
        << QStringList{"--headless", "--tcp-port", "65536"} << "--tcp-port";
    QTest::newRow("tcp port word")
        << QStringList{"--headless", "--tcp-port", "twenty"} << "--tcp-port";
    QTest::newRow("listen name") << QStringList{"--headless", "--listen", "localhost"}
                                 << "--listen";
    QTest::newRow("unknown option") << QStringList{"--headless", "--frobnicate"} << "frobnicate";
    QTest::newRow("stray argument") << QStringList{"--headless", "COM1"} << "COM1";
}

void HeadlessTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    Program program;
    program.start(arguments);
    // Every usage error must end with exit code 2.
    QCOMPARE(program.waitForExit(10000), 2);
    QVERIFY2(program.errorText().contains(message), qPrintable(program.errorText()));
    // Nothing was opened or started: no listening line.
    QVERIFY(!program.errorText().contains(QStringLiteral("Listening on")));
}

void HeadlessTest::relaysTheSimulatedRadioAndEndsOnSigterm()
{
    const quint16 port = freeTcpPort();
    Program program;
    program.start({"--headless", "--simulate-radio", "--tcp-port", QString::number(port),
                   "--listen", "127.0.0.1"});
    // "Listening on" is printed only after the radio line checked next, so waiting for it alone is
    // enough for both.
    QVERIFY2(program.waitForError(QStringLiteral("Listening on")), qPrintable(program.errorText()));
    QVERIFY(program.errorText().contains(QStringLiteral("K3 Connected")));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(3000));
    // Each command gets the simulated radio's fixed answer back through the relay, which shows
    // that bytes pass both ways over TCP.
    QCOMPARE(roundTrip(client, "id;", 6), QByteArray("ID017;"));
    QCOMPARE(roundTrip(client, "fa;", 14), QByteArray("FA00014060000;"));

    QElapsedTimer clock;
    clock.start();
    // SIGTERM must give exit code 0 within one second, and the elapsed time is checked separately
    // so that a slow but clean exit is also reported with its duration.
    program.signal(SIGTERM);
    QCOMPARE(program.waitForExit(1000), 0);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    // The client learns that the relay is gone.
    QVERIFY(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 2000));
}

void HeadlessTest::radioThatDoesNotAnswerEndsTheRun_data()
{
    // One row uses a simulated radio that stays silent; the other uses a bare pseudo-terminal with
    // nothing behind it. Both rows must end the same way.
    QTest::addColumn<bool>("bareTerminal");
    QTest::newRow("silent radio") << false;
    QTest::newRow("pseudo-terminal nobody answers") << true;
}

void HeadlessTest::radioThatDoesNotAnswerEndsTheRun()
{
    QFETCH(bool, bareTerminal);
    std::unique_ptr<sim::SimRadio> radio;
    int master = -1, slave = -1;
    QString device;
    if (bareTerminal) {
        char name[128] = {};
        QVERIFY(openpty(&master, &slave, name, nullptr, nullptr) == 0);
        // Close-on-exec keeps the started program from inheriting the master side, so only this
        // test holds it.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        // Only the other side is held, as by a device: a descriptor of the terminal itself in
        // another process would make it a port held by another program.
        ::close(slave);
        slave = -1;
        device = QString::fromLocal8Bit(name);
    } else {
        radio = std::make_unique<sim::SimRadio>();
        radio->setSilent(true);
        device = radio->devicePath();
    }

    Program program;
    program.start({"--headless", "--port", device, "--tcp-port", QString::number(freeTcpPort())});
    const int exitCode = program.waitForExit(10000);
    // The master stays open until the program has ended, so the terminal exists for the whole run.
    // It is closed before the QCOMPARE, because a failing compare returns from the test and would
    // otherwise leave it open.
    if (master >= 0) ::close(master);
    // A radio that never answers must end the run with exit code 3, before anything listens.
    QCOMPARE(exitCode, 3);
    QVERIFY2(program.errorText().contains(QStringLiteral("Unable to communicate with K3")),
             qPrintable(program.errorText()));
    QVERIFY(!program.errorText().contains(QStringLiteral("Listening on")));
}

void HeadlessTest::portInUseEndsTheRun()
{
    QTcpServer occupant;
    // The occupant holds the port for the whole test, so the program's own bind fails with it.
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    Program program;
    program.start(
        {"--headless", "--simulate-radio", "--tcp-port", QString::number(occupant.serverPort())});
    // Exit code 4 comes after the radio line, which shows that the radio is opened and checked
    // before the TCP port is bound.
    QCOMPARE(program.waitForExit(10000), 4);
    QVERIFY(program.errorText().contains(QStringLiteral("K3 Connected")));
}

void HeadlessTest::reopensWhenTheAdapterComesBack()
{
    sim::SimRadio radio;
    const quint16 port = freeTcpPort();
    Program program;
    program.start({"--headless", "--port", radio.devicePath(), "--tcp-port", QString::number(port),
                   "--listen", "127.0.0.1"});
    QVERIFY2(program.waitForError(QStringLiteral("Listening on")), qPrintable(program.errorText()));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(3000));
    QCOMPARE(roundTrip(client, "id;", 6), QByteArray("ID017;"));

    // The gap between unplug and replug must be longer than the interval at which the service
    // checks the adapter; otherwise the loss might never be seen.
    radio.unplug();
    QTest::qWait(1500); // the service notices within its look-out interval
    radio.replug();
    // The port opens again with the same verification; the client that stayed connected is
    // served again without reconnecting.
    QVERIFY(waitUntil(
        [&] { return program.errorText().count(QStringLiteral("K3 Connected")) == 2; }, 6000));
    QVERIFY(client.state() == QAbstractSocket::ConnectedState);
    // Anything the relay sent while the adapter was away is discarded, so the next reply holds
    // only the answer to the new command.
    client.readAll();
    QCOMPARE(roundTrip(client, "id;", 6), QByteArray("ID017;"));

    program.signal(SIGTERM);
    // The run still ends cleanly on SIGTERM after a reopen.
    QCOMPARE(program.waitForExit(2000), 0);
}

QTEST_MAIN(HeadlessTest)
#include "tst_headless.moc"
