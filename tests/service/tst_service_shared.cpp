// Shared mode end to end: the built quarrow-serverd in front of a simulated radio, with real TCP
// clients on loopback and a program on a local port, all using the radio at once.
#include "Programs.h"
#include "RawPort.h"
#include "Recorders.h"
#include "sim/SimRadio.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace
{

// Splits a reply stream on ';' and drops the last piece. That piece is empty when the stream ends
// on ';' and is an unfinished reply otherwise: "FA1;MD2;" gives FA1 and MD2, "FA1;MD" gives only
// FA1, and an empty stream gives an empty list.
QList<QByteArray> replies(const QByteArray& stream)
{
    QList<QByteArray> list = stream.split(';');
    list.removeLast();
    return list;
}

// Opens a loopback connection to the service. A null pointer means there was no connection within
// 3 s, so each caller checks the result before using it.
std::unique_ptr<QTcpSocket> connectClient(quint16 port)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, port);
    if (!client->waitForConnected(3000)) return nullptr;
    return client;
}

} // namespace

// Each test runs its own service process in front of a fresh simulated radio. init builds that
// state, and cleanup stops the service before it removes the temporary directory and the radio.
class ServiceSharedTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void eachClientGetsItsOwnRepliesAndEveryReport();
    void clientOverTheLimitIsTurnedAway();
    void floodOfSettingsDoesNotDelayAnotherClient();
    void localPortServesTheNextProgram();
    void plantedFileIsNotReplaced();
    void defaultModeServesOneClient();
    void rigctlReadsTheFrequencyWhileAClientPolls();

private:
    // Starts the service on the simulator's device and loopback port m_port, with `clients` TCP
    // slots and any `extra` arguments. It then waits only for the "K3 Connected" line, not for any
    // client or local port.
    bool startService(int clients, const QStringList& extra = {});

    std::unique_ptr<sim::SimRadio> m_radio;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Program> m_service;
    // The path inside the temporary directory where the service is asked to make its local port.
    // It is gone after cleanup, which resets the directory after the service.
    QString m_link;
    quint16 m_port = 0;
};

void ServiceSharedTest::init()
{
    m_radio = std::make_unique<sim::SimRadio>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_link = m_dir->filePath(QStringLiteral("k3"));
    m_port = freeTcpPort();
    m_service = std::make_unique<Program>();
}

void ServiceSharedTest::cleanup()
{
    m_service.reset();
    m_dir.reset();
    m_radio.reset();
}

bool ServiceSharedTest::startService(int clients, const QStringList& extra)
{
    m_service->start(QStringList{QStringLiteral("--port"), m_radio->devicePath(),
                                 QStringLiteral("--tcp-port"), QString::number(m_port),
                                 QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--clients"), QString::number(clients)} +
                     extra);
    return m_service->waitForError(QStringLiteral("K3 Connected"));
}

void ServiceSharedTest::eachClientGetsItsOwnRepliesAndEveryReport()
{
    QVERIFY(startService(3, {QStringLiteral("--local-port"), m_link}));
    QVERIFY(m_service->errorText().contains(QStringLiteral("Local port ") + m_link));
    auto first = connectClient(m_port);
    auto second = connectClient(m_port);
    QVERIFY(first && second);
    RawPort local(m_link);
    QVERIFY(local.isOpen());
    QVERIFY(m_service->waitForError(QStringLiteral(" connected ("), 10000, 2));

    // Three askers put different questions 500 times at once, so a reply that reaches the wrong
    // asker shows up as a wrong prefix or a wrong count. The lower-case md; must still come back
    // as MD replies.
    constexpr int kQueries = 500;
    first->write(QByteArray("FA;").repeated(kQueries));
    second->write(QByteArray("md;").repeated(kQueries));
    local.writeAll(QByteArray("IF;").repeated(kQueries));
    QByteArray fromFirst, fromSecond, fromLocal;
    const auto collect = [&] {
        fromFirst += first->readAll();
        fromSecond += second->readAll();
        fromLocal += local.readAvailable();
        // Done once every stream holds at least kQueries complete replies.
        return fromFirst.count(';') >= kQueries && fromSecond.count(';') >= kQueries &&
               fromLocal.count(';') >= kQueries;
    };
    QVERIFY2(waitUntil(collect, 30000), qPrintable(QStringLiteral("%1 %2 %3")
                                                       .arg(fromFirst.count(';'))
                                                       .arg(fromSecond.count(';'))
                                                       .arg(fromLocal.count(';'))));
    // The extra wait and collect pick up any reply beyond the 500th, which the exact size checks
    // below would then reject.
    QTest::qWait(100);
    collect();
    const QList<QByteArray> a = replies(fromFirst), b = replies(fromSecond), c = replies(fromLocal);
    QCOMPARE(a.size(), kQueries);
    QCOMPARE(b.size(), kQueries);
    QCOMPARE(c.size(), kQueries);
    QVERIFY(
        std::all_of(a.begin(), a.end(), [](const QByteArray& r) { return r.startsWith("FA"); }));
    QVERIFY(
        std::all_of(b.begin(), b.end(), [](const QByteArray& r) { return r.startsWith("MD"); }));
    QVERIFY(
        std::all_of(c.begin(), c.end(), [](const QByteArray& r) { return r.startsWith("IF"); }));
    // An IF reply is 38 bytes with its ';', so the local program got whole IF replies.
    QCOMPARE(c.first().size() + 1, 38);

    // Each asks for reports and reads its level back: the router answers, not the radio.
    first->write("AI1;AI;");
    second->write("ai1;ai;");
    // The local program asks for level 2 and must read 2 back, not the 1 the TCP clients set, so
    // the level is kept for each client.
    local.writeAll("AI2;AI;");
    QByteArray l1, l2, l3;
    QVERIFY(waitUntil([&] {
        l1 += first->readAll();
        l2 += second->readAll();
        l3 += local.readAvailable();
        return l1 == "AI1;" && l2 == "AI1;" && l3 == "AI2;";
    }));

    // A report the radio sends by itself reaches everyone that asked for reports, once.
    m_radio->send("FA00007030000;");
    const QByteArray report("FA00007030000;");
    QByteArray r1, r2, r3;
    QVERIFY(waitUntil([&] {
        r1 += first->readAll();
        r2 += second->readAll();
        r3 += local.readAvailable();
        return r1.size() >= report.size() && r2.size() >= report.size() &&
               r3.size() >= report.size();
    }));
    // The short wait after each asker has one report lets a second copy arrive, which the exact
    // comparisons would reject.
    QTest::qWait(50);
    r1 += first->readAll();
    r2 += second->readAll();
    r3 += local.readAvailable();
    QCOMPARE(r1, report);
    QCOMPARE(r2, report);
    QCOMPARE(r3, report);

    first.reset();
    QVERIFY(m_service->waitForError(QStringLiteral(" disconnected (")));
    // The service must exit with code 0 after a client has left.
    QCOMPARE(m_service->stop(), 0);
    // The link goes with the service.
    QVERIFY(!QFileInfo(m_link).isSymLink());
}

void ServiceSharedTest::clientOverTheLimitIsTurnedAway()
{
    QVERIFY(startService(3, {QStringLiteral("--local-port"), m_link}));
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectClient(m_port));
        QVERIFY(clients.back());
    }
    QVERIFY(m_service->waitForError(QStringLiteral(" connected ("), 10000, 3));
    // The fourth client gets a TCP connection but is then closed without a byte. Its id; must not
    // reach the radio.
    auto fourth = connectClient(m_port);
    QVERIFY(fourth);
    fourth->write("id;");
    QVERIFY(waitUntil([&] { return fourth->state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(fourth->readAll(), QByteArray());
    QVERIFY(m_service->waitForError(QStringLiteral("3 of 3 clients are connected")));
    // The others are served as before, and the radio never saw the fourth's command.
    QByteArray reply;
    clients[1]->write("id;");
    QVERIFY(waitUntil([&] {
        reply += clients[1]->readAll();
        return reply.size() >= 6;
    }));
    QCOMPARE(reply, QByteArray("ID017;"));
    QCOMPARE(m_radio->received().count("id;"), 2); // the service's own check and clients[1]'s
}

void ServiceSharedTest::floodOfSettingsDoesNotDelayAnotherClient()
{
    QVERIFY(startService(2));
    auto flooder = connectClient(m_port);
    auto poller = connectClient(m_port);
    QVERIFY(flooder && poller);
    QVERIFY(m_service->waitForError(QStringLiteral(" connected ("), 10000, 2));

    // Sends MD; 50 times in a row, each waiting for its ';', and returns the round trips in
    // microseconds, sorted: index 25 is the median and last() the slowest. An empty list means one
    // poll waited more than 5 s.
    const auto pollTimes = [&](int count) {
        QList<qint64> times;
        for (int i = 0; i < count; ++i) {
            QElapsedTimer clock;
            clock.start();
            QByteArray reply;
            poller->write("MD;");
            if (!waitUntil(
                    [&] {
                        reply += poller->readAll();
                        return reply.endsWith(';');
                    },
                    5000))
                return QList<qint64>{};
            times << clock.nsecsElapsed() / 1000;
        }
        std::sort(times.begin(), times.end());
        return times;
    };
    const QList<qint64> quiet = pollTimes(50);
    QVERIFY(!quiet.isEmpty());

    // Far more settings than the radio takes in the time of the polls.
    const QByteArray setting("FA00014070000;");
    flooder->write(setting.repeated(20000));
    // The polls start only once the radio has taken 100 settings, so they run while the flood is
    // under way.
    QVERIFY(waitUntil([&] { return m_radio->commands().count(setting) >= 100; }));
    const QList<qint64> flooded = pollTimes(50);
    QVERIFY(!flooded.isEmpty());
    const qsizetype settingsDone = m_radio->commands().count(setting);
    qInfo("round trip in microseconds, quiet: median %lld max %lld; flooded: median %lld max "
          "%lld; %lld settings written meanwhile",
          quiet.at(25), quiet.last(), flooded.at(25), flooded.last(),
          static_cast<long long>(settingsDone));
    QVERIFY(settingsDone < 20000); // the flood was still going
    // A query waits for at most what the radio's line still has to send (64 bytes, 17 ms at
    // 38400 baud) and one setting: the flood's 280 kB would take more than a minute.
    QVERIFY2(flooded.at(25) < quiet.at(25) + 30000, "median round trip");
    QVERIFY2(flooded.last() < quiet.last() + 60000, "slowest round trip");
}

void ServiceSharedTest::localPortServesTheNextProgram()
{
    QVERIFY(startService(1, {QStringLiteral("--local-port"), m_link}));
    // Each round opens the port anew, asks k3; and expects K30;. The RawPort goes out of scope
    // before the next round opens the port again.
    for (int round = 0; round < 3; ++round) {
        RawPort local(m_link);
        QVERIFY(local.isOpen());
        local.writeAll("k3;");
        QByteArray reply;
        QVERIFY(waitUntil([&] {
            reply += local.readAvailable();
            return reply.endsWith(';');
        }));
        QCOMPARE(reply, QByteArray("K30;"));
    }
    // Nobody has it open now: the service idles rather than spinning on the hang-up.
    QTest::qWait(300);
    // Reads utime and stime, in clock ticks, from /proc. Splitting at the last ')' skips the
    // command name, which may hold spaces. The text after it starts with a space, so index 12 is
    // utime and 13 is stime. Returns -1 when the file cannot be opened.
    const auto cpuTicks = [&] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_service->process().processId()));
        if (!stat.open(QIODevice::ReadOnly)) return -1LL;
        const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
        return fields.value(12).toLongLong() + fields.value(13).toLongLong();
    };
    const long long before = cpuTicks();
    QTest::qWait(1000);
    // The service may use under 20 ticks of CPU during the 1 s wait.
    QVERIFY2(cpuTicks() - before < 20, "busy while no program has the local port open");
}

void ServiceSharedTest::plantedFileIsNotReplaced()
{
    // A regular file already sits at the link path before the service starts.
    QFile planted(m_link);
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write("mine");
    planted.close();
    m_service->start({QStringLiteral("--port"), m_radio->devicePath(), QStringLiteral("--tcp-port"),
                      QString::number(m_port), QStringLiteral("--local-port"), m_link});
    // The service must exit by itself with a non-zero code, leaving the file neither replaced by a
    // link nor rewritten.
    QVERIFY(waitUntil([&] { return m_service->process().state() == QProcess::NotRunning; }));
    QVERIFY(m_service->process().exitCode() != 0);
    QVERIFY(!QFileInfo(m_link).isSymLink());
    QVERIFY(planted.open(QIODevice::ReadOnly));
    QCOMPARE(planted.readAll(), QByteArray("mine"));
}

void ServiceSharedTest::defaultModeServesOneClient()
{
    QVERIFY(startService(1));
    // With one client and no local port, the startup text makes no mention of shared mode.
    QVERIFY(!m_service->errorText().contains(QStringLiteral("shared")));
    auto client = connectClient(m_port);
    QVERIFY(client);
    QByteArray reply;
    client->write("id;");
    QVERIFY(waitUntil([&] {
        reply += client->readAll();
        return reply.size() >= 6;
    }));
    QCOMPARE(reply, QByteArray("ID017;"));
}

void ServiceSharedTest::rigctlReadsTheFrequencyWhileAClientPolls()
{
    const QString rigctl = QStandardPaths::findExecutable(QStringLiteral("rigctl"));
    if (rigctl.isEmpty()) QSKIP("rigctl is not installed (Debian: libhamlib-utils)");
    // What hamlib asks a K3 on opening beyond what the simulated radio knows.
    m_radio->setCommandHandler([](const QByteArray& command, sim::SimRadio& radio) {
        const QByteArray word = command.toUpper();
        if (word == "OM;") {
            radio.reply("OM AP----L-----;");
            return true;
        }
        if (word == "BW;") {
            radio.reply("BW0270;");
            return true;
        }
        // Firmware revisions: "RVM;" and the like.
        if (word.size() == 4 && word.startsWith("RV")) {
            radio.reply(word.left(3) + "05.67;");
            return true;
        }
        return false;
    });
    QVERIFY(startService(1, {QStringLiteral("--local-port"), m_link}));
    auto poller = connectClient(m_port);
    QVERIFY(poller);
    QProcess hamlib;
    // rigctl opens model 2029 at 38400 baud on the local port's link and runs only f, which prints
    // the frequency.
    hamlib.start(rigctl,
                 {QStringLiteral("-m"), QStringLiteral("2029"), QStringLiteral("-r"), m_link,
                  QStringLiteral("-s"), QStringLiteral("38400"), QStringLiteral("f")});
    QVERIFY(hamlib.waitForStarted());
    int polls = 0;
    QByteArray fromPoller;
    // Only one MD; is outstanding at a time: a new one goes out only when the replies heard equal
    // the polls sent. This goes on until rigctl exits or 30 s pass.
    QVERIFY(waitUntil(
        [&] {
            fromPoller += poller->readAll();
            if (fromPoller.count(';') == polls) {
                poller->write("MD;");
                ++polls;
            }
            return hamlib.state() == QProcess::NotRunning;
        },
        30000));
    const QByteArray output = hamlib.readAllStandardOutput();
    QVERIFY2(hamlib.exitCode() == 0, hamlib.readAllStandardError().constData());
    // This matches the FA00014060000; replies the simulated radio gives in these tests.
    QCOMPARE(output.trimmed(), QByteArray("14060000"));
    // The poller was served all along, and got nothing of hamlib's.
    QVERIFY(polls > 10);
    for (const QByteArray& reply : replies(fromPoller))
        QVERIFY2(reply.startsWith("MD"), reply.constData());
}

QTEST_GUILESS_MAIN(ServiceSharedTest)
#include "tst_service_shared.moc"
