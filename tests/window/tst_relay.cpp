// The relay end to end with real parts: a TCP client on loopback, the main window, and the
// simulated radio on a pseudo-terminal.
#include "Station.h"
#include "platform/MSComm.h"
#include "platform/Winsock.h"
#include "sim/SimRadio.h"
#include "window/frmMain.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

// Drives the main window's TCP-to-serial relay end to end with a loopback client and the simulated
// radio. Each test begins from init's open port with the radio's received bytes and the recorded
// boxes cleared. It starts the server on a free port through startRelay, connects a client through
// connectClient, and checks the bytes that cross, the window's text boxes and the message boxes
// shown. The helpers poll with waitUntil so the window's event loop keeps running while data
// moves.
class RelayTest : public QObject, protected StationFixture
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void commandAndReplyCrossTheRelay();
    void splitReplyArrivesAsTwoChunks();
    void everyByteValueCrossesBothWays();
    void secondClientIsRefusedWhileFirstIsServed();
    void clientLeavesAndANewOneIsServed();
    void radioOutputWaitsUntilServerStarts();
    void chunksAreAppendedAtTheEndOfDataFromK3();
    void manualSendIsNeverForwardedToTheClient();
    void megabyteFromClientReachesRadioInOrder();
    void adapterPulledOutAndPutBack();

private:
    void startRelay();
    std::unique_ptr<QTcpSocket> connectClient();
    QByteArray readFromClient(QTcpSocket& client, int bytes, int timeoutMs = 3000);

    quint16 m_port = 0;
};

void RelayTest::init()
{
    makeStation();
    m_window->cmdOpenPort_Click();
    QVERIFY(m_window->MSComm1->PortOpen());
    // Cleared after opening the port so the checks see only the bytes and boxes the test itself
    // causes.
    m_radio->clearReceived();
    m_messages->messages.clear();
}

void RelayTest::cleanup()
{
    dropStation();
}

void RelayTest::startRelay()
{
    // The chosen port is kept in m_port for connectClient and for knock in the second-client test.
    m_port = freeTcpPort();
    m_window->txtPortNumber->setText(QString::number(m_port));
    m_window->cmdStartServer_Click();
    QVERIFY(m_window->bServerStarted);
    QCOMPARE(m_window->sock->State(), short(platform::sckListening));
}

std::unique_ptr<QTcpSocket> RelayTest::connectClient()
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, m_port);
    // Waits until both ends agree: the client is connected and the window's socket reports
    // sckConnected, so a write right after goes to a served client. A timeout here does not fail
    // the test; the callers' own checks do.
    waitUntil([&] {
        return client->state() == QAbstractSocket::ConnectedState &&
               m_window->sock->State() == platform::sckConnected;
    });
    return client;
}

QByteArray RelayTest::readFromClient(QTcpSocket& client, int bytes, int timeoutMs)
{
    QByteArray data;
    // Appends on every poll because a reply can arrive in several reads. On timeout it returns
    // whatever arrived, so the caller's QCOMPARE shows the shortfall.
    waitUntil(
        [&] {
            data += client.readAll();
            return data.size() >= bytes;
        },
        timeoutMs);
    return data;
}

void RelayTest::commandAndReplyCrossTheRelay()
{
    startRelay();
    auto client = connectClient();
    QCOMPARE(m_window->sock->State(), short(platform::sckConnected));
    client->write("id;");
    // 6 is the length of "ID017;", the radio's reply to "id;".
    QCOMPARE(readFromClient(*client, 6), QByteArray("ID017;"));
    QCOMPARE(m_radio->received(), QByteArray("id;"));
    QCOMPARE(m_window->txtFromClient->Text(), QStringLiteral("id;"));
    QCOMPARE(m_window->txtFromK3->Text(), QStringLiteral("ID017;"));
    QVERIFY(m_messages->messages.isEmpty());
}

void RelayTest::splitReplyArrivesAsTwoChunks()
{
    startRelay();
    auto client = connectClient();
    m_radio->setSplitReplies(true, 150);
    QList<QByteArray> chunks;
    // Each readyRead is stored as its own chunk, so the count of two shows the split reply reached
    // the client in two pieces.
    connect(client.get(), &QTcpSocket::readyRead, this, [&] { chunks.append(client->readAll()); });
    client->write("id;");
    QVERIFY(waitUntil([&] { return chunks.join().size() >= 6; }));
    QCOMPARE(chunks.size(), 2);
    QCOMPARE(chunks.join(), QByteArray("ID017;"));
    QCOMPARE(m_window->txtFromK3->Text(), QStringLiteral("ID017;"));
}

void RelayTest::everyByteValueCrossesBothWays()
{
    startRelay();
    auto client = connectClient();
    // A silent radio does not answer, so received() holds exactly the bytes the client wrote.
    m_radio->setSilent(true);
    const QByteArray bytes = everyByteValue();
    client->write(bytes);
    QVERIFY(waitUntil([&] { return m_radio->received().size() >= bytes.size(); }));
    QCOMPARE(m_radio->received(), bytes);
    QCOMPARE(m_window->txtFromClient->Text().toLatin1(), bytes);

    m_radio->send(bytes);
    QCOMPARE(readFromClient(*client, bytes.size()), bytes);
    QCOMPARE(m_window->txtFromK3->Text().toLatin1(), bytes);
}

void RelayTest::secondClientIsRefusedWhileFirstIsServed()
{
    startRelay();
    auto first = connectClient();
    const Knock second = knock(m_port, QHostAddress::LocalHost, "id;");
    // The second connection is ended without any reply while the first keeps being served; 14 is
    // the length of "FA00014060000;".
    QVERIFY(second.ended);
    QCOMPARE(second.received, QByteArray());
    first->write("fa;");
    QCOMPARE(readFromClient(*first, 14), QByteArray("FA00014060000;"));
    QVERIFY(m_messages->messages.isEmpty());
}

void RelayTest::clientLeavesAndANewOneIsServed()
{
    startRelay();
    const QString listening = m_window->txtServerStatus->Text();
    QVERIFY(listening.startsWith(QStringLiteral("Listening on ")));
    auto first = connectClient();
    QVERIFY(m_window->txtServerStatus->Text().startsWith(
        QStringLiteral("Connected with iPhone client at IP Address:127.0.0.1on Port: ")));
    first->disconnectFromHost();
    QVERIFY(waitUntil([&] { return !m_messages->messages.isEmpty(); }));
    QCOMPARE(m_messages->messages[0].text,
             QStringLiteral("iPhone Client has closed TCP connection."));
    QCOMPARE(m_messages->messages[0].title, QStringLiteral("Disconnected"));
    QCOMPARE(m_messages->messages[0].style, 0);
    QCOMPARE(m_window->txtServerStatus->Text(), listening);

    auto next = connectClient();
    next->write("id;");
    QCOMPARE(readFromClient(*next, 6), QByteArray("ID017;"));
}

void RelayTest::radioOutputWaitsUntilServerStarts()
{
    m_radio->send("FA00014060000;");
    // With no server started, radio output stays in the port's Input buffer and never appears in
    // txtFromK3.
    QTest::qWait(200);
    QCOMPARE(m_window->txtFromK3->Text(), QString());
    QCOMPARE(m_window->MSComm1->Input(), QByteArray("FA00014060000;"));

    startRelay();
    m_radio->send("MD3;");
    QVERIFY(waitUntil([&] { return m_window->txtFromK3->Text() == QLatin1String("MD3;"); }));
}

void RelayTest::chunksAreAppendedAtTheEndOfDataFromK3()
{
    startRelay();
    m_radio->send("FA00014060000;");
    QVERIFY(waitUntil([&] { return m_window->txtFromK3->Text().size() == 14; }));
    // The operator clicks into the middle of the box.
    QTextCursor cursor = m_window->txtFromK3->textCursor();
    // Position 3 falls inside the first reply; the next chunk must still land after all 14
    // characters, giving 18.
    cursor.setPosition(3);
    m_window->txtFromK3->setTextCursor(cursor);
    m_radio->send("MD3;");
    QVERIFY(waitUntil([&] { return m_window->txtFromK3->Text().size() == 18; }));
    QCOMPARE(m_window->txtFromK3->Text(), QStringLiteral("FA00014060000;MD3;"));
}

void RelayTest::manualSendIsNeverForwardedToTheClient()
{
    startRelay();
    auto client = connectClient();
    m_window->txtToK3->setText(QStringLiteral("fa"));
    m_window->cmdSendToK3_Click();
    // A manual send shows the command, "; ", the reply and CRLF in txtFromK3, yet the client must
    // read nothing.
    QCOMPARE(m_window->txtFromK3->Text(), QStringLiteral("fa; FA00014060000;\r\n"));
    QTest::qWait(200);
    QCOMPARE(client->readAll(), QByteArray());
}

void RelayTest::megabyteFromClientReachesRadioInOrder()
{
    startRelay();
    auto client = connectClient();
    m_radio->setSilent(true);
    QByteArray bulk;
    bulk.reserve(1 << 20);
    // Each byte is i*7 + (i>>8) truncated to char, so the pattern shifts every 256 bytes and a
    // reordered block would not compare equal. For example, i=1 gives 7 and i=256 gives 1793,
    // stored as 1. The loop stops at exactly 1<<20 = 1048576 bytes.
    for (int i = 0; bulk.size() < (1 << 20); ++i)
        bulk.append(char(i * 7 + (i >> 8)));
    // The window keeps handling events while the megabyte flows.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start(10);
    int mostQueued = 0;
    client->write(bulk);
    QVERIFY(waitUntil(
        [&] {
            // Records the peak of the port's output queue while polling. The check below bounds it
            // at 256*1024 = 262144 bytes, and ticks > 0 shows timers still fired during the
            // transfer.
            mostQueued = qMax(mostQueued, m_window->MSComm1->OutBufferCount());
            return m_radio->received().size() >= bulk.size();
        },
        30000));
    QCOMPARE(m_radio->received().size(), bulk.size());
    QVERIFY(m_radio->received() == bulk);
    QVERIFY(ticks > 0);
    QVERIFY2(mostQueued <= 256 * 1024, qPrintable(QString::number(mostQueued)));
}

void RelayTest::adapterPulledOutAndPutBack()
{
    startRelay();
    auto client = connectClient();
    m_radio->unplug();
    QVERIFY(waitUntil([&] { return !m_window->MSComm1->PortOpen(); }));
    // The extra wait lets any repeated boxes arrive before they are counted.
    QTest::qWait(300);
    QCOMPARE(m_messages->messages.size(), 1); // told once, no flood
    m_messages->messages.clear();

    // Client data now meets a closed port; the client stays connected.
    client->write("id;");
    // Writing into a closed port raises the "Port is closed" box but must leave the TCP client
    // connected.
    QVERIFY(waitUntil([&] { return !m_messages->messages.isEmpty(); }));
    QCOMPARE(m_messages->messages[0].text,
             QStringLiteral("Port is closed. Be sure you are connected to the K3"));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);

    m_radio->replug();
    m_messages->messages.clear();
    // The port is reopened and Start Server clicked again before the same client writes, and that
    // client must then get the reply.
    m_window->cmdOpenPort_Click();
    QVERIFY(m_window->MSComm1->PortOpen());
    m_window->cmdStartServer_Click();
    client->write("fa;");
    QCOMPARE(readFromClient(*client, 14), QByteArray("FA00014060000;"));
}

QTEST_MAIN(RelayTest)
#include "tst_relay.moc"
