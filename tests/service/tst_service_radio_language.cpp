// Shared mode speaks the K3's language, end to end: the built quarrow-serverd with three TCP
// clients and two local ports in front of a simulated K3 that refuses what it does not know with
// "?;", answers one query later than the relay waits and reports while auto-info is on; hamlib's
// rigctl as the real program on the local ports.
#include "Programs.h"
#include "RawPort.h"
#include "Recorders.h"
#include "sim/SimRadio.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <termios.h>

namespace
{

constexpr int kLateMs = 1300; // beyond the relay's 1 s wait for a reply
const QByteArray kLateQuery("MG;");
const QByteArray kLateReply("MG030;");

QList<QByteArray> replies(const QByteArray& stream)
{
    QList<QByteArray> list = stream.split(';');
    list.removeLast();
    return list;
}

// The frequencies of the FA reports in `stream`; -1 for anything else.
QList<qint64> reportedFrequencies(const QByteArray& stream)
{
    QList<qint64> frequencies;
    for (const QByteArray& reply : replies(stream)) {
        bool ok = false;
        const qint64 hz =
            reply.size() == 13 && reply.startsWith("FA") ? reply.mid(2).toLongLong(&ok) : -1;
        frequencies << (ok ? hz : -1);
    }
    return frequencies;
}

// What a K3 does beyond the simulator's own commands, as far as these tests and hamlib's K3
// backend ask: actions that nothing answers, a few settings kept and read back, the option and
// firmware queries of hamlib's open, and kLateQuery answered late.
sim::SimRadio::CommandHandler k3Extras()
{
    auto values = std::make_shared<QHash<QByteArray, QByteArray>>(QHash<QByteArray, QByteArray>{
        {"AG", "100"}, {"BW", "0270"}, {"FR", "0"}, {"FT", "0"}, {"PC", "050"}});
    return [values](const QByteArray& command, sim::SimRadio& radio) {
        const QByteArray body = command.chopped(1).toUpper();
        const QByteArray word = body.left(2), arg = body.mid(2);
        static const QList<QByteArray> actions{"TX", "RX", "UP", "DN", "RC", "RU", "RD"};
        if (actions.contains(body)) return true;
        if (body == "OM") {
            radio.reply("OM AP----L-----;");
            return true;
        }
        if (word == "RV" && arg.size() == 1) {
            radio.reply(body + "05.67;");
            return true;
        }
        if (command.toUpper() == kLateQuery) {
            // Replies leave in order: this one holds those behind it, as the radio's would.
            radio.setReplyDelay(kLateMs);
            radio.reply(kLateReply);
            radio.setReplyDelay(0);
            return true;
        }
        const auto value = values->find(word);
        if (value == values->end()) return false;
        if (arg.isEmpty())
            radio.reply(word + *value + ';');
        else if (arg.size() == value->size() &&
                 std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; }))
            *value = arg;
        else
            radio.reply("?;");
        return true;
    };
}

// A TCP client of the service that keeps what it heard.
struct Client {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray heard;

    const QByteArray& pull()
    {
        heard += socket->readAll();
        return heard;
    }
    QByteArray take()
    {
        pull();
        return std::exchange(heard, QByteArray());
    }
    void write(const QByteArray& bytes) { socket->write(bytes); }
    // Writes `command` and waits for `reply` to be all it heard.
    bool ask(const QByteArray& command, const QByteArray& reply)
    {
        write(command);
        const bool got = waitUntil([&] { return pull().size() >= reply.size(); }, 3000);
        QTest::qWait(30);
        return got && take() == reply;
    }
};

QString rigctlPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("rigctl"));
}

struct RigctlRun {
    int exitCode = -1;
    QByteArray output;
    qint64 elapsedUs = 0;
};

// hamlib's K3 backend on `device`, opened, given `commands` and closed, as a program does.
QStringList rigctlArguments(const QString& device, const QStringList& commands)
{
    return QStringList{QStringLiteral("-m"), QStringLiteral("2029"), QStringLiteral("-r"), device,
                       QStringLiteral("-s"), QStringLiteral("38400")} +
           commands;
}

RigctlRun runRigctl(const QString& device, const QStringList& commands)
{
    RigctlRun run;
    QProcess rigctl;
    QElapsedTimer clock;
    clock.start();
    rigctl.start(rigctlPath(), rigctlArguments(device, commands));
    if (!rigctl.waitForFinished(30000)) {
        rigctl.kill();
        rigctl.waitForFinished();
        return run;
    }
    run.elapsedUs = clock.nsecsElapsed() / 1000;
    run.exitCode = rigctl.exitStatus() == QProcess::NormalExit ? rigctl.exitCode() : -1;
    run.output = rigctl.readAllStandardOutput();
    return run;
}

} // namespace

class ServiceRadioLanguageTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void actionsDoNotHoldTheNextQuery_data();
    void actionsDoNotHoldTheNextQuery();
    void refusalGoesToTheRefusedClient_data();
    void refusalGoesToTheRefusedClient();
    void lateReplyGoesToItsAskerOrNobody_data();
    void lateReplyGoesToItsAskerOrNobody();
    void autoInfoIsEachClientsOwn();
    void hamlibProgramsLeaveTheListenerItsReports();
    void unfinishedCommandIsNotGluedToTheNext_data();
    void unfinishedCommandIsNotGluedToTheNext();
    void modeLeftByAProgramDoesNotStay_data();
    void modeLeftByAProgramDoesNotStay();
    void nextProgramFindsNothingStale_data();
    void nextProgramFindsNothingStale();
    void unreadPortIsLoggedOncePerProgram();
    void hamlibAnswersAsOnTheBarePort();

private:
    bool startService();
    // Three clients, connected and known to the service.
    bool connectClients();
    // A program opens or closes a local port: waits until the service has taken it in.
    bool waitForLocal(const char* what, int count);
    // `client` asks for reports and reads its level back; the reports after it stay heard.
    static bool listen(Client& client);

    std::unique_ptr<sim::SimRadio> m_radio;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Program> m_service;
    QString m_local[2];
    quint16 m_port = 0;
    Client m_clients[3];
};

void ServiceRadioLanguageTest::init()
{
    m_radio = std::make_unique<sim::SimRadio>();
    m_radio->setCommandHandler(k3Extras());
    m_dir = std::make_unique<QTemporaryDir>();
    m_local[0] = m_dir->filePath(QStringLiteral("k3-a"));
    m_local[1] = m_dir->filePath(QStringLiteral("k3-b"));
    m_port = freeTcpPort();
    m_service = std::make_unique<Program>();
    for (Client& client : m_clients)
        client = Client{};
}

void ServiceRadioLanguageTest::cleanup()
{
    for (Client& client : m_clients)
        client.socket.reset();
    m_service.reset();
    m_dir.reset();
    m_radio.reset();
}

bool ServiceRadioLanguageTest::startService()
{
    m_service->start({QStringLiteral("--port"), m_radio->devicePath(), QStringLiteral("--tcp-port"),
                      QString::number(m_port), QStringLiteral("--listen"),
                      QStringLiteral("127.0.0.1"), QStringLiteral("--clients"), QStringLiteral("3"),
                      QStringLiteral("--local-port"), m_local[0], QStringLiteral("--local-port"),
                      m_local[1]});
    return m_service->waitForError(QStringLiteral("K3 Connected")) &&
           m_service->waitForError(QStringLiteral(" ready"), 5000, 2);
}

bool ServiceRadioLanguageTest::connectClients()
{
    for (Client& client : m_clients) {
        client.socket->connectToHost(QHostAddress::LocalHost, m_port);
        if (!client.socket->waitForConnected(3000)) return false;
    }
    return m_service->waitForError(QStringLiteral(" connected ("), 10000, 3);
}

bool ServiceRadioLanguageTest::waitForLocal(const char* what, int count)
{
    return m_service->waitForError(QString::fromLatin1(what), 5000, count);
}

bool ServiceRadioLanguageTest::listen(Client& client)
{
    client.write("AI1;AI;");
    if (!waitUntil([&] { return client.pull().size() >= 4; }, 3000)) return false;
    if (!client.heard.startsWith("AI1;")) return false;
    client.heard.remove(0, 4);
    return true;
}

void ServiceRadioLanguageTest::actionsDoNotHoldTheNextQuery_data()
{
    QTest::addColumn<QByteArray>("action");
    for (const char* action : {"UP;", "DN;", "TX;", "RX;", "RC;", "RU;", "RD;"})
        QTest::newRow(action) << QByteArray(action);
}

// The radio answers none of these: a query behind them waits for nothing of theirs.
void ServiceRadioLanguageTest::actionsDoNotHoldTheNextQuery()
{
    QFETCH(QByteArray, action);
    QVERIFY(startService());
    QVERIFY(connectClients());
    Client& client = m_clients[0];
    QElapsedTimer clock;
    clock.start();
    client.write(action.repeated(16) + "FA;");
    QVERIFY(waitUntil([&] { return client.pull().endsWith(';'); }, 3000));
    const qint64 ms = clock.elapsed();
    QVERIFY2(ms < 300, qPrintable(QStringLiteral("FA; answered after %1 ms").arg(ms)));
    QCOMPARE(client.take(), QByteArray("FA00014060000;"));
    QCOMPARE(m_radio->commands().count(action), 16);
}

void ServiceRadioLanguageTest::refusalGoesToTheRefusedClient_data()
{
    QTest::addColumn<QByteArray>("refused");
    QTest::newRow("unknown word") << QByteArray("ZZ;");
    QTest::newRow("query of a known word") << QByteArray("SQ;");
    QTest::newRow("setting") << QByteArray("MD8;");
}

// A's TX; waits for nothing and cannot be refused: the "?;" after it is B's.
void ServiceRadioLanguageTest::refusalGoesToTheRefusedClient()
{
    QFETCH(QByteArray, refused);
    QVERIFY(startService());
    QVERIFY(connectClients());
    Client &a = m_clients[0], &b = m_clients[1], &c = m_clients[2];
    a.write("TX;");
    QVERIFY(waitUntil([&] { return m_radio->commands().contains("TX;"); }));
    b.write(refused);
    QVERIFY(waitUntil([&] { return !b.pull().isEmpty(); }, 1000));
    QTest::qWait(300);
    QCOMPARE(b.take(), QByteArray("?;"));
    QCOMPARE(a.take(), QByteArray());
    QCOMPARE(c.take(), QByteArray());
    // Nothing of B's waits for A either.
    QVERIFY(a.ask("RX;FA;", "FA00014060000;"));
}

void ServiceRadioLanguageTest::lateReplyGoesToItsAskerOrNobody_data()
{
    QTest::addColumn<bool>("askerStays");
    QTest::newRow("asker still there") << true;
    QTest::newRow("asker left") << false;
}

// The late reply goes past another client that listens for reports and one that does not.
void ServiceRadioLanguageTest::lateReplyGoesToItsAskerOrNobody()
{
    QFETCH(bool, askerStays);
    m_radio->setChatty(true, 100);
    m_radio->setAutoInfo(0);
    QVERIFY(startService());
    QVERIFY(connectClients());
    Client &asker = m_clients[0], &listener = m_clients[1], &idle = m_clients[2];
    QVERIFY(listen(listener));
    RawPort program(m_local[0]);
    QVERIFY(program.isOpen());
    QVERIFY(waitForLocal("a program opened it", 1));

    QElapsedTimer clock;
    clock.start();
    asker.write(kLateQuery);
    QVERIFY(waitUntil([&] { return m_radio->commands().contains(kLateQuery); }));
    if (!askerStays) {
        asker.socket.reset();
        QVERIFY(m_service->waitForError(QStringLiteral(" disconnected (")));
    }
    qint64 answeredAt = -1;
    QByteArray fromProgram;
    waitUntil(
        [&] {
            if (askerStays && answeredAt < 0 && asker.pull().endsWith(';'))
                answeredAt = clock.elapsed();
            listener.pull();
            idle.pull();
            fromProgram += program.readAvailable();
            return false;
        },
        kLateMs + 500);
    if (askerStays) {
        QCOMPARE(asker.take(), kLateReply);
        QVERIFY2(answeredAt > 1000, qPrintable(QString::number(answeredAt)));
    }
    const QList<qint64> reports = reportedFrequencies(listener.take());
    QVERIFY(reports.size() >= 5);
    QVERIFY(!reports.contains(-1));
    QCOMPARE(idle.take(), QByteArray());
    QCOMPARE(fromProgram, QByteArray());
}

// A client that never set auto-info is at AI0 and hears no report; one at AI1 hears each, from
// the first the radio sends.
void ServiceRadioLanguageTest::autoInfoIsEachClientsOwn()
{
    m_radio->setChatty(true, 20);
    m_radio->setAutoInfo(0);
    QVERIFY(startService());
    QVERIFY(connectClients());
    Client &listener = m_clients[0], &quiet = m_clients[1];
    RawPort program(m_local[1]);
    QVERIFY(program.isOpen());
    QVERIFY(waitForLocal("a program opened it", 1));
    QVERIFY(quiet.ask("AI;", "AI0;"));
    QCOMPARE(program.exchange("AI;", 4), QByteArray("AI0;"));

    QVERIFY(listen(listener));
    QByteArray fromProgram;
    waitUntil(
        [&] {
            listener.pull();
            quiet.pull();
            fromProgram += program.readAvailable();
            return false;
        },
        1000);
    m_radio->setChatty(false);
    QTest::qWait(100);
    QCOMPARE(quiet.take(), QByteArray());
    quiet.write("FA;");
    QVERIFY(waitUntil([&] { return quiet.pull().endsWith(';'); }));
    const QByteArray now = quiet.take();
    fromProgram += program.readAvailable();

    const QList<qint64> reports = reportedFrequencies(listener.take());
    QVERIFY2(reports.size() >= 20, qPrintable(QString::number(reports.size())));
    for (qsizetype i = 0; i < reports.size(); ++i)
        QCOMPARE(reports.at(i), 14060010 + 10 * i);
    QCOMPARE(now, "FA" + QByteArray::number(reports.last()).rightJustified(11, '0') + ';');
    QCOMPARE(fromProgram, QByteArray());
    QCOMPARE(m_radio->autoInfo(), 1);
}

// hamlib reads the level on opening, turns reports off and puts back what it read on closing.
void ServiceRadioLanguageTest::hamlibProgramsLeaveTheListenerItsReports()
{
    if (rigctlPath().isEmpty()) QSKIP("rigctl is not installed (Debian: libhamlib-utils)");
    m_radio->setChatty(true, 20);
    m_radio->setAutoInfo(0);
    QVERIFY(startService());
    QVERIFY(connectClients());
    Client& listener = m_clients[0];
    QVERIFY(listen(listener));

    QElapsedTimer clock;
    clock.start();
    qint64 lastReportAt = 0, longestGap = 0;
    qsizetype reportsSoFar = 0;
    const auto hear = [&] {
        const qint64 at = clock.elapsed();
        longestGap = std::max(longestGap, at - lastReportAt);
        const qsizetype count = listener.pull().count(';');
        if (count == reportsSoFar) return;
        lastReportAt = at;
        reportsSoFar = count;
    };
    // Two programs at once, each on its own port, opening while the other is open.
    for (int round = 0; round < 3; ++round) {
        QProcess first, second;
        first.start(rigctlPath(), rigctlArguments(m_local[0], {QStringLiteral("f")}));
        waitUntil([&] { return hear(), false; }, 100);
        second.start(rigctlPath(), rigctlArguments(m_local[1], {QStringLiteral("f")}));
        QVERIFY(waitUntil(
            [&] {
                hear();
                return first.state() == QProcess::NotRunning &&
                       second.state() == QProcess::NotRunning;
            },
            30000));
        for (QProcess* rigctl : {&first, &second}) {
            QCOMPARE(rigctl->exitCode(), 0);
            bool ok = false;
            QVERIFY(rigctl->readAllStandardOutput().trimmed().toLongLong(&ok) >= 14060000 && ok);
        }
    }
    const qsizetype duringRuns = reportsSoFar;
    const qint64 runsMs = clock.elapsed();
    waitUntil([&] { return hear(), false; }, 1000);
    qInfo("%lld reports in %lld ms of hamlib runs, %lld in the second after; longest gap %lld ms",
          static_cast<long long>(duringRuns), static_cast<long long>(runsMs),
          static_cast<long long>(reportsSoFar - duringRuns), static_cast<long long>(longestGap));
    QVERIFY(reportsSoFar - duringRuns >= 20);
    QVERIFY2(longestGap < 300, "reports stopped while a hamlib program was open");
    QVERIFY(!reportedFrequencies(listener.take()).contains(-1));
    QCOMPARE(m_radio->autoInfo(), 1);
    QCOMPARE(m_service->errorText().count(QStringLiteral("the program closed it")), 6);
}

void ServiceRadioLanguageTest::unfinishedCommandIsNotGluedToTheNext_data()
{
    QTest::addColumn<QByteArray>("unfinished");
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("action") << QByteArray("TX") << QByteArray("RVM;") << QByteArray("RVM05.67;");
    QTest::newRow("setting") << QByteArray("FA0001407") << QByteArray("ID;")
                             << QByteArray("ID017;");
}

void ServiceRadioLanguageTest::unfinishedCommandIsNotGluedToTheNext()
{
    QFETCH(QByteArray, unfinished);
    QFETCH(QByteArray, next);
    QFETCH(QByteArray, reply);
    QVERIFY(startService());
    {
        RawPort first(m_local[0]);
        QVERIFY(first.isOpen());
        QVERIFY(waitForLocal("a program opened it", 1));
        QVERIFY(first.write(unfinished));
        // Long enough for the relay to take the bytes in before the close.
        QTest::qWait(100);
    }
    QVERIFY(waitForLocal("the program closed it", 1));
    RawPort second(m_local[0]);
    QVERIFY(waitForLocal("a program opened it", 2));
    QCOMPARE(second.exchange(next, reply.size()), reply);
    QVERIFY2(!m_radio->received().contains(unfinished), m_radio->received().constData());
}

void ServiceRadioLanguageTest::modeLeftByAProgramDoesNotStay_data()
{
    QTest::addColumn<int>("flags");
    QTest::newRow("echo") << int(ECHO);
    QTest::newRow("canonical") << int(ICANON);
    QTest::newRow("echo and canonical") << int(ECHO | ICANON);
}

// A program leaves echo or canonical mode on; the next opens the port without setting it up and
// asks for reports: echo would send each report back to the radio as a command of its own.
void ServiceRadioLanguageTest::modeLeftByAProgramDoesNotStay()
{
    QFETCH(int, flags);
    m_radio->setChatty(true, 20);
    m_radio->setAutoInfo(0);
    QVERIFY(startService());
    QVERIFY(connectClients());
    QVERIFY(listen(m_clients[0]));
    {
        RawPort first(m_local[0]);
        QVERIFY(waitForLocal("a program opened it", 1));
        termios tio{};
        QCOMPARE(tcgetattr(first.fd(), &tio), 0);
        tio.c_lflag |= tcflag_t(flags);
        QCOMPARE(tcsetattr(first.fd(), TCSANOW, &tio), 0);
    }
    QVERIFY(waitForLocal("the program closed it", 1));
    RawPort second(m_local[0], RawPort::Settings::AsFound);
    QVERIFY(waitForLocal("a program opened it", 2));
    termios found{};
    QCOMPARE(tcgetattr(second.fd(), &found), 0);
    QCOMPARE(found.c_lflag & tcflag_t(ECHO | ICANON), tcflag_t(0));

    QVERIFY(second.write("AI1;"));
    const QList<qint64> reports = reportedFrequencies(second.read(600));
    QVERIFY2(reports.size() >= 10, qPrintable(QString::number(reports.size())));
    QVERIFY(!reports.contains(-1));
    for (const QByteArray& command : m_radio->commands())
        QVERIFY2(!(command.size() == 14 && command.startsWith("FA")), command.constData());
}

void ServiceRadioLanguageTest::nextProgramFindsNothingStale_data()
{
    QTest::addColumn<bool>("leftUnread");
    QTest::newRow("nobody had the port open") << false;
    QTest::newRow("the last program left reports unread") << true;
}

void ServiceRadioLanguageTest::nextProgramFindsNothingStale()
{
    QFETCH(bool, leftUnread);
    m_radio->setChatty(true, 20);
    m_radio->setAutoInfo(0);
    QVERIFY(startService());
    QVERIFY(connectClients());
    QVERIFY(listen(m_clients[0]));
    if (leftUnread) {
        RawPort first(m_local[0]);
        QVERIFY(waitForLocal("a program opened it", 1));
        QVERIFY(first.write("AI1;"));
        QVERIFY(!first.read(1000, 14).isEmpty());
        QTest::qWait(300);
        QVERIFY(first.isOpen());
    }
    // Reports go on while nobody has the port open.
    waitUntil([&] { return m_clients[0].pull(), false; }, 300);
    RawPort next(m_local[0]);
    QVERIFY(waitForLocal("a program opened it", leftUnread ? 2 : 1));
    QCOMPARE(next.read(300), QByteArray());
    QCOMPARE(next.exchange("ID;", 6), QByteArray("ID017;"));
    QVERIFY(reportedFrequencies(m_clients[0].take()).size() >= 10);
}

// A program that opens the port, asks for reports and reads nothing while they flood.
void ServiceRadioLanguageTest::unreadPortIsLoggedOncePerProgram()
{
    QVERIFY(startService());
    RawPort program(m_local[0]);
    QVERIFY(waitForLocal("a program opened it", 1));
    QVERIFY(program.write("AI1;"));
    QVERIFY(waitUntil([&] { return m_radio->commands().contains("AI1;"); }));
    const QByteArray flood = QByteArray("FA00014060000;").repeated(200);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        m_radio->send(flood);
        QTest::qWait(20);
    }
    const qsizetype lines = m_service->errorText().count(QStringLiteral("no program reads it"));
    QVERIFY2(lines >= 1 && lines <= 3, qPrintable(QString::number(lines)));
}

// hamlib's own commands through a local port and straight on a second radio's device: the same
// answers, in about the same time.
void ServiceRadioLanguageTest::hamlibAnswersAsOnTheBarePort()
{
    if (rigctlPath().isEmpty()) QSKIP("rigctl is not installed (Debian: libhamlib-utils)");
    QVERIFY(startService());
    sim::SimRadio bare;
    bare.setCommandHandler(k3Extras());
    // s/S read and set split, l/L the AF gain, G UP the VFO one step up.
    const QStringList commands =
        QString::fromLatin1("f F 14070000 f m M USB 2400 m t T 1 t T 0 t s S 1 VFOB s S 0 VFOA "
                            "s l AF L AF 0.5 l AF G UP")
            .split(QLatin1Char(' '));
    constexpr int kRuns = 5;
    QList<qint64> throughRelay, onBarePort;
    for (int run = 0; run < kRuns; ++run) {
        const RigctlRun local = runRigctl(m_local[run % 2], commands);
        const RigctlRun direct = runRigctl(bare.devicePath(), commands);
        QCOMPARE(local.exitCode, 0);
        QCOMPARE(direct.exitCode, 0);
        QCOMPARE(local.output, direct.output);
        // Every reading command answered: f, f, m (2 lines), m (2), t, t, t, s (2), s (2), s (2),
        // l, l.
        QCOMPARE(direct.output.count('\n'), 17);
        throughRelay << local.elapsedUs;
        onBarePort << direct.elapsedUs;
    }
    std::sort(throughRelay.begin(), throughRelay.end());
    std::sort(onBarePort.begin(), onBarePort.end());
    const qint64 relayMedian = throughRelay.at(kRuns / 2), bareMedian = onBarePort.at(kRuns / 2);
    qInfo("rigctl run in microseconds, median through the relay %lld, on the bare port %lld "
          "(%.2fx)",
          static_cast<long long>(relayMedian), static_cast<long long>(bareMedian),
          double(relayMedian) / double(bareMedian));
    QVERIFY(relayMedian * 10 <= bareMedian * 12);
}

QTEST_GUILESS_MAIN(ServiceRadioLanguageTest)
#include "tst_service_radio_language.moc"
