#pragma once

#include <QHostAddress>
#include <QString>
#include <functional>

namespace core
{

// Where the server listens, as its status line tells it.
struct ListenPoint {
    QHostAddress address;
    int port = 0;
    // The address a phone on the station's network should use.
    QString localIP;
};

// The server's texts that differ between the window and the service.
struct ServerWording {
    // The listening line, "\r\n" included.
    std::function<QString(const ListenPoint& point)> listeningLine;
    // The server status when a client sends while the radio's port is closed.
    QString notConnectedToK3;
    // The server status when a client has been accepted, "\r\n" included; none when unset.
    std::function<QString(const QString& remoteIP, int remotePort)> connectedLine;
    // The box shown when the one client has closed the connection: text and title.
    QString clientClosed;
    QString clientClosedTitle;
    // The server status after listening failed; empty for none.
    QString notListening;
    // A box when the one client closes or its connection fails; otherwise the client's event
    // says it.
    bool boxPerClient = true;
};

} // namespace core
