#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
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

private:
    QList<QPair<QHostAddress, int>> m_ranges;
    QString m_text;
};

} // namespace core
