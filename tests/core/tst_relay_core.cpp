// The relay as the core runs it, with no window and no widget library: the radio link verifies
// the simulated radio on a pseudo-terminal, the server serves a real TCP client on loopback.
#include "Recorders.h"
#include "core/radio/RadioLink.h"
#include "core/station/Station.h"
#include "platform/MSComm.h"
#include "platform/Winsock.h"
#include "sim/SimRadio.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <memory>

// Runs the station under QTEST_GUILESS_MAIN against a simulated radio and a loopback TCP client.
// Each test starts from a fresh station made in init.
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
    std::unique_ptr<core::Station> m_station;
    // Points into m_station; set in init and valid only while the station lives.
    core::RadioLink* m_link = nullptr;
    // The listening port chosen by the system, read back in init.
    quint16 m_port = 0;
};

void RelayCoreTest::init()
{
    m_radio = std::make_unique<sim::SimRadio>();
    m_messages = std::make_unique<MessageRecorder>();
    m_pauses = std::make_unique<PauseRecorder>();
    // Points port number 1 at the simulated radio's device, which openRadio(1, ...) below opens.
    qputenv("QUARROW_COM1", m_radio->devicePath().toLocal8Bit());
    m_station = std::make_unique<core::Station>();
    m_link = &m_station->radio();
    // The lambda supplies the line settings, and the radio must be verified before any test runs.
    QCOMPARE(m_station->openRadio(1, [] { return QStringLiteral("38400,N,8,1"); }),
             core::RadioLink::Outcome::Verified);
    // Clears what the verification sent, so each test sees only its own traffic.
    m_radio->clearReceived();
    m_messages->messages.clear();
    // Restart Server listens without arming the radio's receive event; the system picks the port.
    m_station->restartServer();
    QVERIFY(m_station->serverStarted());
    // Reads back the port the system picked; zero would mean no listening socket.
    m_port = quint16(m_station->socket()->LocalPort());
    QVERIFY(m_port != 0);
}

void RelayCoreTest::cleanup()
{
    // The station goes first, while the simulated radio whose device it has open still exists. The
    // variable is removed so the next init sets it again.
    m_station.reset();
    m_pauses.reset();
    m_messages.reset();
    m_radio.reset();
    qunsetenv("QUARROW_COM1");
}

std::unique_ptr<QTcpSocket> RelayCoreTest::connectClient()
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, m_port);
    // Waits until both ends agree, the client connected and the station's socket at sckConnected,
    // so a test can write at once.
    waitUntil([&] {
        return client->state() == QAbstractSocket::ConnectedState &&
               m_station->socket()->State() == platform::sckConnected;
    });
    return client;
}

QByteArray RelayCoreTest::readFromClient(QTcpSocket& client, int bytes)
{
    QByteArray data;
    // TCP may deliver in pieces, so reads are gathered until at least the wanted count has come;
    // more may be returned.
    waitUntil([&] {
        data += client.readAll();
        return data.size() >= bytes;
    });
    return data;
}

void RelayCoreTest::runsWithoutAGraphicalApplication()
{
    QVERIFY(QCoreApplication::instance());
    // QTEST_GUILESS_MAIN builds a QCoreApplication, and the relay must run on that alone.
    QVERIFY(!QCoreApplication::instance()->inherits("QGuiApplication"));
}

void RelayCoreTest::commandAndReplyCrossTheRelay()
{
    // startServer arms the radio's receive event, so radio output now flows to the client.
    QVERIFY(m_station->startServer());
    auto client = connectClient();
    QCOMPARE(m_station->socket()->State(), short(platform::sckConnected));
    QList<QByteArray> fromClient, fromRadio;
    // Data may come in several chunks, so each signal's pieces are collected and joined before
    // comparing.
    connect(m_station.get(), &core::Station::clientData, this,
            [&](const QByteArray& data) { fromClient << data; });
    connect(m_station.get(), &core::Station::radioData, this,
            [&](const QByteArray& data) { fromRadio << data; });
    client->write("id;");
    QCOMPARE(readFromClient(*client, 6), QByteArray("ID017;"));
    // The radio gets the client's bytes unchanged, lower case included.
    QCOMPARE(m_radio->received(), QByteArray("id;"));
    QCOMPARE(fromClient.join(), QByteArray("id;"));
    QCOMPARE(fromRadio.join(), QByteArray("ID017;"));
    // A plain exchange records no message.
    QVERIFY(m_messages->messages.isEmpty());
}

void RelayCoreTest::everyByteValueCrossesBothWays()
{
    QVERIFY(m_station->startServer());
    auto client = connectClient();
    // With echo on the radio returns each byte it gets, so one buffer tests both directions.
    m_radio->setEcho(true);
    const QByteArray all = everyByteValue();
    client->write(all);
    QCOMPARE(readFromClient(*client, all.size()), all);
    // Nothing is dropped or translated in either direction.
    QCOMPARE(m_radio->received(), all);
}

void RelayCoreTest::radioOutputWaitsUntilTheReceiveEventIsArmed()
{
    // Listening alone hands nothing on: the report stays in the port, and once the receive event
    // is armed, what the radio sends next reaches the client.
    auto client = connectClient();
    m_radio->send("FA00014060000;");
    // Gives the port time to take in the report before checking that the client got nothing.
    QTest::qWait(200);
    QCOMPARE(client->bytesAvailable(), 0);
    // The report waits unread in the port's input.
    QCOMPARE(m_link->port()->Input(), QByteArray("FA00014060000;"));
    QVERIFY(m_station->startServer());
    // The client must read exactly MD3;, so the report sent before arming never reaches it.
    m_radio->send("MD3;");
    QCOMPARE(readFromClient(*client, 4), QByteArray("MD3;"));
}

void RelayCoreTest::startingAgainKeepsTheClient()
{
    QVERIFY(m_station->startServer());
    auto client = connectClient();
    // A second start changes nothing: the port is read only the first time.
    core::StationSettings settings = m_station->settings();
    // Changing tcpPort between the two starts is the probe. The client stays connected and is
    // still served.
    settings.tcpPort = 1;
    m_station->setSettings(settings);
    QVERIFY(m_station->startServer());
    QCOMPARE(m_station->socket()->State(), short(platform::sckConnected));
    client->write("k3;");
    // k3; is answered with K30; over the same connection.
    QCOMPARE(readFromClient(*client, 4), QByteArray("K30;"));
    QVERIFY(m_messages->messages.isEmpty());
}

QTEST_GUILESS_MAIN(RelayCoreTest)
#include "tst_relay_core.moc"
