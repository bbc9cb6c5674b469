/*
 * Finds the network interface of the lowest-metric default route in the kernel's IPv4 and IPv6
 * route tables and orders this machine's addresses around it. The parsers take the table text as
 * bytes, so they work on any input, and phoneAddresses feeds them the live files. Malformed lines
 * are skipped, and a missing or unreadable table yields an empty interface name, which no
 * interface matches, so no address is promoted.
 */
#include "platform/DefaultRoute.h"

#include <QFile>
#include <QNetworkInterface>
#include <algorithm>
#include <limits>

namespace platform
{

namespace
{
// Routing tables are a few lines; a table larger than this is read only this far.
constexpr qint64 kMaxTableBytes = 256 * 1024;
constexpr unsigned kRouteUp = 0x0001;     // RTF_UP
constexpr unsigned kRouteReject = 0x0200; // RTF_REJECT: "unreachable", no way out

QByteArray readTable(const char* path)
{
    QFile file(QString::fromLatin1(path));
    // An unreadable table reads as empty, and the parsers then report no default route.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(kMaxTableBytes);
}

bool allZeros(const QByteArray& hex)
{
    // An empty field does not count as zeros; "00000000" does.
    return !hex.isEmpty() && hex.count('0') == hex.size();
}

bool hexNumber(const QByteArray& text, unsigned& value)
{
    bool ok = false;
    value = text.toUInt(&ok, 16);
    return ok;
}
} // namespace

QString defaultRouteInterface(const QByteArray& procNetRoute)
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, after a header.
    QString best;
    unsigned bestMetric = std::numeric_limits<unsigned>::max();
    const QList<QByteArray> lines = procNetRoute.split('\n');
    // Starts at 1 to skip the header line.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 8) continue;
        unsigned flags = 0;
        bool metricRead = false;
        // The IPv4 metric is decimal, while the flags are hexadecimal.
        const unsigned metric = fields[6].toUInt(&metricRead);
        if (!hexNumber(fields[3], flags) || !metricRead) continue;
        if (!allZeros(fields[1]) || !allZeros(fields[7]) || fields[1].size() != 8) continue;
        if (!(flags & kRouteUp) || (flags & kRouteReject)) continue;
        // The comparison is strict, so of two routes with equal metrics the earlier line wins; for
        // eth0 at 100 and wlan0 at 600, eth0 is chosen.
        if (best.isEmpty() || metric < bestMetric) {
            best = QString::fromLatin1(fields[0]);
            bestMetric = metric;
        }
    }
    return best;
}

QString defaultRouteInterfaceIpv6(const QByteArray& procNetIpv6Route)
{
    // Destination, its prefix length, source, its prefix length, next hop, metric, reference
    // count, use, flags, interface; no header.
    QString best;
    unsigned bestMetric = std::numeric_limits<unsigned>::max();
    for (const QByteArray& line : procNetIpv6Route.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10) continue;
        unsigned prefix = 0;
        unsigned metric = 0;
        unsigned flags = 0;
        // Every number in this table, the metric included, is hexadecimal.
        if (!hexNumber(fields[1], prefix) || !hexNumber(fields[5], metric) ||
            !hexNumber(fields[8], flags))
            continue;
        // A default route is the all-zero 32-digit destination with prefix length 0.
        if (fields[0].size() != 32 || !allZeros(fields[0]) || prefix != 0) continue;
        // Routes on lo are passed over, since a phone cannot reach this machine through loopback.
        if (!(flags & kRouteUp) || (flags & kRouteReject) || fields[9] == "lo") continue;
        if (best.isEmpty() || metric < bestMetric) {
            best = QString::fromLatin1(fields[9]);
            bestMetric = metric;
        }
    }
    return best;
}

QList<QHostAddress> phoneAddresses(bool withIpv6)
{
    const QString routeIpv4 = defaultRouteInterface(readTable("/proc/net/route"));
    const QString routeIpv6 =
        withIpv6 ? defaultRouteInterfaceIpv6(readTable("/proc/net/ipv6_route")) : QString();
    QList<QHostAddress> others;
    QHostAddress byRouteIpv4;
    QHostAddress byRouteIpv6;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback()) continue;
            if (ip.protocol() == QAbstractSocket::IPv4Protocol) {
                // Only the first IPv4 address of the default-route interface is promoted; its
                // other addresses join the rest.
                if (byRouteIpv4.isNull() && interface.name() == routeIpv4)
                    byRouteIpv4 = ip;
                else
                    others << ip;
            } else if (withIpv6 && ip.protocol() == QAbstractSocket::IPv6Protocol &&
                       !ip.isLinkLocal()) {
                // Link-local addresses never get here, so the promoted IPv6 address is a routable
                // one.
                if (byRouteIpv6.isNull() && interface.name() == routeIpv6)
                    byRouteIpv6 = ip;
                else
                    others << ip;
            }
        }
    }
    // IPv4 first: the address a person types most easily.
    std::stable_partition(others.begin(), others.end(), [](const QHostAddress& address) {
        return address.protocol() == QAbstractSocket::IPv4Protocol;
    });
    if (!byRouteIpv6.isNull()) others.prepend(byRouteIpv6);
    // Prepended after the IPv6 one, so the IPv4 route address ends up first and the IPv6 route
    // address second.
    if (!byRouteIpv4.isNull()) others.prepend(byRouteIpv4);
    return others;
}

} // namespace platform
