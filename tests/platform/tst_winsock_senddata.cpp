// What SendData queues is on its way to the client when SendData returns, so that work the
// caller does afterwards (updating a monitor box) never delays a reply.
#include "Recorders.h"
#include "platform/Winsock.h"

#include <QTcpSocket>
#include <QTest>

using namespace platform;

class WinsockSendDataTest : public QObject
{
    Q_OBJECT
private slots:
    void sendsBeforeReturning_data();
    void sendsBeforeReturning();
    void clientThatNeverReadsIsDropped();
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
    Winsock sock;
    QObject::connect(&sock, &Winsock::ConnectionRequest, &sock, [&](int id) {
        sock.Close();
        sock.Accept(id);
    });
    sock.setListenAddress(QHostAddress::LocalHost);
    sock.setLocalPort(0);
    sock.Listen();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(sock.LocalPort()));
    QVERIFY(waitUntil([&] { return sock.State() == sckConnected; }));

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
    Winsock sock;
    QList<int> errors;
    QObject::connect(&sock, &Winsock::ConnectionRequest, &sock, [&](int id) {
        sock.Close();
        sock.Accept(id);
    });
    QObject::connect(&sock, &Winsock::Error, &sock,
                     [&](int number, const QString&) { errors.append(number); });
    sock.setListenAddress(QHostAddress::LocalHost);
    sock.setLocalPort(0);
    sock.Listen();
    QTcpSocket client;
    client.setReadBufferSize(4096);
    client.connectToHost(QHostAddress::LocalHost, quint16(sock.LocalPort()));
    QVERIFY(waitUntil([&] { return sock.State() == sckConnected; }));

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

QTEST_MAIN(WinsockSendDataTest)
#include "tst_winsock_senddata.moc"
