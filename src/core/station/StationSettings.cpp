/*
 * Validates the station settings, each rule returning either the message for the first refused
 * value or nothing. check runs them in a fixed order (TCP port, client counts, local ports) and
 * stops at the first message, so the operator sees one mistake at a time.
 */
#include "core/station/StationSettings.h"

#include "platform/LocalPort.h"

namespace core
{

namespace
{
const char kBadTcpPort[] = "Invalid port number \"%1\": enter a whole number from 1 to 65535.";
const char kBadClients[] = "TCP clients at once must be a number from 1 to %1, not %2.";
const char kTooMany[] = "%1 TCP clients and %2 local ports make %3 clients; at most %4.";
const char kTwice[] = "The local port %1 is given twice.";
const char kNotAbsolute[] = "A local port is the full path of a link to make, not \"%1\".";
} // namespace

std::optional<int> parseTcpPort(const QString& text, QString* error)
{
    bool valid = false;
    // Surrounding blanks are ignored, so " 2001 " passes; "0", "65536" and "abc" fail, and the
    // message quotes the text as entered.
    const int port = text.trimmed().toInt(&valid);
    if (valid && port >= 1 && port <= 65535) return port;
    if (error) *error = QString::fromLatin1(kBadTcpPort).arg(text);
    return std::nullopt;
}

std::optional<QString> checkClients(int clients, qsizetype localPorts)
{
    if (clients < 1 || clients > StationSettings::kMaxClients)
        return QString::fromLatin1(kBadClients).arg(StationSettings::kMaxClients).arg(clients);
    // The sum is checked only after clients alone is in range; for example 3 TCP clients and 2
    // local ports give a total of 5, compared with kMaxClients.
    const qsizetype total = clients + localPorts;
    if (total > StationSettings::kMaxClients)
        return QString::fromLatin1(kTooMany)
            .arg(clients)
            .arg(localPorts)
            .arg(total)
            .arg(StationSettings::kMaxClients);
    return std::nullopt;
}

std::optional<QString> checkLocalPorts(const QStringList& paths)
{
    for (const QString& path : paths) {
        // Checks run path by path, and the first failing path gives the message; "/" alone fails
        // because it both starts and ends with a slash.
        if (!path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/')))
            return QString::fromLatin1(kNotAbsolute).arg(path);
        // A repeated path is reported at its first occurrence, before the platform check runs on
        // it.
        if (paths.count(path) > 1) return QString::fromLatin1(kTwice).arg(path);
        if (const QString why = platform::LocalPort::whyNot(path); !why.isEmpty()) return why;
    }
    return std::nullopt;
}

std::optional<QString> StationSettings::check() const
{
    QString error;
    // The number is turned back into text so that the port rule and its message are the same ones
    // the port box uses.
    if (!parseTcpPort(QString::number(tcpPort), &error)) return error;
    if (auto clientsError = checkClients(clients, localPorts.size())) return clientsError;
    return checkLocalPorts(localPorts);
}

} // namespace core
