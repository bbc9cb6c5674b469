#include "core/relay/AllowList.h"

#include <QStringList>
#include <algorithm>

namespace core
{

namespace
{
// Loopback, link-local, private and carrier-grade NAT (where VPN meshes put their peers).
const char* const kLocalRanges[] = {
    "127.0.0.0/8",   "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "100.64.0.0/10", "::1/128",    "fc00::/7",      "fe80::/10",
};

// An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d; it is judged as the IPv4 address.
QHostAddress plain(const QHostAddress& address)
{
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(ipv4);
    QHostAddress bare = address;
    bare.setScopeId(QString());
    return bare;
}

std::optional<QPair<QHostAddress, int>> parseRange(const QString& entry)
{
    const QString addressText = entry.section(QLatin1Char('/'), 0, 0);
    const QString prefixText = entry.section(QLatin1Char('/'), 1);
    QHostAddress address;
    // Only whole addresses: "10/8" or a host name is more likely a slip than meant.
    if (addressText.isEmpty() || !address.setAddress(addressText) || !address.scopeId().isEmpty())
        return std::nullopt;
    const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    // The system also reads "10" or "10.1" as IPv4 addresses; only the dotted quad is meant.
    if (v4 && addressText.count(QLatin1Char('.')) != 3) return std::nullopt;
    const int width = v4 ? 32 : 128;
    int prefix = width;
    if (entry.contains(QLatin1Char('/'))) {
        bool ok = false;
        prefix = prefixText.toInt(&ok);
        if (!ok || prefixText.isEmpty() || !prefixText.at(0).isDigit() || prefix > width)
            return std::nullopt;
    }
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (!v4 && mapped && prefix >= 96) return qMakePair(QHostAddress(ipv4), prefix - 96);
    return qMakePair(address, prefix);
}
} // namespace

AllowList::AllowList()
{
    for (const char* range : kLocalRanges)
        m_ranges.append(*parseRange(QString::fromLatin1(range)));
    m_text = QString::fromLatin1(kLocalKeyword);
}

std::optional<AllowList> AllowList::parse(const QString& text, QString* error)
{
    AllowList list;
    list.m_ranges.clear();
    if (text.trimmed().isEmpty()) {
        if (error) *error = QStringLiteral("the list is empty");
        return std::nullopt;
    }
    QStringList entries;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString entry = part.trimmed();
        if (entry.isEmpty()) {
            if (error) *error = QStringLiteral("an empty entry");
            return std::nullopt;
        }
        if (entry.compare(QLatin1String(kLocalKeyword), Qt::CaseInsensitive) == 0) {
            list.m_ranges.append(AllowList().m_ranges);
            entries << QString::fromLatin1(kLocalKeyword);
            continue;
        }
        const std::optional<QPair<QHostAddress, int>> range = parseRange(entry);
        if (!range) {
            if (error)
                *error = QStringLiteral("\"%1\" is not an address or ADDRESS/PREFIX").arg(entry);
            return std::nullopt;
        }
        list.m_ranges.append(*range);
        list.m_given.append({entry, *range});
        entries << entry;
    }
    list.m_text = entries.join(QLatin1Char(','));
    return list;
}

bool AllowList::allows(const QHostAddress& address) const
{
    const QHostAddress peer = plain(address);
    for (const QPair<QHostAddress, int>& range : m_ranges)
        if (peer.isInSubnet(range)) return true;
    return false;
}

QStringList AllowList::entriesBeyondLocal() const
{
    const AllowList local;
    QStringList beyond;
    for (const auto& [entry, range] : m_given) {
        // CIDR ranges are nested or apart: one inside a local range has its start there and a
        // prefix at least as long.
        const bool inside = std::any_of(
            local.m_ranges.begin(), local.m_ranges.end(), [&range = range](const Range& home) {
                return range.second >= home.second && range.first.isInSubnet(home);
            });
        if (!inside) beyond << entry;
    }
    return beyond;
}

QStringList AllowList::ipv6Entries() const
{
    QStringList ipv6;
    for (const auto& [entry, range] : m_given)
        if (range.first.protocol() == QAbstractSocket::IPv6Protocol) ipv6 << entry;
    return ipv6;
}

} // namespace core
