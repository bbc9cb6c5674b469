#pragma once

#include "core/relay/AllowList.h"
#include "core/relay/CommandRouter.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>

namespace core
{

// What the station serves, as both faces choose it: the options of the service, the window's
// port box and its Server menu. The core checks it once, with one set of rules and messages.
struct StationSettings {
    // Clients of all kinds, TCP and local ports, at most.
    static constexpr int kMaxClients = CommandRouter::kMaxClients;
    static constexpr int kDefaultTcpPort = 2001;

    QHostAddress listenAddress{QHostAddress::AnyIPv4};
    int tcpPort = kDefaultTcpPort;
    AllowList allow;
    // TCP clients served at once; above 1, or with local ports, the radio is shared.
    int clients = 1;
    // Paths of links to pseudo-terminals that programs on this computer open as the radio.
    QStringList localPorts;

    bool shared() const { return clients > 1 || !localPorts.isEmpty(); }
    // The first mistake, or nothing.
    std::optional<QString> check() const;
};

// Each rule once. Every message names the value it refuses.
// A TCP port: a whole number from 1 to 65535.
std::optional<int> parseTcpPort(const QString& text, QString* error = nullptr);
// TCP clients and local ports together.
std::optional<QString> checkClients(int clients, qsizetype localPorts);
// Local ports: full paths of links to make, each once, in a folder that exists, where nothing
// but a stale link of an earlier run stands.
std::optional<QString> checkLocalPorts(const QStringList& paths);

} // namespace core
