// What SendData queues is on its way to the client when SendData returns, so that work the
// caller does afterwards (updating a monitor box) never delays a reply.
#include "Recorders.h"
#include "platform/Winsock.h"

#include <QTcpSocket>
#include <QTest>

#include <sys/socket.h>
#include <thread>

using namespace platform;

namespace
{

// A socket object that serves one client on loopback, and that client. The test sets the client
// up as it needs, then connects it.
struct Served {
    Winsock sock;
    QTcpSocket client;

    Served()
    {
        QObject::connect(&sock, &Winsock::ConnectionRequest, &sock, [this](int id) {
            sock.Close();
            sock.Accept(id);
        });
        sock.setListenAddress(QHostAddress::LocalHost);
        sock.setLocalPort(0);
        sock.Listen();
    }

    // True once the client is served.
    bool connectClient()
    {
        client.connectToHost(QHostAddress::LocalHost, quint16(sock.LocalPort()));
        return waitUntil([&] { return sock.State() == sckConnected; });
    }
};

} // namespace

class WinsockSendDataTest : public QObject
{
    Q_OBJECT
private slots:
    void sendsBeforeReturning_data();
    void sendsBeforeReturning();
    void clientThatNeverReadsIsDropped();
    void repliesStayInOrderWhenTheSystemIsFull();
    void replyToAClientThatResetIsAClose();
};

void WinsockSendDataTest::sendsBeforeReturning_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("reply") << QByteArray("ID017;");
    QTest::newRow("every byte value") << everyByteValue();
}

void WinsockSendDataTest::sendsBeforeReturning()
{
    QFETCH(QByteArray, reply);
    Served served;
    Winsock& sock = served.sock;
    QTcpSocket& client = served.client;
    QVERIFY(served.connectClient());

    sock.SendData(reply);
    // Nothing is left in the object's own buffer, without any pass of the event loop.
    QCOMPARE(sock.BytesToWrite(), qint64(0));
    QByteArray got;
    QVERIFY(waitUntil([&] {
        got += client.readAll();
        return got.size() >= reply.size();
    }));
    QCOMPARE(got, reply);
}

void WinsockSendDataTest::clientThatNeverReadsIsDropped()
{
    // The radio keeps talking to a client that has stopped reading: what waits for it stays
    // bounded, and the connection fails as a broken one would, so the server can listen again.
    Served served;
    Winsock& sock = served.sock;
    QTcpSocket& client = served.client;
    QList<int> errors;
    QObject::connect(&sock, &Winsock::Error, &sock,
                     [&](int number, const QString&) { errors.append(number); });
    client.setReadBufferSize(4096);
    QVERIFY(served.connectClient());

    const QByteArray chunk(16 * 1024, 'F');
    qint64 sent = 0;
    qint64 mostWaiting = 0;
    while (sock.State() == sckConnected && sent < 256 * 1024 * 1024) {
        sock.SendData(chunk);
        sent += chunk.size();
        mostWaiting = qMax(mostWaiting, sock.BytesToWrite());
        QCoreApplication::processEvents();
    }
    QVERIFY(waitUntil([&] { return !errors.isEmpty(); }));
    QCOMPARE(errors, QList<int>{kSckNoBufferSpace});
    QVERIFY2(mostWaiting <= 1024 * 1024 + chunk.size(), qPrintable(QString::number(mostWaiting)));
    QCOMPARE(sock.State(), short(sckError));
}

void WinsockSendDataTest::repliesStayInOrderWhenTheSystemIsFull()
{
    // A burst larger than the system buffers for the client: what the system does not take at
    // once waits, and every later reply goes out behind it, each reported complete once sent.
    Served served;
    Winsock& sock = served.sock;
    QTcpSocket& client = served.client;
    int completions = 0;
    QObject::connect(&sock, &Winsock::SendComplete, &sock, [&] { ++completions; });
    client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    QVERIFY(served.connectClient());
    // Small system buffers, so that the burst does not fit in them.
    const int small = 16 * 1024;
    setsockopt(int(sock.SocketHandle()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    QByteArray burst;
    for (int i = 0; burst.size() < 512 * 1024; ++i)
        burst += "FA" + QByteArray::number(14000000 + i).rightJustified(11, '0') + ';';
    sock.SendData(burst);
    QVERIFY(sock.BytesToWrite() > 0);
    QCOMPARE(completions, 0);
    // The client takes some, which makes room in the system before the rest has gone out.
    QByteArray got;
    while (got.size() < 64 * 1024 && client.waitForReadyRead(1000))
        got += client.readAll();
    QByteArray expected = burst;
    for (const QByteArray& reply : {QByteArray("ID017;"), everyByteValue(), QByteArray("AI0;")}) {
        sock.SendData(reply);
        expected += reply;
    }
    QVERIFY(waitUntil(
        [&] {
            got += client.readAll();
            return got.size() >= expected.size();
        },
        10000));
    QCOMPARE(got, expected);
    QVERIFY(waitUntil([&] { return completions > 0; }));
    QCOMPARE(sock.BytesToWrite(), qint64(0));

    // With nothing waiting, a reply is complete as soon as it is sent.
    completions = 0;
    sock.SendData("ID017;");
    QCOMPARE(completions, 1);
    QCOMPARE(sock.BytesToWrite(), qint64(0));
}

void WinsockSendDataTest::replyToAClientThatResetIsAClose()
{
    // The radio answers a phone that has just dropped its connection with a reset, before the
    // event loop has seen the reset: the send finds it, and it ends the connection as the
    // client's close, not as a socket error with a box.
    Served served;
    Winsock& sock = served.sock;
    QTcpSocket& client = served.client;
    QList<int> errors;
    int closed = 0;
    QObject::connect(&sock, &Winsock::Error, &sock,
                     [&](int number, const QString&) { errors.append(number); });
    QObject::connect(&sock, &Winsock::Closed, &sock, [&] { ++closed; });
    QVERIFY(served.connectClient());
    const linger hard{1, 0};
    QCOMPARE(
        ::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    client.abort();
    // No event runs: the reset waits for the send to find it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sock.SendData("FA00014060000;");
    QCOMPARE(sock.State(), short(sckClosing));
    QVERIFY(waitUntil([&] { return closed > 0; }));
    QTest::qWait(50);
    QCOMPARE(closed, 1);
    QVERIFY(errors.isEmpty());
}

QTEST_MAIN(WinsockSendDataTest)
#include "tst_winsock_senddata.moc"
