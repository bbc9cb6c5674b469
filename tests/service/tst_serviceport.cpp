// The service's radio port: a COM number is resolved once, and from then on the service follows
// that device, not whatever takes the number while the device is away.
#include "Recorders.h"
#include "service/Service.h"
#include "sim/SimRadio.h"

#include <QTcpServer>
#include <QtTest>

class ServicePortTest : public QObject
{
    Q_OBJECT
private slots:
    void followsTheDeviceItFirstResolved();
};

void ServicePortTest::followsTheDeviceItFirstResolved()
{
    sim::SimRadio first;
    sim::SimRadio other;
    qputenv("QUARROW_COM7", first.devicePath().toLocal8Bit());
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    core::Options options;
    options.port = QStringLiteral("COM7");
    options.tcpPort = probe.serverPort();
    options.listenAddress = QStringLiteral("127.0.0.1");
    probe.close();

    service::Service service(options);
    QCOMPARE(service.start(), 0);
    QVERIFY(first.received().startsWith("id;"));

    // The adapter is pulled out and another device takes its number meanwhile.
    first.unplug();
    qputenv("QUARROW_COM7", other.devicePath().toLocal8Bit());
    QTest::qWait(3500);
    QCOMPARE(other.received(), QByteArray());

    first.clearReceived();
    first.replug();
    QVERIFY(waitUntil([&] { return first.received().startsWith("id;"); }, 10000));
    QCOMPARE(other.received(), QByteArray());
    qunsetenv("QUARROW_COM7");
}

QTEST_GUILESS_MAIN(ServicePortTest)
#include "tst_serviceport.moc"
