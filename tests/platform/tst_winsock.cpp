// The socket object against real TCP clients on loopback.
#include "Recorders.h"
#include "platform/Winsock.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform;

namespace
{

// A socket object wired the way the program uses it: a request is accepted while listening.
struct Server {
    Winsock sock;
    bool acceptRequests = true;
    bool takeData = true;
    QList<int> requests;
    QByteArray received;
    int dataEvents = 0;
    int closedEvents = 0;
    short stateAtClosed = -1;
    int sendCompleteEvents = 0;

    Server()
    {
        QObject::connect(&sock, &Winsock::ConnectionRequest, &sock, [this](int id) {
            requests.append(id);
            if (acceptRequests && sock.State() == sckListening) {
                sock.Close();
                sock.Accept(id);
            }
        });
        QObject::connect(&sock, &Winsock::DataArrival, &sock, [this](int) {
            ++dataEvents;
            if (takeData) received += sock.GetData();
        });
        QObject::connect(&sock, &Winsock::Closed, &sock, [this] {
            ++closedEvents;
            stateAtClosed = sock.State();
        });
        QObject::connect(&sock, &Winsock::SendComplete, &sock, [this] { ++sendCompleteEvents; });
    }

    quint16 listen(int port = 0)
    {
        sock.setLocalPort(port);
        sock.Listen();
        return static_cast<quint16>(sock.LocalPort());
    }
};

// Connects a client and waits until the connection is up or has failed.
std::unique_ptr<QTcpSocket> connectClient(quint16 port,
                                          const QHostAddress& host = QHostAddress::LocalHost)
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(host, port);
    waitUntil([&] {
        return client->state() == QAbstractSocket::ConnectedState ||
               client->state() == QAbstractSocket::UnconnectedState;
    });
    return client;
}

// Reads what the client has received until `size` bytes have come.
QByteArray readFromClient(QTcpSocket& client, qsizetype size)
{
    QByteArray data;
    waitUntil([&] {
        data += client.readAll();
        return data.size() >= size;
    });
    return data;
}

// The number of the SocketError that `operation` raises, or 0 when it raises none.
int errorNumberOf(const std::function<void()>& operation, QString* description = nullptr)
{
    try {
        operation();
    } catch (const SocketError& error) {
        if (description) *description = error.description;
        return error.number;
    }
    return 0;
}

} // namespace

class tst_Winsock : public QObject
{
    Q_OBJECT
private slots:
    void listensOnSystemChosenPort();
    void acceptsClientOnSameObject();
    void relaysEveryByteValueBothWays();
    void secondClientRefusedWhileFirstServed();
    void simultaneousClientsOnlyOneServed();
    void requestNotAcceptedIsDropped();
    void peerCloseRaisesClosed_data();
    void peerCloseRaisesClosed();
    void closedWaitsForUntakenData();
    void dataJustBeforeCloseArrivesWhole_data();
    void dataJustBeforeCloseArrivesWhole();
    void clientGoneBeforeAcceptHandsOverItsData();
    void closeDropsClientSilentlyAndListensAgain();
    void listenFailsWhenPortInUse();
    void operationsInWrongStateRaise();
    void getDataEmptiesBuffer();
    void dataDuringHandlerIsAnnounced();
    void untakenDataIsAnnouncedAgain();
    void largeSendArrivesWholeWithBoundedBuffer();
    void localIPReachesListener();
    void replyInTwoPiecesIsNotDelayed();
    void acceptFailureRaisesError();
    void halfClosedClientIsSentToUntilQuiet();
    void listenerStaysOpenWhileServing();
};

void tst_Winsock::listensOnSystemChosenPort()
{
    Server server;
    QCOMPARE(server.sock.State(), short(sckClosed));
    QCOMPARE(server.sock.LocalPort(), 0);
    const quint16 port = server.listen(0);
    QVERIFY(port > 0);
    QCOMPARE(server.sock.State(), short(sckListening));
    QCOMPARE(server.sock.Protocol(), 0);

    // The port is really bound: another listener cannot take it.
    QTcpServer other;
    QVERIFY(!other.listen(QHostAddress::AnyIPv4, port));
}

void tst_Winsock::acceptsClientOnSameObject()
{
    Server server;
    const quint16 port = server.listen();
    auto client = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.sock.RemoteHostIP(), QStringLiteral("127.0.0.1"));
    QCOMPARE(server.sock.RemotePort(), int(client->localPort()));
    QCOMPARE(server.sock.LocalPort(), int(port));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void tst_Winsock::relaysEveryByteValueBothWays()
{
    Server server;
    auto client = connectClient(server.listen());
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));

    const QByteArray bytes = everyByteValue();
    client->write(bytes);
    QVERIFY(waitUntil([&] { return server.received.size() >= bytes.size(); }));
    QCOMPARE(server.received, bytes);

    server.sock.SendData(bytes);
    server.sock.SendData("ID017;");
    QCOMPARE(readFromClient(*client, bytes.size() + 6), bytes + "ID017;");
    QVERIFY(waitUntil([&] { return server.sendCompleteEvents > 0; }));
    QCOMPARE(server.sock.BytesToWrite(), 0);
}

void tst_Winsock::secondClientRefusedWhileFirstServed()
{
    Server server;
    const quint16 port = server.listen();
    auto first = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));

    auto second = connectClient(port);
    QCOMPARE(second->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(second->error(), QAbstractSocket::ConnectionRefusedError);
    QCOMPARE(server.requests.size(), 1);

    // The first client goes on as before.
    first->write("id;");
    QVERIFY(waitUntil([&] { return server.received == "id;"; }));
    server.sock.SendData("ID017;");
    QCOMPARE(readFromClient(*first, 6), QByteArray("ID017;"));
    QCOMPARE(server.sock.State(), short(sckConnected));
}

void tst_Winsock::simultaneousClientsOnlyOneServed()
{
    // Both connect before the event loop runs, so both wait in the same accept round.
    Server server;
    const quint16 port = server.listen();
    QTcpSocket a;
    QTcpSocket b;
    a.connectToHost(QHostAddress::LocalHost, port);
    b.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QVERIFY(waitUntil([&] {
        return a.state() == QAbstractSocket::UnconnectedState ||
               b.state() == QAbstractSocket::UnconnectedState;
    }));
    QTcpSocket& served = a.state() == QAbstractSocket::ConnectedState ? a : b;
    QCOMPARE(served.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(server.sock.RemotePort(), int(served.localPort()));
    served.write("ai0;");
    QVERIFY(waitUntil([&] { return server.received == "ai0;"; }));
}

void tst_Winsock::requestNotAcceptedIsDropped()
{
    Server server;
    server.acceptRequests = false;
    const quint16 port = server.listen();
    auto client = connectClient(port);
    QVERIFY(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.sock.State(), short(sckListening));
    // An unknown or dropped request cannot be accepted later.
    server.sock.Close();
    QCOMPARE(errorNumberOf([&] { server.sock.Accept(server.requests.first()); }), kSckInvalidOp);
}

void tst_Winsock::peerCloseRaisesClosed_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly close") << false;
    QTest::newRow("reset") << true;
}

void tst_Winsock::peerCloseRaisesClosed()
{
    QFETCH(bool, reset);
    Server server;
    QList<int> errors;
    connect(&server.sock, &Winsock::Error, this,
            [&](int number, const QString&) { errors << number; });
    const quint16 port = server.listen();
    auto client = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    client->write("id;");
    QVERIFY(waitUntil([&] { return server.received == "id;"; }));

    if (reset) {
        const linger hard{1, 0};
        QCOMPARE(::setsockopt(int(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                              sizeof hard),
                 0);
        client->abort();
    } else {
        client->disconnectFromHost();
    }
    QVERIFY(waitUntil([&] { return server.closedEvents > 0; }));
    QCOMPARE(server.stateAtClosed, short(sckClosing));
    QVERIFY(errors.isEmpty());

    // Closing and listening again serves a new client on the same port.
    server.sock.Close();
    QCOMPARE(server.sock.State(), short(sckClosed));
    server.sock.Listen();
    QCOMPARE(server.sock.LocalPort(), int(port));
    auto next = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QCOMPARE(server.sock.RemotePort(), int(next->localPort()));
    QTest::qWait(50);
    QCOMPARE(server.closedEvents, 1);
}

void tst_Winsock::dataJustBeforeCloseArrivesWhole_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("a command") << 3;
    // Whole reads up to the close, which the same round of reading then finds.
    QTest::newRow("16 KiB") << 16 * 1024;
    QTest::newRow("48 KiB") << 48 * 1024;
    // More than is read before the handler must take some.
    QTest::newRow("200 KB") << 200 * 1000;
}

void tst_Winsock::dataJustBeforeCloseArrivesWhole()
{
    // A client that sends and closes at once, everything waiting with the system before the
    // server looks: every byte is announced and taken, and only then is the close raised.
    QFETCH(int, size);
    Server server;
    const quint16 port = server.listen();
    auto client = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 7 + i / 256);
    client->write(data);
    while (client->bytesToWrite() > 0)
        QVERIFY(client->waitForBytesWritten(2000));
    ::shutdown(int(client->socketDescriptor()), SHUT_WR);
    QVERIFY(waitUntil([&] { return server.closedEvents > 0; }));
    QCOMPARE(server.received.size(), data.size());
    QVERIFY(server.received == data);
    QCOMPARE(server.closedEvents, 1);
}

void tst_Winsock::clientGoneBeforeAcceptHandsOverItsData()
{
    // The handler of the request runs the event loop before it accepts (a box was open), and
    // meanwhile the client sends a command and closes: the command is still announced and
    // taken, and the close follows it.
    Server server;
    server.acceptRequests = false;
    const quint16 port = server.listen();
    std::unique_ptr<QTcpSocket> client;
    connect(&server.sock, &Winsock::ConnectionRequest, this, [&](int id) {
        client->write("id;");
        client->disconnectFromHost();
        QTest::qWait(200);
        server.sock.Close();
        server.sock.Accept(id);
    });
    client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(waitUntil([&] { return server.closedEvents > 0; }));
    QCOMPARE(server.received, QByteArray("id;"));
    QCOMPARE(server.closedEvents, 1);
    QCOMPARE(server.stateAtClosed, short(sckClosing));
}

void tst_Winsock::closedWaitsForUntakenData()
{
    // A handler that holds data back (the radio is busy) still gets all of it after the client
    // has gone, and hears of the close only then.
    Server server;
    server.takeData = false;
    auto client = connectClient(server.listen());
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    client->write("fa00014060000;");
    client->disconnectFromHost();
    QVERIFY(waitUntil([&] { return server.sock.State() == sckClosing; }));
    QTest::qWait(50);
    QCOMPARE(server.closedEvents, 0);
    QCOMPARE(server.sock.BytesReceived(), 14);

    QCOMPARE(server.sock.GetData(), QByteArray("fa00014060000;"));
    QVERIFY(waitUntil([&] { return server.closedEvents == 1; }));
}

void tst_Winsock::closeDropsClientSilentlyAndListensAgain()
{
    Server server;
    const quint16 port = server.listen();
    auto client = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));

    server.sock.Close();
    QCOMPARE(server.sock.State(), short(sckClosed));
    QVERIFY(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(server.closedEvents, 0);

    // Nothing listens until Listen.
    auto refused = connectClient(port);
    QCOMPARE(refused->error(), QAbstractSocket::ConnectionRefusedError);

    server.sock.Listen();
    QCOMPARE(server.sock.LocalPort(), int(port));
    auto next = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    next->write("id;");
    QVERIFY(waitUntil([&] { return server.received == "id;"; }));
    QCOMPARE(server.closedEvents, 0);
}

void tst_Winsock::listenFailsWhenPortInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
    const quint16 port = holder.serverPort();

    Server server;
    server.sock.setLocalPort(port);
    QString description;
    QCOMPARE(errorNumberOf([&] { server.sock.Listen(); }, &description), kSckAddressInUse);
    QVERIFY2(description.contains(QString::number(port)), qPrintable(description));
    QVERIFY2(description.contains(QLatin1String("in use")), qPrintable(description));
    QCOMPARE(server.sock.State(), short(sckClosed));

    // Once the port is free the same object listens on it.
    holder.close();
    server.sock.Listen();
    QCOMPARE(server.sock.State(), short(sckListening));
    QCOMPARE(server.sock.LocalPort(), int(port));
}

void tst_Winsock::operationsInWrongStateRaise()
{
    Server server;
    QCOMPARE(errorNumberOf([&] { server.sock.SendData("id;"); }), kSckBadState);
    QCOMPARE(errorNumberOf([&] { server.sock.Accept(1); }), kSckInvalidOp);
    QCOMPARE(errorNumberOf([&] { server.sock.setLocalPort(65536); }), kSckInvalidPropertyValue);
    QCOMPARE(errorNumberOf([&] { server.sock.setLocalPort(-1); }), kSckInvalidPropertyValue);
    QCOMPARE(errorNumberOf([&] { server.sock.setProtocol(1); }), kSckInvalidPropertyValue);
    QCOMPARE(server.sock.GetData(), QByteArray());

    server.listen();
    QCOMPARE(errorNumberOf([&] { server.sock.Listen(); }), kSckBadState);
    QCOMPARE(errorNumberOf([&] { server.sock.SendData("id;"); }), kSckBadState);
    QCOMPARE(server.sock.State(), short(sckListening));
}

void tst_Winsock::getDataEmptiesBuffer()
{
    Server server;
    server.takeData = false;
    auto client = connectClient(server.listen());
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    client->write("id;");
    QVERIFY(waitUntil([&] { return server.sock.BytesReceived() == 3; }));
    client->write("ai;");
    QVERIFY(waitUntil([&] { return server.sock.BytesReceived() == 6; }));
    QVERIFY(server.dataEvents >= 2);

    QCOMPARE(server.sock.GetData(), QByteArray("id;ai;"));
    QCOMPARE(server.sock.BytesReceived(), 0);
    QCOMPARE(server.sock.GetData(), QByteArray());
}

void tst_Winsock::dataDuringHandlerIsAnnounced()
{
    // A handler that shows a modal box runs the event loop; what the client sends meanwhile
    // must still reach a later data event.
    Server server;
    server.takeData = false;
    auto client = connectClient(server.listen());
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QList<QByteArray> taken;
    connect(&server.sock, &Winsock::DataArrival, this, [&](int) {
        taken << server.sock.GetData();
        if (taken.size() == 1) {
            client->write("ai;");
            waitUntil([&] { return server.sock.BytesReceived() == 3; });
        }
    });
    client->write("id;");
    QVERIFY(waitUntil([&] { return taken.size() == 2; }));
    QCOMPARE(taken, QList<QByteArray>({"id;", "ai;"}));
}

void tst_Winsock::untakenDataIsAnnouncedAgain()
{
    // A handler that holds data back (the radio is busy) hears of it again without the client
    // sending anything more.
    Server server;
    server.takeData = false;
    auto client = connectClient(server.listen());
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QByteArray taken;
    int announcements = 0;
    connect(&server.sock, &Winsock::DataArrival, this, [&](int bytesTotal) {
        QCOMPARE(bytesTotal, 3);
        if (++announcements == 3) taken = server.sock.GetData();
    });
    client->write("id;");
    QVERIFY(waitUntil([&] { return !taken.isEmpty(); }));
    QCOMPARE(taken, QByteArray("id;"));
    QTest::qWait(3 * kDataReminderMs);
    QCOMPARE(announcements, 3);
}

void tst_Winsock::largeSendArrivesWholeWithBoundedBuffer()
{
    Server server;
    server.takeData = false;
    auto client = connectClient(server.listen());
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));

    QByteArray sent;
    sent.reserve(1 << 20);
    for (int i = 0; sent.size() < (1 << 20); ++i)
        sent += everyByteValue().mid(i % 7) + QByteArray::number(i);
    sent.truncate(1 << 20);
    client->write(sent);

    // Nothing is taken: the object stops reading at its limit, the rest waits in the system.
    QTest::qWait(200);
    QVERIFY(server.sock.BytesReceived() > 0);
    QVERIFY(server.sock.BytesReceived() <= kSockReadBufferSize);

    // Taking in steps (as the radio drains) brings every byte, in order.
    QByteArray received;
    qint64 mostBuffered = 0;
    QVERIFY(waitUntil(
        [&] {
            mostBuffered = std::max(mostBuffered, server.sock.BytesReceived());
            received += server.sock.GetData();
            return received.size() >= sent.size();
        },
        10000));
    QVERIFY(mostBuffered <= kSockReadBufferSize);
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
}

void tst_Winsock::localIPReachesListener()
{
    Server server;
    const QString ip = server.sock.LocalIP();
    QHostAddress address;
    QVERIFY2(address.setAddress(ip), qPrintable(ip));
    QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
    if (ip == QLatin1String("127.0.0.1")) {
        for (const QHostAddress& other : QNetworkInterface::allAddresses())
            QVERIFY2(other.protocol() != QAbstractSocket::IPv4Protocol || other.isLoopback(),
                     "a non-loopback IPv4 address exists but LocalIP fell back to loopback");
    }
    // Listening on every interface: a client reaches the address shown to the operator.
    auto client = connectClient(server.listen(), address);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void tst_Winsock::replyInTwoPiecesIsNotDelayed()
{
    // The radio's reply often reaches the socket in two pieces. With small-packet coalescing on,
    // the second piece waits for the client's delayed acknowledgement of the first (tens of
    // milliseconds) on every exchange.
    Server server;
    server.takeData = false;
    auto client = connectClient(server.listen());
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    connect(&server.sock, &Winsock::DataArrival, this, [&](int) {
        server.sock.GetData();
        server.sock.SendData("ID0");
        QTimer::singleShot(1, &server.sock, [&] { server.sock.SendData("17;"); });
    });
    constexpr int kExchanges = 40;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kExchanges; ++i) {
        client->write("id;");
        QCOMPARE(readFromClient(*client, 6), QByteArray("ID017;"));
    }
    // About 3 ms an exchange here, over 40 ms with coalescing on; allow for a busy machine.
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < kExchanges * 20, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
}

void tst_Winsock::acceptFailureRaisesError()
{
    // Out of descriptors: the system completes the client's connection, but it cannot be taken.
    Server server;
    QList<int> errors;
    connect(&server.sock, &Winsock::Error, this,
            [&](int number, const QString&) { errors << number; });
    const quint16 port = server.listen();

    const int lowestFree = ::dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = lowestFree + 1; // room for the client's own socket only
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    const bool raised = waitUntil([&] { return !errors.isEmpty(); }, 2000);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    QVERIFY(raised);
    QCOMPARE(errors.first(), kSckNoBufferSpace);
    QVERIFY(server.requests.isEmpty());
    // Closing and listening again, as the program answers an error, serves clients again.
    server.sock.Close();
    server.sock.Listen();
    auto next = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QCOMPARE(server.sock.RemotePort(), int(next->localPort()));
}

void tst_Winsock::halfClosedClientIsSentToUntilQuiet()
{
    // The client ends its sending side after a command: the reply still reaches it, and the
    // close is raised only once nothing has been sent to it for kHalfCloseQuietMs.
    Server server;
    auto client = connectClient(server.listen());
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    client->write("id;");
    QVERIFY(client->waitForBytesWritten(2000));
    QCOMPARE(::shutdown(int(client->socketDescriptor()), SHUT_WR), 0);
    QVERIFY(waitUntil([&] { return server.sock.ClientEndedSending(); }));
    QCOMPARE(server.received, QByteArray("id;"));

    QElapsedTimer sinceLastSend;
    for (const char* reply : {"ID017;", "FA00014060000;"}) {
        QTest::qWait(kHalfCloseQuietMs / 2);
        QCOMPARE(server.sock.State(), short(sckConnected));
        server.sock.SendData(reply);
        sinceLastSend.start();
    }
    QCOMPARE(readFromClient(*client, 20), QByteArray("ID017;FA00014060000;"));
    QVERIFY(waitUntil([&] { return server.closedEvents == 1; }));
    QVERIFY2(sinceLastSend.elapsed() >= kHalfCloseQuietMs - 20,
             qPrintable(QString::number(sinceLastSend.elapsed())));
    QCOMPARE(server.stateAtClosed, short(sckClosing));
}

void tst_Winsock::listenerStaysOpenWhileServing()
{
    // Accepted while listening: newcomers are still announced, with their address, and one left
    // unaccepted is closed without a byte while the served client goes on.
    Server server;
    server.acceptRequests = false;
    QList<QHostAddress> knocking;
    connect(&server.sock, &Winsock::ConnectionRequest, this, [&](int id) {
        knocking << server.sock.RequestRemoteHost(id);
        if (server.sock.State() == sckListening) server.sock.Accept(id);
    });
    const quint16 port = server.listen();
    auto first = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));

    auto second = connectClient(port, QHostAddress::LocalHost);
    QVERIFY(waitUntil([&] { return second->state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(second->readAll(), QByteArray());
    QCOMPARE(knocking, (QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost),
                                            QHostAddress(QHostAddress::LocalHost)}));
    first->write("id;");
    QVERIFY(waitUntil([&] { return server.received == "id;"; }));
    QCOMPARE(server.sock.State(), short(sckConnected));

    // Dropping the client leaves the listener: the next one is served without Listen.
    server.sock.Disconnect();
    QCOMPARE(server.sock.State(), short(sckListening));
    QVERIFY(waitUntil([&] { return first->state() == QAbstractSocket::UnconnectedState; }));
    auto third = connectClient(port);
    QVERIFY(waitUntil([&] { return server.sock.State() == sckConnected; }));
    QCOMPARE(server.sock.RemotePort(), int(third->localPort()));
    QCOMPARE(server.closedEvents, 0);
}

QTEST_MAIN(tst_Winsock)
#include "tst_winsock.moc"
