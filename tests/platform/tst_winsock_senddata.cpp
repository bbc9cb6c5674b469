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
};

void WinsockSendDataTest::sendsBeforeReturning_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("reply") << QByteArray("ID017;");
    QTest::newRow("every byte value") << [] {
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all += char(i);
        return all;
    }();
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

QTEST_MAIN(WinsockSendDataTest)
#include "tst_winsock_senddata.moc"
