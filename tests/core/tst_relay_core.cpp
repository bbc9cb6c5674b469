// The relay as the core runs it, with no window and no widget library: the radio link verifies
// the simulated radio on a pseudo-terminal, the server serves a real TCP client on loopback.
#include "Recorders.h"
#include "core/radio/RadioLink.h"
#include "core/relay/ClientServer.h"
#include "platform/MSComm.h"
#include "platform/Winsock.h"
#include "sim/SimRadio.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <memory>

class RelayCoreTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void runsWithoutAGraphicalApplication();
    void commandAndReplyCrossTheRelay();
    void everyByteValueCrossesBothWays();
    void radioOutputWaitsUntilTheReceiveEventIsArmed();
    void startingAgainKeepsTheClient();

private:
    std::unique_ptr<QTcpSocket> connectClient();
    QByteArray readFromClient(QTcpSocket& client, int bytes);

    std::unique_ptr<sim::SimRadio> m_radio;
    std::unique_ptr<MessageRecorder> m_messages;
    std::unique_ptr<PauseRecorder> m_pauses;
    std::unique_ptr<core::RadioLink> m_link;
    std::unique_ptr<core::ClientServer> m_server;
    quint16 m_port = 0;
};

void RelayCoreTest::init()
{
    m_radio = std::make_unique<sim::SimRadio>();
    m_messages = std::make_unique<MessageRecorder>();
    m_pauses = std::make_unique<PauseRecorder>();
    qputenv("QUARROW_COM1", m_radio->devicePath().toLocal8Bit());
    m_link = std::make_unique<core::RadioLink>();
    m_server = std::make_unique<core::ClientServer>(*m_link);
    // Wired as the service wires them.
    connect(m_link.get(), &core::RadioLink::dataReceived, m_server.get(),
            &core::ClientServer::HandleInput);
    QCOMPARE(m_link->open(1, [] { return QStringLiteral("38400,N,8,1"); }),
             core::RadioLink::Outcome::Verified);
    m_radio->clearReceived();
    m_messages->messages.clear();
    m_port = freeTcpPort();
    QVERIFY(m_server->start(QString::number(m_port)));
}

void RelayCoreTest::cleanup()
{
    m_server.reset();
    m_link.reset();
    m_pauses.reset();
    m_messages.reset();
    m_radio.reset();
    qunsetenv("QUARROW_COM1");
}

std::unique_ptr<QTcpSocket> RelayCoreTest::connectClient()
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, m_port);
    waitUntil([&] {
        return client->state() == QAbstractSocket::ConnectedState &&
               m_server->socket()->State() == platform::sckConnected;
    });
    return client;
}

QByteArray RelayCoreTest::readFromClient(QTcpSocket& client, int bytes)
{
    QByteArray data;
    waitUntil([&] {
        data += client.readAll();
        return data.size() >= bytes;
    });
    return data;
}

void RelayCoreTest::runsWithoutAGraphicalApplication()
{
    QVERIFY(QCoreApplication::instance());
    QVERIFY(!QCoreApplication::instance()->inherits("QGuiApplication"));
}

void RelayCoreTest::commandAndReplyCrossTheRelay()
{
    m_server->armRadioReceive();
    auto client = connectClient();
    QCOMPARE(m_server->socket()->State(), short(platform::sckConnected));
    QList<QByteArray> fromClient, fromRadio;
    connect(m_server.get(), &core::ClientServer::clientData, this,
            [&](const QByteArray& data) { fromClient << data; });
    connect(m_server.get(), &core::ClientServer::radioData, this,
            [&](const QByteArray& data) { fromRadio << data; });
    client->write("id;");
    QCOMPARE(readFromClient(*client, 6), QByteArray("ID017;"));
    QCOMPARE(m_radio->received(), QByteArray("id;"));
    QCOMPARE(fromClient.join(), QByteArray("id;"));
    QCOMPARE(fromRadio.join(), QByteArray("ID017;"));
    QVERIFY(m_messages->messages.isEmpty());
}

void RelayCoreTest::everyByteValueCrossesBothWays()
{
    m_server->armRadioReceive();
    auto client = connectClient();
    m_radio->setEcho(true);
    const QByteArray all = everyByteValue();
    client->write(all);
    QCOMPARE(readFromClient(*client, all.size()), all);
    QCOMPARE(m_radio->received(), all);
}

void RelayCoreTest::radioOutputWaitsUntilTheReceiveEventIsArmed()
{
    // Listening alone hands nothing on: the report stays in the port, and once the receive event
    // is armed, what the radio sends next reaches the client.
    auto client = connectClient();
    m_radio->send("FA00014060000;");
    QTest::qWait(200);
    QCOMPARE(client->bytesAvailable(), 0);
    QCOMPARE(m_link->port()->Input(), QByteArray("FA00014060000;"));
    m_server->armRadioReceive();
    m_radio->send("MD3;");
    QCOMPARE(readFromClient(*client, 4), QByteArray("MD3;"));
}

void RelayCoreTest::startingAgainKeepsTheClient()
{
    m_server->armRadioReceive();
    auto client = connectClient();
    // A second start changes nothing: the port is read only the first time.
    QVERIFY(m_server->start(QStringLiteral("not a port")));
    QCOMPARE(m_server->socket()->State(), short(platform::sckConnected));
    client->write("k3;");
    QCOMPARE(readFromClient(*client, 4), QByteArray("K30;"));
    QVERIFY(m_messages->messages.isEmpty());
}

QTEST_GUILESS_MAIN(RelayCoreTest)
#include "tst_relay_core.moc"
