// The relay as a service: the built quarrow-serverd (and quarrow-server --headless, which hands
// over to it) on a machine without a display, in front of a simulated radio, with real TCP
// clients on loopback.
#include "Clients.h"
#include "Programs.h"
#include "Recorders.h"
#include "platform/DefaultRoute.h"
#include "sim/SimRadio.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Sends `command` and collects the reply until it holds `expectedSize` bytes.
QByteArray roundTrip(QTcpSocket& client, const QByteArray& command, int expectedSize,
                     int timeoutMs = 3000)
{
    // The reply grows across polls because each readAll returns only what has arrived so far. The
    // predicate stops at expectedSize bytes or more, so bytes past that size stay in reply. On a
    // timeout the partial reply is returned, and the caller's comparison is what fails.
    QByteArray reply;
    client.write(command);
    waitUntil(
        [&] {
            // Each poll appends the bytes that came since the last one. A reply split over several
            // TCP segments is therefore joined before its size is checked.
            reply += client.readAll();
            return reply.size() >= expectedSize;
        },
        timeoutMs);
    // The result of waitUntil is dropped on purpose. A timeout shows up as a short or empty array,
    // which the caller's QCOMPARE reports together with the bytes that did come.
    return reply;
}

// Connects, asks "id;" and returns the answer (empty when nobody served it).
QByteArray identify(const QHostAddress& address, quint16 port)
{
    QTcpSocket client;
    client.connectToHost(address, port);
    // An empty result on a failed connect lets callers retry inside waitUntil by comparing against
    // "ID017;", instead of failing on the first attempt.
    if (!client.waitForConnected(3000)) return {};
    // Six bytes is the length of "ID017;", the reply every test here expects from the radio.
    return roundTrip(client, "id;", 6);
}

} // namespace

// Each slot starts the relay as a child process through Program and drives it over loopback TCP.
// It then checks the exit code, the stderr text (errorText) or the socket state. Data functions
// add rows so that most checks run against both quarrow-serverd and quarrow-server --headless.
class ServiceTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void versionAndHelp_data();
    void versionAndHelp();
    void usageErrors_data();
    void usageErrors();
    void windowWithoutDisplay_data();
    void windowWithoutDisplay();
    void relaysTheSimulatedRadioAndEndsOnSignal_data();
    void relaysTheSimulatedRadioAndEndsOnSignal();
    void listenAddresses_data();
    void listenAddresses();
    void radioThatDoesNotAnswerIsTriedAgain_data();
    void radioThatDoesNotAnswerIsTriedAgain();
    void radioAbsentAtStartIsServedOnceItAppears();
    void clientDataBeforeTheRadioIsVerified();
    void portInUseEndsTheRun();
    void settingsFileMissingOrWrong_data();
    void settingsFileMissingOrWrong();
    void journalPriorities_data();
    void journalPriorities();
    void everyConnectAndCloseIsLogged();
    void clientWaitingForTheRadioIsServedSoon();
    void windowStartsWithoutRuntimeDirectoryWarning();
    void reopensWhenTheAdapterComesBack();
    void closedLogPipeDoesNotEndTheRelay();
    void staysSmallAfterAThousandClients();
    void halfClosedClientGetsItsReply_data();
    void halfClosedClientGetsItsReply();
    void returningPhoneReplacesIdleClient();
    void activeClientKeepsItsPlace();
};

void ServiceTest::initTestCase()
{
    // Both programs must be executable before any row runs. The failure message names the path
    // that was tried.
    for (const char* name : {"quarrow-serverd", "quarrow-server"})
        QVERIFY2(QFileInfo(programPath(name)).isExecutable(), qPrintable(programPath(name)));
}

void ServiceTest::versionAndHelp_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected");
    // Each program gets three rows: one that checks the --version output exactly, and --help and
    // -h, each checked for one option name.
    for (const char* program : {"quarrow-serverd", "quarrow-server"}) {
        // Stdout must be exactly the program name as run, a space, the version and a newline. For
        // example, quarrow-serverd must print "quarrow-serverd 1.0.1\n".
        QTest::addRow("%s version", program)
            << program << "--version" << QStringLiteral("%1 1.0.1\n").arg(program);
        QTest::addRow("%s help", program) << program << "--help"
                                          << "--simulate-radio";
        QTest::addRow("%s help short", program) << program << "-h"
                                                << "--tcp-port";
    }
}

void ServiceTest::versionAndHelp()
{
    QFETCH(QString, program);
    QFETCH(QString, option);
    QFETCH(QString, expected);
    Program run(program.toLatin1().constData());
    run.start({option});
    // All three options must end the program with code 0 within 10 s.
    QCOMPARE(run.waitForExit(10000), 0);
    const QString out = QString::fromLocal8Bit(run.process().readAllStandardOutput());
    // The version row compares exactly and returns early. The usage and exit-code checks below
    // would fail on the one-line version text.
    if (option == QLatin1String("--version")) {
        QCOMPARE(out, expected);
        return;
    }
    QVERIFY2(out.contains(expected), qPrintable(out));
    // Named as it was run, and with what its ending means.
    QVERIFY2(out.startsWith(QStringLiteral("Usage: %1 [options]\n").arg(program)), qPrintable(out));
    // Only the text after the first "Exit codes:" is searched. If that heading is absent, section
    // returns an empty string and every code fails. The leading newline, the two spaces and the
    // trailing space pin each code to the start of an indented line. So "  0 " cannot be satisfied
    // by the 0 inside another number.
    for (const char* code : {"\n  0 ", "\n  2 ", "\n  75 ", "\n  78 "})
        QVERIFY2(out.section(QStringLiteral("Exit codes:"), 1).contains(QLatin1String(code)),
                 qPrintable(out));
}

void ServiceTest::usageErrors_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // Each case pairs a bad argument list with a fragment that must appear in stderr. For the last
    // two cases, that fragment is the offending word itself.
    struct Case {
        const char* name;
        QStringList arguments;
        const char* message;
    };
    // Several ports are rejected: COM0, COM21 and a plain word. Settings with a bad parity, a baud
    // rate of 1234, three fields or 3 stop bits are rejected. TCP ports 0, 65536 and "twenty" are
    // rejected. A host name, a multicast address or a broadcast address given to --listen is
    // rejected. An --allow prefix over 32, a host name or an empty list entry is rejected.
    const Case cases[] = {
        {"COM number too high", {"--simulate-radio", "--port", "COM21"}, "--port needs"},
        {"COM0", {"--simulate-radio", "--port", "COM0"}, "--port needs"},
        {"port word", {"--simulate-radio", "--port", "radio"}, "--port needs"},
        {"parity X", {"--simulate-radio", "--settings", "38400,X,8,1"}, "--settings needs"},
        {"baud 1234", {"--simulate-radio", "--settings", "1234,N,8,1"}, "--settings needs"},
        {"three fields", {"--simulate-radio", "--settings", "38400,N,8"}, "--settings needs"},
        {"stop bits 3", {"--simulate-radio", "--settings", "38400,N,8,3"}, "--settings needs"},
        {"tcp port 0", {"--tcp-port", "0"}, "--tcp-port"},
        {"tcp port 65536", {"--tcp-port", "65536"}, "--tcp-port"},
        {"tcp port word", {"--tcp-port", "twenty"}, "--tcp-port"},
        {"listen name", {"--listen", "localhost"}, "--listen"},
        {"listen multicast", {"--listen", "224.0.0.1"}, "multicast or broadcast"},
        {"listen broadcast", {"--listen", "255.255.255.255"}, "multicast or broadcast"},
        {"listen IPv6 multicast", {"--listen", "ff02::1"}, "multicast or broadcast"},
        {"allow prefix too long", {"--allow", "10.0.0.0/33"}, "--allow"},
        {"allow host name", {"--allow", "local,example.org"}, "--allow"},
        {"allow empty entry", {"--allow", "local,"}, "--allow"},
        {"unknown option", {"--frobnicate"}, "frobnicate"},
        {"stray argument", {"COM1"}, "COM1"},
    };
    // Each case becomes two rows. For quarrow-server, "--headless" is put in front so that the
    // same arguments take the service path.
    for (const Case& c : cases) {
        QTest::addRow("serverd %s", c.name) << "quarrow-serverd" << c.arguments << c.message;
        QTest::addRow("server --headless %s", c.name)
            << "quarrow-server" << (QStringList{"--headless"} + c.arguments) << c.message;
    }
}

void ServiceTest::usageErrors()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    Program run(program.toLatin1().constData());
    run.start(arguments);
    // Every usage error must end with code 2 within 10 s.
    QCOMPARE(run.waitForExit(10000), 2);
    // The message fragment must be in stderr. Otherwise the failure prints the whole stderr text.
    QVERIFY2(run.errorText().contains(message), qPrintable(run.errorText()));
    // Nothing was opened or started.
    QVERIFY(!run.errorText().contains(QStringLiteral("Listening on")));
}

void ServiceTest::windowWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // The first three rows expect a hint to use --headless, even when a service option such as
    // --tcp-port is given. An unknown option is instead named in the error.
    QTest::newRow("no options") << QStringList{} << "--headless";
    QTest::newRow("simulated radio") << QStringList{"--simulate-radio"} << "--headless";
    QTest::newRow("service option without --headless")
        << QStringList{"--tcp-port", "1234"} << "--headless";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "bogus";
}

void ServiceTest::windowWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    Program run("quarrow-server");
    run.start(arguments);
    // Told in one line, never an abort inside the toolkit.
    QCOMPARE(run.waitForExit(10000), 2);
    QVERIFY2(run.errorText().contains(message), qPrintable(run.errorText()));
    // lines() must be exactly 1, so the error is the only stderr line.
    QCOMPARE(run.lines(), 1);
}

void ServiceTest::relaysTheSimulatedRadioAndEndsOnSignal_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("signal");
    // SIGTERM, SIGHUP and SIGINT are each tried on quarrow-serverd. Only SIGTERM is tried on the
    // headless window program.
    QTest::newRow("serverd SIGTERM") << "quarrow-serverd" << SIGTERM;
    QTest::newRow("serverd SIGHUP") << "quarrow-serverd" << SIGHUP;
    QTest::newRow("serverd SIGINT") << "quarrow-serverd" << SIGINT;
    QTest::newRow("server --headless SIGTERM") << "quarrow-server" << SIGTERM;
}

void ServiceTest::relaysTheSimulatedRadioAndEndsOnSignal()
{
    QFETCH(QString, program);
    QFETCH(int, signal);
    // A free port is picked for each row, and the log text and the later rebind are checked
    // against it.
    const quint16 port = freeTcpPort();
    Program run(program.toLatin1().constData());
    QStringList arguments{"--simulate-radio", "--tcp-port", QString::number(port), "--listen",
                          "127.0.0.1"};
    // For quarrow-server, "--headless" goes first, before the service options.
    if (program == QLatin1String("quarrow-server")) arguments.prepend(QStringLiteral("--headless"));
    run.start(arguments);
    // "K3 Connected" means the radio was verified, so every request below is served at once.
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected")), qPrintable(run.errorText()));
    // The log names what really serves: the bound address and port, and the device.
    QVERIFY2(run.errorText().contains(QStringLiteral("Listening on 127.0.0.1:%1").arg(port)),
             qPrintable(run.errorText()));
    // The port line must show a device path starting with "/". A "COM 1" label must not appear.
    QVERIFY2(run.errorText().contains(QStringLiteral("Port: /")), qPrintable(run.errorText()));
    QVERIFY(!run.errorText().contains(QStringLiteral("COM 1")));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(3000));
    // The 14 bytes asked for are the length of "FA00014060000;", the frequency reply of the
    // simulated radio.
    QCOMPARE(roundTrip(client, "id;", 6), QByteArray("ID017;"));
    QCOMPARE(roundTrip(client, "fa;", 14), QByteArray("FA00014060000;"));
    // The simulated radio shows its display, as the settings listings need.
    QVERIFY(roundTrip(client, "ds;", 13).startsWith("DS"));

    // The clock starts just before the signal, so the bound below covers only the shutdown.
    QElapsedTimer clock;
    clock.start();
    run.signal(signal);
    // Every signal row must give exit code 0, and the elapsed time is checked separately against
    // the same 2 s.
    QCOMPARE(run.waitForExit(2000), 0);
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    // The client learns that the relay is gone, and the port is free at once.
    QVERIFY(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 2000));
    // Binding the same port in this process right away shows that the relay left no listener
    // behind.
    QTcpServer next;
    QVERIFY(next.listen(QHostAddress::LocalHost, port));
}

void ServiceTest::listenAddresses_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QStringList>("served");
    QTest::newRow("IPv4 loopback") << "127.0.0.1"
                                   << "Listening on 127.0.0.1:" << QStringList{"127.0.0.1"};
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "Listening on [::1]:" << QStringList{"::1"};
    QTest::newRow("dual stack") << "::"
                                << "Listening on [::]:" << QStringList{"127.0.0.1", "::1"};
    QTest::newRow("every IPv4") << "0.0.0.0"
                                << "Listening on 0.0.0.0:" << QStringList{"127.0.0.1"};
}

void ServiceTest::listenAddresses()
{
    QFETCH(QString, listen);
    QFETCH(QString, logged);
    QFETCH(QStringList, served);
    const quint16 port = freeTcpPort();
    Program run;
    run.start({"--simulate-radio", "--tcp-port", QString::number(port), "--listen", listen});
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected")), qPrintable(run.errorText()));
    QVERIFY2(run.errorText().contains(logged + QString::number(port)), qPrintable(run.errorText()));
    // Listening everywhere, it names the address a phone should use first.
    const QList<QHostAddress> phone = platform::phoneAddresses(listen == QLatin1String("::"));
    if (QHostAddress(listen).isLoopback() || phone.isEmpty())
        QVERIFY(!run.errorText().contains(QStringLiteral("the phone should connect")));
    else
        QVERIFY2(run.errorText().contains(QStringLiteral("the phone should connect to %1 port %2")
                                              .arg(phone.first().toString())
                                              .arg(port)),
                 qPrintable(run.errorText()));
    // Each address must answer "ID017;" within 5 s. identify is called again after an empty or
    // wrong reply rather than failing on it.
    for (const QString& address : served) {
        QByteArray reply;
        // The previous client's close is taken before the next one is accepted.
        QVERIFY(waitUntil(
            [&] { return (reply = identify(QHostAddress(address), port)) == "ID017;"; }, 5000));
    }
}

void ServiceTest::radioThatDoesNotAnswerIsTriedAgain_data()
{
    // false runs a SimRadio made silent. true runs a bare pseudo-terminal with no program behind
    // it.
    QTest::addColumn<bool>("bareTerminal");
    QTest::newRow("silent radio") << false;
    QTest::newRow("pseudo-terminal nobody answers") << true;
}

void ServiceTest::radioThatDoesNotAnswerIsTriedAgain()
{
    QFETCH(bool, bareTerminal);
    sim::SimRadio radio;
    // The radio is silent in both rows. In the pty row its device is never passed to the relay.
    radio.setSilent(true);
    int master = -1;
    int slave = -1;
    QString device = radio.devicePath();
    if (bareTerminal) {
        // openpty writes the slave's path into name, which 128 zeroed bytes leave room for.
        char name[128] = {};
        QVERIFY(openpty(&master, &slave, name, nullptr, nullptr) == 0);
        // FD_CLOEXEC keeps the master out of the relay that is started next, so only the test
        // holds it.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        // Only the other side is held, as by a device: a descriptor of the terminal itself in
        // another process would make it a port held by another program.
        ::close(slave);
        device = QString::fromLocal8Bit(name);
    }
    const quint16 port = freeTcpPort();
    Program run;
    run.start({"--port", device, "--tcp-port", QString::number(port), "--listen", "127.0.0.1"});
    // Listening from the start, so a phone can tell the server is up.
    QVERIFY2(run.waitForError(QStringLiteral("Listening on")), qPrintable(run.errorText()));
    // After 8 s of no answers, the relay must still be running. Failing to reach the radio does
    // not end the service.
    QTest::qWait(8000);
    QCOMPARE(run.process().state(), QProcess::Running);
    QVERIFY2(run.errorText().contains(QStringLiteral("Unable to communicate with K3")),
             qPrintable(run.errorText()));
    // One line for the change, not one for each attempt.
    QVERIFY2(run.lines() <= 3, qPrintable(run.errorText()));
    // The pty row ends here. Nothing will ever answer on that terminal, so only the retry
    // behaviour is checked.
    if (master >= 0) {
        ::close(master);
        return;
    }

    // After the radio starts answering, the relay must connect within 35 s. This allows for a
    // pending retry that may be up to 30 s away.
    radio.setSilent(false);
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected"), 35000), qPrintable(run.errorText()));
    QCOMPARE(identify(QHostAddress::LocalHost, port), QByteArray("ID017;"));
}

void ServiceTest::radioAbsentAtStartIsServedOnceItAppears()
{
    sim::SimRadio radio;
    // unplug removes the device file, and the next line checks that.
    radio.unplug();
    QVERIFY(!QFileInfo::exists(radio.devicePath()));
    const quint16 port = freeTcpPort();
    Program run;
    QElapsedTimer clock;
    clock.start();
    run.start({"--port", radio.devicePath(), "--tcp-port", QString::number(port), "--listen",
               "127.0.0.1"});
    // Accepting connections within 3 s of the start, radio or not.
    QTcpSocket early;
    // Each poll connects only if the last attempt left the socket unconnected, then waits 100 ms.
    // The listener must accept within 3 s even though the device does not exist.
    QVERIFY(waitUntil(
        [&] {
            if (early.state() == QAbstractSocket::UnconnectedState)
                early.connectToHost(QHostAddress::LocalHost, port);
            return early.waitForConnected(100);
        },
        3000));
    QVERIFY(clock.elapsed() < 3000);
    early.disconnectFromHost();

    // The device stays absent another 2.5 s, so the relay is already retrying when it returns.
    QTest::qWait(2500);
    radio.replug();
    // The clock restarts so that the 35 s bound runs from the replug.
    clock.restart();
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected"), 35000), qPrintable(run.errorText()));
    QVERIFY(clock.elapsed() < 35000);
    QByteArray reply;
    // The first identify can miss while the relay settles after the connect line, so it is retried
    // for 5 s.
    QVERIFY(waitUntil([&] { return (reply = identify(QHostAddress::LocalHost, port)) == "ID017;"; },
                      5000));
}

void ServiceTest::clientDataBeforeTheRadioIsVerified()
{
    sim::SimRadio radio;
    // The radio never answers, so every client write arrives while no verified radio is open.
    radio.setSilent(true);
    const quint16 port = freeTcpPort();
    Program run;
    run.start({"--port", radio.devicePath(), "--tcp-port", QString::number(port), "--listen",
               "127.0.0.1"});
    QVERIFY2(run.waitForError(QStringLiteral("Unable to communicate")),
             qPrintable(run.errorText()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(3000));
    // Twenty writes, 20 ms apart, send about 400 ms of commands that have no port to go to.
    for (int i = 0; i < 20; ++i) {
        client.write("fa;");
        QTest::qWait(20);
    }
    QVERIFY(run.waitForError(QStringLiteral("Port is closed")));
    // The extra 200 ms gives any repeated line time to show up before the count.
    QTest::qWait(200);
    // Told once for this stretch without a radio, in words for a service; the client stays.
    QCOMPARE(run.errorText().count(QStringLiteral("Port is closed")), 1);
    // The window's advice "Restart Server" must not appear in the service log.
    QVERIFY(!run.errorText().contains(QStringLiteral("Restart Server")));
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void ServiceTest::portInUseEndsTheRun()
{
    QTcpServer occupant;
    // Port 0 lets the system pick a free port. The occupant keeps that port bound, so the relay,
    // started without --listen, fails to bind it.
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    Program run;
    run.start({"--simulate-radio", "--tcp-port", QString::number(occupant.serverPort())});
    // EX_TEMPFAIL: the unit tries again once the port may be free.
    QCOMPARE(run.waitForExit(10000), 75);
    // The error must name the port that was in use.
    QVERIFY2(run.errorText().contains(QString::number(occupant.serverPort())),
             qPrintable(run.errorText()));
    // The failure once, without the window's status text after it.
    QVERIFY2(!run.errorText().contains(QStringLiteral("Not connected")),
             qPrintable(run.errorText()));
}

void ServiceTest::settingsFileMissingOrWrong_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    for (const char* program : {"quarrow-serverd", "quarrow-server"}) {
        // quarrow-server rows get "--headless" in front, and quarrow-serverd rows get nothing.
        const QStringList headless = program == QByteArray("quarrow-server")
                                         ? QStringList{QStringLiteral("--headless")}
                                         : QStringList{};
        // With no file at the path, the run ends with 78. The message names the path, which the
        // test puts in place of %1.
        QTest::addRow("%s missing", program)
            << program << false << headless + QStringList{"--simulate-radio"} << 78
            << "settings file %1 is missing";
        // With the file present, a bad value exits 78 and points at the file. The file is empty,
        // and the value comes from the arguments. Without the variable, such values give the usage
        // exit 2 seen in usageErrors.
        QTest::addRow("%s wrong value", program)
            << program << true << headless + QStringList{"--tcp-port", "70000"} << 78
            << "Correct settings file %1.";
        // A value with a space splits into a stray argument.
        QTest::addRow("%s stray argument", program)
            << program << true << headless + QStringList{"--port", "/dev/ttyUSB0", "x"} << 78
            << "Correct settings file %1.";
    }
    // The window program without --headless must not consult the file at all. --version still
    // exits 0, and the empty message skips the stderr check.
    QTest::newRow("window without --headless ignores it")
        << "quarrow-server" << false << QStringList{"--version"} << 0 << "";
}

void ServiceTest::settingsFileMissingOrWrong()
{
    QFETCH(QString, program);
    QFETCH(bool, fileExists);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The path is inside a temporary folder, so the file exists only when this row creates it.
    const QString file = folder.filePath(QStringLiteral("k3a.conf"));
    if (fileExists) {
        // Opening for writing creates an empty file, which is closed again when conf leaves scope.
        QFile conf(file);
        QVERIFY(conf.open(QIODevice::WriteOnly));
    }
    Program run(program.toLatin1().constData());
    // QUARROW_SETTINGS_FILE points the program at the file for this row only.
    run.environment().insert(QStringLiteral("QUARROW_SETTINGS_FILE"), file);
    run.start(arguments);
    QCOMPARE(run.waitForExit(10000), exitCode);
    if (!message.isEmpty())
        QVERIFY2(run.errorText().contains(message.arg(file)), qPrintable(run.errorText()));
    // In none of these rows may the relay get as far as listening.
    QVERIFY(!run.errorText().contains(QStringLiteral("Listening on")));
}

void ServiceTest::journalPriorities_data()
{
    QTest::addColumn<bool>("journal");
    QTest::addColumn<bool>("matching");
    // Three rows: the variable names the real stderr file, the variable names another stream, or
    // there is no variable at all.
    QTest::newRow("journal") << true << true;
    QTest::newRow("variable names another stream") << true << false;
    QTest::newRow("terminal") << false << false;
}

void ServiceTest::journalPriorities()
{
    QFETCH(bool, journal);
    QFETCH(bool, matching);
    QTemporaryFile log;
    QVERIFY(log.open());
    // The device and inode numbers of the log file make up the "dev:ino" value set in
    // JOURNAL_STREAM. In the second row the inode is raised by one, so the value no longer
    // matches.
    struct stat info = {};
    QVERIFY(::fstat(log.handle(), &info) == 0);
    sim::SimRadio radio;
    const quint16 port = freeTcpPort();
    Program run;
    if (journal)
        run.environment().insert(
            QStringLiteral("JOURNAL_STREAM"),
            QStringLiteral("%1:%2").arg(info.st_dev).arg(info.st_ino + (matching ? 0 : 1)));
    // Stderr goes to the file whose numbers were taken. So only the matching row describes the
    // stream that is really used.
    run.process().setStandardErrorFile(log.fileName());
    run.start({"--port", radio.devicePath(), "--tcp-port", QString::number(port), "--listen",
               "127.0.0.1"});
    QFile reader(log.fileName());
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QString text;
    // Each poll appends the bytes written since the last read, so text always holds all the output
    // so far. Each waited-for line gets 10 s.
    const auto waitFor = [&](const char* what) {
        return waitUntil(
            [&] {
                text += QString::fromLocal8Bit(reader.readAll());
                return text.contains(QLatin1String(what));
            },
            10000);
    };
    QVERIFY2(waitFor("K3 Connected"), qPrintable(text));
    // Removing the device file while the radio is connected must produce the "no longer available"
    // line.
    radio.unplug();
    QVERIFY2(waitFor("no longer available"), qPrintable(text));
    run.signal(SIGTERM);
    QCOMPARE(run.waitForExit(3000), 0);
    // A last read after the exit picks up the lines written during shutdown.
    text += QString::fromLocal8Bit(reader.readAll());

    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A prefix "<N>", with N from 0 to 7 at the start of a line, must be on every line in the
    // matching row and on none in the other two.
    static const QRegularExpression prefix(QStringLiteral("^<([0-7])>"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = prefix.match(line);
        QVERIFY2(match.hasMatch() == (journal && matching), qPrintable(line));
        if (!match.hasMatch()) continue;
        // A lower number is more severe. For example, "<3>" passes for the lost radio but "<5>"
        // fails. The listening and connect lines must carry exactly "<6>".
        const int priority = match.captured(1).toInt();
        // The radio going away is a warning or worse; listening and serving are news.
        if (line.contains(QStringLiteral("no longer available")))
            QVERIFY2(priority <= 4, qPrintable(line));
        if (line.contains(QStringLiteral("Listening on")) ||
            line.contains(QStringLiteral("K3 Connected")))
            QVERIFY2(priority == 6, qPrintable(line));
    }
}

void ServiceTest::everyConnectAndCloseIsLogged()
{
    sim::SimRadio radio;
    // With the device absent, the log must name the missing path rather than report a bad port
    // number, while clients are still accepted.
    radio.unplug();
    const quint16 port = freeTcpPort();
    Program run;
    run.start({"--port", radio.devicePath(), "--tcp-port", QString::number(port), "--listen",
               "127.0.0.1"});
    QVERIFY2(run.waitForError(QStringLiteral("does not exist")), qPrintable(run.errorText()));
    QVERIFY2(run.errorText().contains(radio.devicePath()), qPrintable(run.errorText()));
    QVERIFY(!run.errorText().contains(QStringLiteral("Invalid port number")));
    const QString connected = QStringLiteral("Client 127.0.0.1:");
    const QString closed =
        QStringLiteral("disconnected (0 of 1 clients): it closed the connection");
    // Four cycles. Each one waits until the count of connect lines equals the cycle number, so a
    // skipped or doubled line fails in the cycle that caused it.
    for (int cycle = 1; cycle <= 4; ++cycle) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(3000));
        QVERIFY2(waitUntil(
                     [&] {
                         return run.errorText().count(
                                    QStringLiteral(" connected (1 of 1 clients)")) == cycle;
                     },
                     5000),
                 qPrintable(run.errorText()));
        // Both lines name the client.
        const QString name = connected + QString::number(client.localPort());
        QVERIFY2(run.errorText().contains(name + QStringLiteral(" connected (1 of 1 clients)")),
                 qPrintable(run.errorText()));
        client.disconnectFromHost();
        // Each close must add exactly one close line, giving the reason that the client closed.
        QVERIFY2(waitUntil([&] { return run.errorText().count(closed) == cycle; }, 5000),
                 qPrintable(run.errorText()));
        QVERIFY2(run.errorText().contains(name + QLatin1Char(' ') + closed),
                 qPrintable(run.errorText()));
    }
    // After 300 ms more, the exact totals of 4 and 4 rule out late duplicate lines.
    QTest::qWait(300);
    QCOMPARE(run.errorText().count(QStringLiteral(" connected (1 of 1 clients)")), 4);
    QCOMPARE(run.errorText().count(closed), 4);
    // The operator's words, not the window's.
    QVERIFY(!run.errorText().contains(QStringLiteral("iPhone")));
    QVERIFY(!run.errorText().contains(QStringLiteral("IP Address:")));
}

void ServiceTest::clientWaitingForTheRadioIsServedSoon()
{
    // The back-off reaches its 30 s ceiling after 1 + 2 + 4 + 8 + 16 s of silence; the client
    // comes after that, while the next attempt is up to 30 s away, and stays a while before the
    // radio answers: about 40 s of silence in all.
    sim::SimRadio radio;
    radio.setSilent(true);
    const quint16 port = freeTcpPort();
    Program run;
    QElapsedTimer clock;
    clock.start();
    run.start({"--port", radio.devicePath(), "--tcp-port", QString::number(port), "--listen",
               "127.0.0.1"});
    QVERIFY2(run.waitForError(QStringLiteral("Unable to communicate")),
             qPrintable(run.errorText()));
    // Waits until 33 s after the start, never a negative time, which is past the 31 s sum of the
    // back-off steps. For example, if the failure line came 2 s in, this waits about 31 s more.
    QTest::qWait(int(qMax<qint64>(0, 33000 - clock.elapsed())));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(3000));
    // The client sits connected for 7 s more while the radio is silent. The relay must not have
    // connected yet.
    QTest::qWait(7000);
    QVERIFY(!run.errorText().contains(QStringLiteral("K3 Connected")));

    radio.setSilent(false);
    QElapsedTimer served;
    served.start();
    QByteArray reply;
    // Each poll sends "id;" again, waits 100 ms and keeps what arrived. The reply must come within
    // 5 s of the radio answering, although the next scheduled attempt may still be up to 30 s
    // away.
    QVERIFY2(waitUntil(
                 [&] {
                     client.write("id;");
                     QTest::qWait(100);
                     reply += client.readAll();
                     return reply.contains("ID017;");
                 },
                 5000),
             qPrintable(run.errorText()));
    QVERIFY2(served.elapsed() < 5000, qPrintable(QString::number(served.elapsed())));
    // The client must still be the same connection it opened before the radio answered.
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void ServiceTest::windowStartsWithoutRuntimeDirectoryWarning()
{
    Program run("quarrow-server");
    // Without XDG_RUNTIME_DIR and with the offscreen platform, the window program starts with no
    // display. Stderr must not mention the runtime directory.
    run.environment().remove(QStringLiteral("XDG_RUNTIME_DIR"));
    run.environment().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    run.start({"--simulate-radio"});
    // The "Simulated K3 on" line gives the device path. The folder holding it is taken from that
    // line below.
    QVERIFY2(run.waitForError(QStringLiteral("Simulated K3 on ")), qPrintable(run.errorText()));
    // After 1.5 s the window must still be running, so it did not stop on its own.
    QTest::qWait(1500);
    QCOMPARE(run.process().state(), QProcess::Running);
    run.signal(SIGTERM);
    QVERIFY(waitUntil([&] { return run.process().state() == QProcess::NotRunning; }, 5000));
    // SIGTERM shuts the window down as Shut Down does: status 0, and the simulated radio's
    // folder goes with it.
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), 0);
    // The capture is the folder that holds ttyK3. With no match it is empty, and the prefix check
    // fails.
    static const QRegularExpression simulated(QStringLiteral("Simulated K3 on (/\\S+)/ttyK3"));
    const QString folder = simulated.match(run.errorText()).captured(1);
    // The folder must lie under the system temporary path, with the "quarrow-sim-" prefix, and
    // must be gone after the exit.
    QVERIFY2(folder.startsWith(QDir::tempPath() + QStringLiteral("/quarrow-sim-")),
             qPrintable(run.errorText()));
    QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
    QVERIFY2(!run.errorText().contains(QStringLiteral("XDG_RUNTIME_DIR")),
             qPrintable(run.errorText()));
    QVERIFY2(!run.errorText().contains(QStringLiteral("runtime directory")),
             qPrintable(run.errorText()));
}

void ServiceTest::reopensWhenTheAdapterComesBack()
{
    // The radio starts plugged in, so the first "K3 Connected" comes from a normal open.
    sim::SimRadio radio;
    const quint16 port = freeTcpPort();
    Program run;
    run.start({"--port", radio.devicePath(), "--tcp-port", QString::number(port), "--listen",
               "127.0.0.1"});
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected")), qPrintable(run.errorText()));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(3000));
    QCOMPARE(roundTrip(client, "id;", 6), QByteArray("ID017;"));

    // The rounds start at 2 because the first connect line is already logged. Each unplug and
    // replug must bring the count of "K3 Connected" up to the round number.
    for (int round = 2; round <= 3; ++round) {
        radio.unplug();
        QVERIFY(run.waitForError(QStringLiteral("no longer available")));
        // The device stays absent for 1.5 s before it comes back.
        QTest::qWait(1500);
        radio.replug();
        // The port opens again with the same verification; the client that stayed connected is
        // served again without reconnecting.
        QVERIFY2(waitUntil(
                     [&] { return run.errorText().count(QStringLiteral("K3 Connected")) == round; },
                     10000),
                 qPrintable(run.errorText()));
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        // Any bytes left over are dropped, so the next reply is compared from its first byte.
        client.readAll();
        QCOMPARE(roundTrip(client, "id;", 6), QByteArray("ID017;"));
    }
    run.signal(SIGTERM);
    QCOMPARE(run.waitForExit(2000), 0);
}

void ServiceTest::closedLogPipeDoesNotEndTheRelay()
{
    // Both ends get O_CLOEXEC. dup2 onto STDERR_FILENO gives the child a copy without that flag,
    // so only the child's stderr survives the exec.
    int pipeFds[2];
    QVERIFY(::pipe2(pipeFds, O_CLOEXEC) == 0);
    const quint16 port = freeTcpPort();
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // DISPLAY is removed so the service runs as it would without a desktop session.
    env.remove(QStringLiteral("DISPLAY"));
    process.setProcessEnvironment(env);
    const int writeEnd = pipeFds[1];
    // The modifier runs in the child after fork and before exec, and makes the pipe's write end
    // its stderr.
    process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
    process.start(programPath("quarrow-serverd"), {"--simulate-radio", "--tcp-port",
                                                   QString::number(port), "--listen", "127.0.0.1"});
    QVERIFY(process.waitForStarted());
    ::close(pipeFds[1]);
    // The log reader goes away after the first bytes.
    char first[16];
    // The read blocks until the relay writes its first log bytes. After that the read end is
    // closed and the pipe has no reader.
    QVERIFY(::read(pipeFds[0], first, sizeof first) > 0);
    ::close(pipeFds[0]);

    // Every connection writes log lines into the closed pipe.
    for (int i = 0; i < 5; ++i) {
        QByteArray reply;
        QVERIFY(waitUntil(
            [&] { return (reply = identify(QHostAddress::LocalHost, port)) == "ID017;"; }, 5000));
    }
    // After five connections that each log into a pipe with no reader, the relay must still be
    // running. By default a write to such a pipe raises SIGPIPE, which ends the process.
    QCOMPARE(process.state(), QProcess::Running);
    // terminate sends SIGTERM, which must give a normal exit with code 0 within 3 s.
    process.terminate();
    QVERIFY(process.waitForFinished(3000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void ServiceTest::staysSmallAfterAThousandClients()
{
    const quint16 port = freeTcpPort();
    Program run;
    run.start({"--simulate-radio", "--tcp-port", QString::number(port), "--listen", "127.0.0.1"});
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected")), qPrintable(run.errorText()));
    // A thousand clients, one after another, each connecting, asking "id;" and closing, with
    // retries as in listenAddresses.
    for (int i = 0; i < 1000; ++i) {
        QByteArray reply;
        QVERIFY(waitUntil(
            [&] { return (reply = identify(QHostAddress::LocalHost, port)) == "ID017;"; }, 5000));
    }
    // The resident size must be positive and at most 16 MiB, or 160 MiB in a sanitized build. A
    // reading of 0 or less fails as well.
    const int kib = run.residentKiB();
#ifdef QUARROW_SANITIZED
    // AddressSanitizer's shadow memory, redzones and quarantine of freed blocks come on top;
    // leaks are its own to report there.
    const int boundKiB = 160 * 1024;
#else
    const int boundKiB = 16 * 1024;
#endif
    QVERIFY2(kib > 0 && kib <= boundKiB, qPrintable(QString::number(kib)));
}

void ServiceTest::halfClosedClientGetsItsReply_data()
{
    QTest::addColumn<QString>("program");
    // true pipes the command through the system nc with -N. That row is skipped when nc is not
    // found.
    QTest::addColumn<bool>("realNc");
    QTest::newRow("serverd, shutdown") << "quarrow-serverd" << false;
    QTest::newRow("server --headless, shutdown") << "quarrow-server" << false;
    QTest::newRow("serverd, nc -N") << "quarrow-serverd" << true;
}

void ServiceTest::halfClosedClientGetsItsReply()
{
    // A command and the end of sending, as printf 'id;' | nc -N sends it: the reply comes, then
    // the connection ends through the close a client's close takes. Ten times running.
    QFETCH(QString, program);
    QFETCH(bool, realNc);
    const QString nc = QStandardPaths::findExecutable(QStringLiteral("nc"));
    if (realNc && nc.isEmpty()) QSKIP("nc (netcat-openbsd) is not installed");
    const quint16 port = freeTcpPort();
    Program run(program.toLatin1().constData());
    QStringList arguments{"--simulate-radio", "--tcp-port", QString::number(port), "--listen",
                          "127.0.0.1"};
    if (program == QLatin1String("quarrow-server")) arguments.prepend(QStringLiteral("--headless"));
    run.start(arguments);
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected")), qPrintable(run.errorText()));
    const QString closed =
        QStringLiteral("disconnected (0 of 1 clients): it closed the connection");
    for (int round = 1; round <= 10; ++round) {
        if (realNc) {
            QProcess process;
            // printf writes "id;" with no newline. nc -N shuts down its sending side once its
            // input ends, then prints what the relay sends back.
            process.start(QStringLiteral("sh"),
                          {QStringLiteral("-c"),
                           QStringLiteral("printf 'id;' | %1 -N 127.0.0.1 %2").arg(nc).arg(port)});
            // Nc's stdout must be exactly the six reply bytes.
            QVERIFY(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 5000));
            QCOMPARE(process.readAllStandardOutput(), QByteArray("ID017;"));
        } else {
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(client.waitForConnected(3000));
            client.write("id;");
            // The command must have left the socket before the half-close. Otherwise it could be
            // lost behind the shutdown.
            QVERIFY(client.waitForBytesWritten(2000));
            // SHUT_WR ends only the sending direction. The relay sees the end of the stream but
            // can still send the reply back.
            QCOMPARE(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);
            QCOMPARE(readUntil(client, 6), QByteArray("ID017;"));
            // The relay must then close its side too, which leaves the client unconnected.
            QVERIFY(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
        }
        // Each round must add exactly one close line, giving the reason that the client closed.
        QVERIFY2(waitUntil([&] { return run.errorText().count(closed) == round; }),
                 qPrintable(run.errorText()));
    }
    // After ten half-closed clients, the relay is still running.
    QCOMPARE(run.process().state(), QProcess::Running);
}

void ServiceTest::returningPhoneReplacesIdleClient()
{
    const quint16 port = freeTcpPort();
    Program run;
    // No --listen is given, so the relay is started on its default address.
    run.start({"--simulate-radio", "--tcp-port", QString::number(port)});
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected")), qPrintable(run.errorText()));
    auto first = connectFrom(QHostAddress::LocalHost, port);
    const quint16 firstPort = first->localPort();
    QCOMPARE(roundTrip(*first, "id;", 6), QByteArray("ID017;"));
    // The first client stays idle for 3.2 s after its reply, before another connection comes from
    // the same address.
    QTest::qWait(3200);

    QElapsedTimer clock;
    clock.start();
    // The second client, from the same address, must be served within 1 s. The timeout passed to
    // roundTrip gives the same bound.
    auto second = connectFrom(QHostAddress::LocalHost, port);
    QCOMPARE(roundTrip(*second, "id;", 6, 1000), QByteArray("ID017;"));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    // The relay must close the first connection itself.
    QVERIFY(waitUntil([&] { return first->state() == QAbstractSocket::UnconnectedState; }));
    // The log must name the replaced client by its port and give the replacement as the reason.
    QVERIFY2(waitUntil([&] {
                 return run.errorText().contains(
                     QStringLiteral("Client 127.0.0.1:%1 disconnected (0 of 1 clients): a new "
                                    "connection from its address replaced it after")
                         .arg(firstPort));
             }),
             qPrintable(run.errorText()));
    // Neither a close nor a socket error is told for the connection that was replaced.
    QVERIFY(!run.errorText().contains(QStringLiteral("it closed the connection")));
    QVERIFY(!run.errorText().contains(QStringLiteral("Socket Error")));
}

void ServiceTest::activeClientKeepsItsPlace()
{
    const quint16 port = freeTcpPort();
    Program run;
    run.start({"--simulate-radio", "--tcp-port", QString::number(port)});
    QVERIFY2(run.waitForError(QStringLiteral("K3 Connected")), qPrintable(run.errorText()));
    auto first = connectFrom(QHostAddress::LocalHost, port);
    QVERIFY(first->state() == QAbstractSocket::ConnectedState);
    QByteArray fromRadio;
    QTimer poll;
    // Every 200 ms the timer sends "fa;", and readyRead collects the replies, so the first client
    // stays active throughout.
    connect(&poll, &QTimer::timeout, this, [&] { first->write("fa;"); });
    connect(first.get(), &QTcpSocket::readyRead, this, [&] { fromRadio += first->readAll(); });
    poll.start(200);
    // 3.5 s of activity is longer than the 3.2 s the previous test left its client idle.
    QTest::qWait(3500);
    for (int attempt = 0; attempt < 5; ++attempt)
        for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
            const Knock other = knock(port, QHostAddress(QLatin1String(from)), "id;");
            QVERIFY(other.ended);
            QCOMPARE(other.received, QByteArray());
        }
    // A snapshot of the bytes received so far. The next 600 ms must add more, showing the first
    // client is still served after the refusals.
    const qsizetype before = fromRadio.size();
    QTest::qWait(600);
    poll.stop();
    QVERIFY(fromRadio.size() > before);
    // The collected bytes must begin with a complete frequency reply.
    QVERIFY(fromRadio.startsWith("FA00014060000;"));
    QCOMPARE(first->state(), QAbstractSocket::ConnectedState);
    // One line for the episode, not one for each of the ten.
    QCOMPARE(run.errorText().count(QStringLiteral("Refused a connection")), 1);
    // Neither a replacement nor a disconnect may be logged for the first client.
    QVERIFY(!run.errorText().contains(QStringLiteral("replaced")));
    QVERIFY(!run.errorText().contains(QStringLiteral("Disconnected")));
}

QTEST_MAIN(ServiceTest)
#include "tst_service.moc"
