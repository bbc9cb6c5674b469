// The unattended station: phones come and go for weeks while nobody answers a box. Boxes are
// recorded; a box that "stays open" runs the event loop in its recorder, as a modal box would.
#include "Station.h"
#include "platform/MSComm.h"
#include "platform/Winsock.h"
#include "sim/SimRadio.h"
#include "window/frmMain.h"

#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace platform;

namespace
{
// Title of the box the relay shows when a served phone leaves; the tests count boxes by this
// title.
const QString kDisconnected = QStringLiteral("Disconnected");

// Reads one integer socket option with getsockopt, returning -1 if the call fails so that a
// comparison with an expected setting fails instead of reading an unset value.
int tcpOption(qintptr descriptor, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(static_cast<int>(descriptor), level, option, &value, &length) != 0) return -1;
    return value;
}
} // namespace

// Each test gets a fresh Station whose serial port is open. A test's onShow callback runs while
// the recorded box counts as open, so anything it does happens under that box, as it would under a
// modal one.
class StationTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void reconnectStormUnderAnOpenDisconnectedBox();
    void clientAcceptedUnderTheBoxKeepsItsLine();
    void socketErrorListensBeforeItsBox();
    void closedPortBoxIsNotStackedByMoreClientData();
    void deviceLostBoxIsNotStacked();
    void connectionProbesForAVanishedClient();

private:
    void startRelay();
    std::unique_ptr<QTcpSocket> connectServed();
    int count(const QString& title) const;

    std::unique_ptr<Station> m_station;
    MessageRecorder* m_messages = nullptr;
    frmMain* m_window = nullptr;
    quint16 m_port = 0;
};

// Builds the station and opens the serial port the way the button does.
void StationTest::init()
{
    m_station = std::make_unique<Station>();
    m_messages = m_station->messages.get();
    m_window = m_station->window.get();
    m_window->cmdOpenPort_Click();
    QVERIFY(m_window->MSComm1->PortOpen());
    // Drops the messages recorded while opening the port, so every count in a test starts at zero.
    m_messages->messages.clear();
}

void StationTest::cleanup()
{
    // Tearing the station down must close every box it showed; a box left open fails the test.
    m_station.reset();
    QCOMPARE(openMessageBoxes(), 0);
}

// Puts the relay on a free local port typed into the port box and requires it to be listening
// before the test goes on.
void StationTest::startRelay()
{
    m_port = freeTcpPort();
    m_window->txtPortNumber->setText(QString::number(m_port));
    m_window->cmdStartServer_Click();
    QCOMPARE(m_window->sock->State(), short(sckListening));
}

// Waits until both ends agree: the client sees itself connected and the window's socket reports
// sckConnected, so the test does not run ahead of the accept.
std::unique_ptr<QTcpSocket> StationTest::connectServed()
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, m_port);
    waitUntil([&] {
        return client->state() == QAbstractSocket::ConnectedState &&
               m_window->sock->State() == sckConnected;
    });
    return client;
}

// Number of recorded messages with this exact title, across the whole test.
int StationTest::count(const QString& title) const
{
    return static_cast<int>(std::count_if(m_messages->messages.begin(), m_messages->messages.end(),
                                          [&](const auto& m) { return m.title == title; }));
}

void StationTest::reconnectStormUnderAnOpenDisconnectedBox()
{
    startRelay();
    int served = 0;
    int deepest = 0;
    // Runs each time a box is shown, while that box is still open.
    m_messages->onShow = [&](const MessageRecorder::Message& message) {
        // Highest number of boxes open at once; a value above 1 means a box was stacked on
        // another.
        deepest = qMax(deepest, openMessageBoxes());
        // Only the first Disconnected box runs the storm; the served guard keeps a box shown
        // during the storm from starting a second one.
        if (message.title != kDisconnected || served > 0) return;
        // Nobody answers the box: phones keep connecting, asking and leaving meanwhile.
        for (int i = 0; i < 200; ++i) {
            auto client = connectServed();
            QCOMPARE(m_window->sock->State(), short(sckConnected));
            client->write("id;");
            QByteArray reply;
            QVERIFY(waitUntil([&] {
                // Bytes can arrive in pieces, so the reply is gathered until it equals the radio's
                // whole answer to "id;".
                reply += client->readAll();
                return reply == "ID017;";
            }));
            client->disconnectFromHost();
            // The server must be back to listening before the next phone tries to connect.
            QVERIFY(waitUntil([&] { return m_window->sock->State() == sckListening; }));
            ++served;
        }
    };
    // The first phone leaves; the box this raises stays open until all 200 phones have been
    // served.
    connectServed()->disconnectFromHost();
    // Allows 60 seconds for the 200 round trips.
    QVERIFY(waitUntil([&] { return served == 200; }, 60000));
    // All 200 leaves under the open box raised no further box, nested or queued.
    QCOMPARE(count(kDisconnected), 1);
    QCOMPARE(deepest, 1);
    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_window->txtServerStatus->Text(),
             QStringLiteral("Listening on %1:%2\r\n").arg(m_window->sock->LocalIP()).arg(m_port));

    // Once it has been closed, the next leaving client shows it again.
    connectServed()->disconnectFromHost();
    // After the first box closed, a new leave raises the box again, so the relay never stays
    // silenced.
    QVERIFY(waitUntil([&] { return count(kDisconnected) == 2; }));
}

void StationTest::clientAcceptedUnderTheBoxKeepsItsLine()
{
    startRelay();
    std::unique_ptr<QTcpSocket> next;
    m_messages->onShow = [&](const MessageRecorder::Message& message) {
        // A phone connects while the Disconnected box is open; the check on next makes that happen
        // only once.
        if (message.title == kDisconnected && !next) next = connectServed();
    };
    connectServed()->disconnectFromHost();
    QVERIFY(waitUntil([&] { return next != nullptr; }));
    QCOMPARE(m_window->sock->State(), short(sckConnected));
    // The connected line stays: nothing is listening, so "Listening on" would be untrue.
    QCOMPARE(m_window->txtServerStatus->Text(),
             QStringLiteral("Connected with iPhone client at IP Address:127.0.0.1on Port: %1\r\n")
                 .arg(next->localPort()));
}

// The error signal is emitted by hand. Inside onShow the relay must already be listening, with a
// true status line, so a phone can be served while nobody answers the box.
void StationTest::socketErrorListensBeforeItsBox()
{
    startRelay();
    auto client = connectServed();
    std::unique_ptr<QTcpSocket> next;
    m_messages->onShow = [&](const MessageRecorder::Message&) {
        // The box is unanswered; the status is true and the next phone is served all the same.
        QCOMPARE(m_window->sock->State(), short(sckListening));
        QVERIFY(m_window->txtServerStatus->Text().startsWith(QLatin1String("Listening on ")));
        next = connectServed();
    };
    emit m_window->sock->Error(kSckTimedOut, QStringLiteral("Connection timed out"));
    QCOMPARE(m_messages->texts(), QStringList{"Socket Error 10060: Connection timed out"});
    QVERIFY(next);
    QCOMPARE(m_window->sock->State(), short(sckConnected));
    // The error handling drops the first phone's connection.
    QVERIFY(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
}

void StationTest::closedPortBoxIsNotStackedByMoreClientData()
{
    // The serial port is closed first, so whatever the phone sends finds no radio and raises the
    // "Port is closed" box.
    m_window->cmdClosePort_Click();
    startRelay();
    auto client = connectServed();
    int deepest = 0;
    bool sent = false;
    m_messages->onShow = [&](const MessageRecorder::Message&) {
        deepest = qMax(deepest, openMessageBoxes());
        if (sent) return;
        sent = true;
        // The phone keeps polling while nobody answers the box.
        for (int i = 0; i < 50; ++i) {
            // Fifty polls are written 2 ms apart while the first box is still open.
            client->write("fa;");
            QTest::qWait(2);
        }
    };
    client->write("id;");
    const QString all = QStringLiteral("id;") + QString("fa;").repeated(50);
    // Every byte still reaches the received-text box, in order, even though the box is open.
    QVERIFY(waitUntil([&] { return m_window->txtFromClient->Text() == all; }));
    QCOMPARE(deepest, 1);
    // More boxes may follow once the first is closed, but never more than one at a time, and each
    // one carries the same text.
    QVERIFY(m_messages->messages.size() >= 2);
    for (const auto& message : m_messages->messages)
        QCOMPARE(message.text,
                 QStringLiteral("Port is closed. Be sure you are connected to the K3"));
    QCOMPARE(m_window->txtServerStatus->Text(),
             QStringLiteral("Not connected to K3. Restart Server and Open Port. Then tap Connect "
                            "in Corvane."));
    // The phone is not disconnected for sending to a closed port.
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void StationTest::deviceLostBoxIsNotStacked()
{
    // The simulated radio stands in for the serial adapter that is plugged and unplugged.
    sim::SimRadio& radio = *m_station->radio;
    int losses = 0;
    m_messages->onShow = [&](const MessageRecorder::Message& message) {
        if (message.title != QLatin1String("Serial Port Error") || losses > 0) return;
        // The adapter comes back, is opened again and goes away again, under the first box.
        for (losses = 1; losses <= 5; ++losses) {
            radio.replug();
            m_window->cmdOpenPort_Click();
            QVERIFY(m_window->MSComm1->PortOpen());
            radio.unplug();
            // The unplug is noticed asynchronously, so the test waits for the port to close.
            QVERIFY(waitUntil([&] { return !m_window->MSComm1->PortOpen(); }));
            QTest::qWait(20);
        }
    };
    radio.unplug();
    QVERIFY(waitUntil([&] { return losses > 5; }));
    // Six losses of the adapter raised only one Serial Port Error box.
    QCOMPARE(count(QStringLiteral("Serial Port Error")), 1);
    QCOMPARE(openMessageBoxes(), 0);
}

// The served socket carries keepalive and user-timeout settings. The final check bounds idle time
// plus interval times probe count by 30 seconds; with an idle of 10, an interval of 5 and 4
// probes, for instance, the sum is exactly 30 and still passes.
void StationTest::connectionProbesForAVanishedClient()
{
    startRelay();
    auto client = connectServed();
    const qintptr handle = m_window->sock->SocketHandle();
    // A negative handle would mean no socket whose options could be read.
    QVERIFY(handle >= 0);
    QCOMPARE(tcpOption(handle, SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(tcpOption(handle, IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdleSeconds);
    QCOMPARE(tcpOption(handle, IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveIntervalSeconds);
    QCOMPARE(tcpOption(handle, IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
    // TCP_USER_TIMEOUT is in milliseconds, unlike the keepalive times, which are in seconds.
    QCOMPARE(tcpOption(handle, IPPROTO_TCP, TCP_USER_TIMEOUT), kUnacknowledgedTimeoutMs);
    // A phone gone from the network is noticed within about half a minute.
    QVERIFY(kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes <= 30);
}

// Supplies main(), which creates the application object and runs every private slot as a test.
QTEST_MAIN(StationTest)
#include "tst_station.moc"
