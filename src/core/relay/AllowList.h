#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace core
{

// The addresses that may connect to the relay: whoever reaches its port can key the transmitter.
// A list of CIDR ranges ("10.0.0.0/8", "2001:db8::/32"; a bare address is the one host), and the
// keyword "local" for the ranges of this machine and of home and VPN networks.
class AllowList
{
public:
    static constexpr char kLocalKeyword[] = "local";

    // Only the local ranges.
    AllowList();
    // Parses a comma-separated list; on a mistake returns nothing and says why in `error`.
    static std::optional<AllowList> parse(const QString& text, QString* error = nullptr);

    bool allows(const QHostAddress& address) const;
    // The list as given, tidied ("local,198.51.100.7/32").
    QString text() const { return m_text; }

    // The entries given whose ranges reach beyond the local ones ("0.0.0.0/0", "198.51.100.7"):
    // whoever is there, on the internet too, may key the transmitter.
    QStringList entriesBeyondLocal() const;
    // The entries given that are IPv6 ranges ("local" is none of them): they apply only where
    // the relay listens on IPv6.
    QStringList ipv6Entries() const;

private:
    using Range = QPair<QHostAddress, int>;
    QList<Range> m_ranges;
    // Each entry other than "local", with its range.
    QList<QPair<QString, Range>> m_given;
    QString m_text;
};

} // namespace core
