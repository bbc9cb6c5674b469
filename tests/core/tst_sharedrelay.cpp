// The station sharing the radio in-process, in front of the simulated radio: what the operator
// is told, the tools' turn at the radio, and a client that reads nothing.
#include "Recorders.h"
#include "core/radio/RadioLink.h"
#include "core/relay/ClientEnd.h"
#include "core/station/Station.h"
#include "platform/MSComm.h"
#include "sim/SimRadio.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <memory>

class SharedRelayTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void oneLineForEachClientThatComesOrGoes();
    void toolsAreClientsOfTheRelay();
    void clientThatReadsNothingIsDroppedAndTheOthersStay();
    void answeredQueriesAreNotHeldByTheBaudRate();

private:
    std::unique_ptr<QTcpSocket> connectClient(int count);

    std::unique_ptr<sim::SimRadio> m_radio;
    std::unique_ptr<MessageRecorder> m_messages;
    std::unique_ptr<core::Station> m_relay;
    core::RadioLink* m_link = nullptr;
    quint16 m_port = 0;
    QStringList m_lines;
};

void SharedRelayTest::init()
{
    m_radio = std::make_unique<sim::SimRadio>();
    m_messages = std::make_unique<MessageRecorder>();
    m_relay = std::make_unique<core::Station>();
    m_link = &m_relay->radio();
    m_link->setDevicePath(m_radio->devicePath());
    connect(m_relay.get(), &core::Station::clientEvent, this,
            [this](const core::ClientEvent& event) { m_lines << event.line(); });
    connect(m_relay.get(), &core::Station::operatorLine, this,
            [this](const QString& line) { m_lines << line; });
    QCOMPARE(m_relay->openRadio(1, [] { return QStringLiteral("38400,N,8,1"); }),
             core::RadioLink::Outcome::Verified);
    core::StationSettings settings;
    settings.listenAddress = QHostAddress::LocalHost;
    settings.tcpPort = freeTcpPort();
    settings.clients = 2;
    m_relay->setSettings(settings);
    QVERIFY(m_relay->startServer());
    QVERIFY(m_relay->isShared());
    m_port = quint16(settings.tcpPort);
    m_radio->clearReceived();
    m_messages->messages.clear();
}

void SharedRelayTest::cleanup()
{
    m_relay.reset();
    m_messages.reset();
    m_radio.reset();
    m_lines.clear();
}

std::unique_ptr<QTcpSocket> SharedRelayTest::connectClient(int count)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, m_port);
    if (!waitUntil([&] { return m_relay->clientCount() == count; })) return nullptr;
    return client;
}

void SharedRelayTest::oneLineForEachClientThatComesOrGoes()
{
    auto first = connectClient(1);
    auto second = connectClient(2);
    QVERIFY(first && second);
    QCOMPARE(m_relay->clientNames().size(), 2);
    QVERIFY(m_relay->clientNames().first().startsWith(QStringLiteral("127.0.0.1:")));
    // Turned away: once, however often they knock, until a place frees up.
    for (int i = 0; i < 3; ++i) {
        QTcpSocket extra;
        extra.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(waitUntil([&] { return extra.state() == QAbstractSocket::UnconnectedState; }));
    }
    first->disconnectFromHost();
    QVERIFY(waitUntil([&] { return m_relay->clientCount() == 1; }));
    QCOMPARE(m_lines.filter(QStringLiteral(" connected (")).size(), 2);
    QCOMPARE(m_lines.filter(QStringLiteral("2 of 2 clients are connected")).size(), 1);
    QCOMPARE(m_lines.filter(QStringLiteral(" disconnected (1 of 2 clients)")).size(), 1);
    QCOMPARE(m_relay->clientNames().size(), 1);
    QVERIFY(m_messages->messages.isEmpty());
}

void SharedRelayTest::toolsAreClientsOfTheRelay()
{
    auto client = connectClient(1);
    QVERIFY(client);
    // The client's command reaches the system before the tool asks, and waits there.
    client->write("fa;");
    client->flush();
    // The tool's command goes first; during its pause the client is served, and each gets its
    // own reply.
    QCOMPARE(m_link->exchange().ask("k3;", 50), QByteArray("K30;"));
    QCOMPARE(m_radio->received(), QByteArray("k3;fa;"));
    QByteArray reply;
    QVERIFY(waitUntil([&] {
        reply += client->readAll();
        return reply.endsWith(';');
    }));
    QVERIFY(reply.startsWith("FA"));
    QCOMPARE(m_radio->received(), QByteArray("k3;fa;"));
}

void SharedRelayTest::clientThatReadsNothingIsDroppedAndTheOthersStay()
{
    auto reader = connectClient(1);
    auto stuck = std::make_unique<QTcpSocket>();
    stuck->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stuck->setReadBufferSize(1);
    stuck->connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(waitUntil([&] { return m_relay->clientCount() == 2; }));
    // Both want reports: the radio is put at the higher level once each has asked.
    reader->write("AI1;");
    QVERIFY(waitUntil([&] { return m_radio->received() == "AI1;"; }));
    stuck->write("AI2;");
    QVERIFY(waitUntil([&] { return m_radio->received() == "AI1;AI2;"; }));
    // Reports far beyond what the system buffers for a connection.
    const QByteArray report = QByteArray("FA00014060000;").repeated(4096);
    qint64 sent = 0, got = 0;
    QVERIFY2(waitUntil(
                 [&] {
                     if (m_relay->clientCount() == 2 && sent < 64 * 1024 * 1024) {
                         m_radio->send(report);
                         sent += report.size();
                     }
                     got += reader->readAll().size();
                     return m_relay->clientCount() == 1 && got == sent;
                 },
                 20000),
             qPrintable(QStringLiteral("%1 %2 %3 %4")
                            .arg(sent)
                            .arg(got)
                            .arg(m_relay->clientCount())
                            .arg(m_lines.join(QLatin1Char('|')))));
    QCOMPARE(m_lines.filter(QStringLiteral("dropped: ")).size(), 1);
    QCOMPARE(m_relay->clientCount(), 1);
    // The reader still has its own replies.
    reader->write("md;");
    QByteArray reply;
    QVERIFY(waitUntil([&] {
        reply += reader->readAll();
        return reply.endsWith(';');
    }));
    QVERIFY(reply.startsWith("MD"));
}

// At 300 baud a query's 3 bytes take 100 ms on the line, so the count of what the line may still
// hold would soon keep queries back; but each reply shows that its query has left the line.
void SharedRelayTest::answeredQueriesAreNotHeldByTheBaudRate()
{
    m_link->port()->setSettings(QStringLiteral("300,N,8,1"));
    auto client = connectClient(1);
    QVERIFY(client);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 60; ++i) {
        client->write("fa;");
        QByteArray reply;
        QVERIFY(waitUntil([&] {
            reply += client->readAll();
            return reply.endsWith(';');
        }));
        QVERIFY(reply.startsWith("FA"));
    }
    // Held by the baud rate, the 40 after the first 20 would take 4 s.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_GUILESS_MAIN(SharedRelayTest)
#include "tst_sharedrelay.moc"
