// What the operator reads about a TCP client: its name as an address and port, and one line for
// each thing that happens to it, the same in every mode and face.
#include "core/relay/ClientEnd.h"
#include "core/relay/ClientEvent.h"

#include <QTest>

using core::ClientEvent;

// Each slot pair checks one of the two outputs: clientName() for the address part, and
// ClientEvent::line() for the whole sentence.
class ClientEventTest : public QObject
{
    Q_OBJECT
private slots:
    void namesTheClient_data();
    void namesTheClient();
    void oneLineForEachEvent_data();
    void oneLineForEachEvent();
};

// A mapped IPv4 peer is named as plain IPv4 without "::ffff:". IPv6 goes in brackets, so the colon
// before the port cannot be read as part of the address.
void ClientEventTest::namesTheClient_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("name");
    QTest::newRow("IPv4") << "192.0.2.7" << 40000 << "192.0.2.7:40000";
    QTest::newRow("IPv4-mapped") << "::ffff:192.0.2.7" << 40000 << "192.0.2.7:40000";
    QTest::newRow("IPv6") << "2001:db8::7" << 5000 << "[2001:db8::7]:5000";
    QTest::newRow("IPv6 loopback") << "::1" << 1 << "[::1]:1";
}

void ClientEventTest::namesTheClient()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, name);
    QCOMPARE(core::clientName(QHostAddress(address), port), name);
}

// Kind and Why are stored as int columns and cast back in the test function, so the enums need no
// metatype registration.
void ClientEventTest::oneLineForEachEvent_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("why");
    QTest::addColumn<bool>("endedSending");
    QTest::addColumn<QString>("line");
    using Kind = ClientEvent::Kind;
    using Why = ClientEvent::Why;
    // Each row gets the Why it is given. For Came, Refused and TurnedAway the expected line
    // carries no reason, so the Why::Closed passed there is only filler.
    const auto row = [](const char* name, Kind kind, Why why, bool ended, const char* line) {
        QTest::newRow(name) << int(kind) << int(why) << ended << QString::fromLatin1(line);
    };
    row("came", Kind::Came, Why::Closed, false,
        "Client [2001:db8::7]:5000 connected (1 of 2 clients)");
    row("closed", Kind::Left, Why::Closed, false,
        "Client [2001:db8::7]:5000 disconnected (1 of 2 clients): it closed the connection");
    row("vanished", Kind::Left, Why::Vanished, false,
        "Client [2001:db8::7]:5000 disconnected (1 of 2 clients): the connection failed: "
        "Connection timed out");
    // silentMs is 3600 for every row, and the line says "3 s", so the silence is shown in whole
    // seconds rounded down.
    row("replaced while silent", Kind::Left, Why::Replaced, false,
        "Client [2001:db8::7]:5000 disconnected (1 of 2 clients): a new connection from its "
        "address replaced it after 3 s of silence");
    // Not "silent for 0 s": it had closed its side, which is what the line says.
    row("replaced after closing its side", Kind::Left, Why::Replaced, true,
        "Client [2001:db8::7]:5000 disconnected (1 of 2 clients): a new connection from its "
        "address replaced it after it had closed its side");
    row("dropped", Kind::Left, Why::Dropped, false,
        "Client [2001:db8::7]:5000 disconnected (1 of 2 clients): dropped: Connection timed out");
    row("ended", Kind::Left, Why::Ended, false,
        "Client [2001:db8::7]:5000 disconnected (1 of 2 clients): the server was restarted or "
        "stopped");
    row("refused", Kind::Refused, Why::Closed, false,
        "Refused a connection from [2001:db8::7]:5000: the address is not among those allowed "
        "to connect.");
    // count and capacity are 1 and 2 here too, and the line still says "1 of 2 clients are
    // connected".
    row("turned away", Kind::TurnedAway, Why::Closed, false,
        "Refused a connection from [2001:db8::7]:5000: 1 of 2 clients are connected.");
}

// Every row shares the same name, count, capacity, silence and detail. Only the lines that need a
// field show it: the detail appears just for Vanished and Dropped.
void ClientEventTest::oneLineForEachEvent()
{
    QFETCH(int, kind);
    QFETCH(int, why);
    QFETCH(bool, endedSending);
    QFETCH(QString, line);
    ClientEvent event;
    event.kind = ClientEvent::Kind(kind);
    event.why = ClientEvent::Why(why);
    event.name = core::clientName(QHostAddress(QStringLiteral("2001:db8::7")), 5000);
    event.count = 1;
    event.capacity = 2;
    event.silentMs = 3600;
    event.endedSending = endedSending;
    event.detail = QStringLiteral("Connection timed out");
    QCOMPARE(event.line(), line);
}

QTEST_GUILESS_MAIN(ClientEventTest)
#include "tst_clientevent.moc"
