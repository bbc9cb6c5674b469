// The address offered to the phone: the interface that carries the default route, read from the
// kernel's routing tables as /proc shows them.
#include "platform/DefaultRoute.h"

#include <QFile>
#include <QNetworkInterface>
#include <QTest>

namespace
{
// The column header line that /proc/net/route starts with; the parser has to pass over it, since a
// table of only this line names no interface.
const char kHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
                       "Window\tIRTT\n";

// A /proc/net/route line: default routes have destination and mask 0.
QByteArray route(const char* iface, const char* destination, const char* flags, int metric,
                 const char* mask)
{
    // Fields are tab-separated in the header's column order; the gateway is fixed because the
    // choice of interface does not depend on it, and MTU, Window and IRTT are zero.
    return QByteArray(iface) + '\t' + destination + "\t010200C0\t" + flags + "\t0\t0\t" +
           QByteArray::number(metric) + '\t' + mask + "\t0\t0\t0\n";
}

// Flags are hex as the kernel writes them: 0003 is up (0x1) plus gateway (0x2).
QByteArray defaultVia(const char* iface, int metric, const char* flags = "0003")
{
    return route(iface, "00000000", flags, metric, "00000000");
}

// A /proc/net/ipv6_route line.
QByteArray route6(const char* destination, const char* prefix, const char* metric,
                  const char* flags, const char* iface)
{
    // Columns as in /proc/net/ipv6_route: destination, prefix length in hex, source and its
    // prefix, next hop, metric, reference count, use, flags and interface.
    return QByteArray(destination) + ' ' + prefix + " 00000000000000000000000000000000 00 " +
           "fd000000000000000000000000000001 " + metric + " 00000001 00000000 " + flags + "     " +
           iface + '\n';
}
// With prefix length "00" this destination makes the ::/0 default route.
const char kAny6[] = "00000000000000000000000000000000";
} // namespace

class DefaultRouteTest : public QObject
{
    Q_OBJECT
private slots:
    void ipv4_data();
    void ipv4();
    void ipv6_data();
    void ipv6();
    void thisMachine();
};

void DefaultRouteTest::ipv4_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("interface");
    // A route to one network that is up but has a nonzero mask, so it is never a default.
    const QByteArray lan = route("eth0", "000200C0", "0001", 0, "00FFFFFF");
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("header only") << QByteArray(kHeader) << "";
    QTest::newRow("no default route")
        << kHeader + lan + route("docker0", "000011AC", "0001", 0, "0000FFFF") << "";
    QTest::newRow("one default route") << kHeader + lan + defaultVia("wlan0", 600) << "wlan0";
    // Metrics are compared as numbers, not by line order: 100 beats 600 and 700 although eth0
    // comes second.
    QTest::newRow("lower metric wins")
        << kHeader + defaultVia("wlan0", 600) + defaultVia("eth0", 100) + defaultVia("tun0", 700)
        << "eth0";
    // On a tie the earlier line is kept, so eth1 wins over eth0 at 100.
    QTest::newRow("first of equal metrics")
        << kHeader + defaultVia("eth1", 100) + defaultVia("eth0", 100) << "eth1";
    // 0002 lacks the up bit, so eth0 loses despite metric 0.
    QTest::newRow("route not up") << kHeader + defaultVia("eth0", 0, "0002") +
                                         defaultVia("wlan0", 600)
                                  << "wlan0";
    QTest::newRow("only route not up") << kHeader + defaultVia("eth0", 0, "0002") << "";
    // 0201 is up plus the reject bit 0x200, which rules the route out.
    QTest::newRow("reject route") << kHeader + defaultVia("eth0", 0, "0201") +
                                         defaultVia("wlan0", 600)
                                  << "wlan0";
    // A zero destination only counts as default when its mask is zero as well.
    QTest::newRow("default gateway with a mask is no default")
        << kHeader + route("eth0", "00000000", "0003", 0, "000000FF") << "";
    // eth9 has flags that are not hex, eth8 has one-digit fields and eth7 a metric of "ten"; had
    // eth8 been taken, its metric 0 would beat wlan0's 5.
    QTest::newRow("garbage lines")
        << kHeader + QByteArray("eth0\n\n\t\t\t\nxx yy zz\n") +
               route("eth9", "00000000", "zz", 0, "00000000") + route("eth8", "0", "0003", 0, "0") +
               QByteArray("eth7\t00000000\t0\t0003\t0\t0\tten\t00000000\n") +
               defaultVia("wlan0", 5) + QByteArray(3000, '\t')
        << "wlan0";
    // The last line is still read when the table does not end in a newline.
    QTest::newRow("no line end at the end") << kHeader + defaultVia("eth0", 0).chopped(1) << "eth0";
}

void DefaultRouteTest::ipv4()
{
    QFETCH(QByteArray, table);
    QFETCH(QString, interface);
    QCOMPARE(platform::defaultRouteInterface(table), interface);
}

void DefaultRouteTest::ipv6_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("interface");
    const QByteArray lan =
        route6("fd000000000000000000000000000000", "40", "00000100", "00000001", "eth0");
    // The kernel's "unreachable" default on the loopback, present on every machine.
    const QByteArray unreachable = route6(kAny6, "00", "ffffffff", "00200200", "lo");
    QTest::newRow("empty") << QByteArray() << "";
    // The loopback default has no up bit and metric ffffffff, so it never counts.
    QTest::newRow("no default route") << lan + unreachable << "";
    QTest::newRow("default route")
        << lan + route6(kAny6, "00", "00000400", "00000003", "eth0") + unreachable << "eth0";
    // Metrics are hex: 0x100 (256) beats 0x600 (1536).
    QTest::newRow("lower metric wins") << route6(kAny6, "00", "00000600", "00000003", "wlan0") +
                                              route6(kAny6, "00", "00000100", "00000003", "eth0")
                                       << "eth0";
    QTest::newRow("route not up") << route6(kAny6, "00", "00000100", "00000002", "eth0") +
                                         route6(kAny6, "00", "00000600", "00000003", "wlan0")
                                  << "wlan0";
    // Prefix length 08 makes this a route to a /8, not the default.
    QTest::newRow("prefix is no default")
        << route6(kAny6, "08", "00000100", "00000003", "eth0") << "";
    // eth1's destination is too short and eth2's metric is not hex, leaving eth0.
    QTest::newRow("garbage lines")
        << QByteArray("x y z\n\n") + route6("00", "00", "00000100", "00000003", "eth1") +
               route6(kAny6, "00", "zz", "00000003", "eth2") +
               route6(kAny6, "00", "00000100", "00000003", "eth0")
        << "eth0";
}

void DefaultRouteTest::ipv6()
{
    QFETCH(QByteArray, table);
    QFETCH(QString, interface);
    QCOMPARE(platform::defaultRouteInterfaceIpv6(table), interface);
}

void DefaultRouteTest::thisMachine()
{
    QFile table(QStringLiteral("/proc/net/route"));
    QVERIFY(table.open(QIODevice::ReadOnly));
    // Reads the live routing table, so the result depends on the machine running the test.
    const QString name = platform::defaultRouteInterface(table.readAll());
    const QList<QHostAddress> addresses = platform::phoneAddresses();
    // These address checks run before the possible skip, so they hold even on a machine without a
    // default route.
    for (const QHostAddress& address : addresses) {
        QVERIFY(!address.isLoopback());
        QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
    }
    if (name.isEmpty()) QSKIP("This machine has no default route");
    // The first address offered is one of the default route's interface.
    const QNetworkInterface interface = QNetworkInterface::interfaceFromName(name);
    QVERIFY(interface.isValid());
    bool hasIpv4 = false;
    for (const QNetworkAddressEntry& entry : interface.addressEntries())
        hasIpv4 = hasIpv4 || entry.ip().protocol() == QAbstractSocket::IPv4Protocol;
    // Without an IPv4 address on that interface the first address offered cannot lie on it, so the
    // check below would have nothing to find.
    if (!hasIpv4) QSKIP("The default route's interface has no IPv4 address");
    QVERIFY(!addresses.isEmpty());
    // Passes when any address entry of the default route's interface equals the first address
    // offered.
    bool first = false;
    for (const QNetworkAddressEntry& entry : interface.addressEntries())
        first = first || entry.ip() == addresses.first();
    QVERIFY2(first, qPrintable(addresses.first().toString() + QStringLiteral(" not on ") + name));
    // Nothing twice.
    QCOMPARE(QSet<QHostAddress>(addresses.begin(), addresses.end()).size(), addresses.size());
}

QTEST_MAIN(DefaultRouteTest)
#include "tst_defaultroute.moc"
