#include "platform/Winsock.h"

#include <QHash>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <utility>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform
{

namespace
{

int errorNumber(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::SocketAccessError:
        return kSckAccessDenied;
    case QAbstractSocket::AddressInUseError:
        return kSckAddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return kSckAddressNotAvail;
    case QAbstractSocket::NetworkError:
        return kSckNetworkDown;
    case QAbstractSocket::SocketResourceError:
        return kSckNoBufferSpace;
    case QAbstractSocket::SocketTimeoutError:
        return kSckTimedOut;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return kSckUnsupported;
    default:
        return kSckNetworkFailureBase + static_cast<int>(error);
    }
}

QString dotted(const QHostAddress& address)
{
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(ipv4).toString() : address.toString();
}

// Most bytes kept for a client beyond what the system buffers for it: minutes of a radio's
// output at its fastest.
constexpr qint64 kSendQueueLimit = 1024 * 1024;

// A peer that vanished without closing (no FIN, no RST) fails the connection with an error event
// instead of holding it open for ever.
void detectDeadPeer(qintptr descriptor)
{
    if (descriptor < 0) return;
    const int fd = static_cast<int>(descriptor);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
    const unsigned int timeout = kUnacknowledgedTimeoutMs;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

// Sends what the system takes at once, without waiting; returns how much that was.
qsizetype sendNow(qintptr descriptor, const QByteArray& data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(int(descriptor), data.constData() + sent,
                                 size_t(data.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break; // full (EAGAIN) or failed: the socket object carries on from here
    }
    return sent;
}

} // namespace

struct Winsock::Private {
    int protocol = 0;
    int localPort = 0;
    QHostAddress listenAddress{QHostAddress::AnyIPv4};
    short state = sckClosed;

    QTcpServer* server = nullptr;
    QTcpSocket* connection = nullptr;
    QString remoteHostIP;
    int remotePort = 0;
    // The client closed while data it sent was still waiting; Closed follows the last GetData.
    bool closePending = false;
    quint64 getDataCalls = 0;
    // Raises DataArrival again while data that a handler held back is still waiting.
    QTimer* reminder = nullptr;

    // Connections announced by ConnectionRequest and not yet accepted.
    QHash<int, QTcpSocket*> requests;
    int nextRequestID = 1;
};

Winsock::Winsock(QObject* parent) : QObject(parent), d(new Private)
{
    d->reminder = new QTimer(this);
    d->reminder->setSingleShot(true);
    d->reminder->setInterval(kDataReminderMs);
    connect(d->reminder, &QTimer::timeout, this, [this] { raiseDataArrival(); });
}

Winsock::~Winsock()
{
    // Children of this object; detach them so no signal reaches a half-destroyed object.
    if (d->server) d->server->disconnect(this);
    if (d->connection) d->connection->disconnect(this);
}

int Winsock::Protocol() const
{
    return d->protocol;
}

void Winsock::setProtocol(int protocol)
{
    if (protocol != 0)
        throw SocketError(
            kSckInvalidPropertyValue,
            QStringLiteral("Protocol %1 is not supported: only TCP (0)").arg(protocol));
    d->protocol = protocol;
}

int Winsock::LocalPort() const
{
    return d->localPort;
}

void Winsock::setLocalPort(int port)
{
    if (port < 0 || port > 65535)
        throw SocketError(kSckInvalidPropertyValue,
                          QStringLiteral("Invalid port number %1: use 0 to 65535").arg(port));
    d->localPort = port;
}

QString Winsock::LocalIP() const
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
                return ip.toString();
        }
    }
    return QStringLiteral("127.0.0.1");
}

QString Winsock::RemoteHostIP() const
{
    return d->remoteHostIP;
}

int Winsock::RemotePort() const
{
    return d->remotePort;
}

short Winsock::State() const
{
    return d->state;
}

void Winsock::setListenAddress(const QHostAddress& address)
{
    d->listenAddress = address;
}

QHostAddress Winsock::LocalAddress() const
{
    if (d->connection) return d->connection->localAddress();
    if (d->server) return d->server->serverAddress();
    return d->listenAddress;
}

void Winsock::Listen()
{
    if (d->state != sckClosed)
        throw SocketError(
            kSckBadState,
            QStringLiteral("Cannot listen on port %1: the socket is not closed").arg(d->localPort));
    auto* server = new QTcpServer(this);
    if (!server->listen(d->listenAddress, static_cast<quint16>(d->localPort))) {
        const SocketError error(errorNumber(server->serverError()),
                                QStringLiteral("Cannot listen on port %1: %2")
                                    .arg(d->localPort)
                                    .arg(server->errorString()));
        delete server;
        throw error;
    }
    d->server = server;
    d->localPort = server->serverPort();
    d->state = sckListening;

    connect(server, &QTcpServer::newConnection, this, [this, server] {
        // Take every connection at once: a later close of the server would discard them.
        QList<QTcpSocket*> incoming;
        while (QTcpSocket* socket = server->nextPendingConnection())
            incoming.append(socket);
        for (QTcpSocket* socket : incoming) {
            socket->setParent(this);
            const int id = d->nextRequestID++;
            d->requests.insert(id, socket);
            emit ConnectionRequest(id);
            // Not accepted: the client is refused.
            if (QTcpSocket* left = d->requests.take(id)) {
                left->abort();
                left->deleteLater();
            }
        }
    });
    connect(server, &QTcpServer::acceptError, this,
            [this, server](QAbstractSocket::SocketError error) {
                // Raised from the event loop: the handler closes and listens again, which must
                // not happen inside the server's own notification.
                const int number = errorNumber(error);
                const QString description = server->errorString();
                QMetaObject::invokeMethod(
                    this,
                    [this, server, number, description] {
                        if (server == d->server) emit Error(number, description);
                    },
                    Qt::QueuedConnection);
            });
}

void Winsock::Accept(int requestID)
{
    if (d->state != sckClosed)
        throw SocketError(kSckBadState,
                          QStringLiteral("Cannot accept a connection: the socket is not closed"));
    QTcpSocket* socket = d->requests.take(requestID);
    if (!socket)
        throw SocketError(kSckInvalidOp,
                          QStringLiteral("No connection request %1 is pending").arg(requestID));

    d->connection = socket;
    d->remoteHostIP = dotted(socket->peerAddress());
    d->remotePort = socket->peerPort();
    d->closePending = false;
    d->state = sckConnected;
    // Each reply to the client goes out at once instead of waiting for the previous one's ack.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A client that sends faster than we pass data on is slowed down by the system, not queued.
    socket->setReadBufferSize(kSockReadBufferSize);
    detectDeadPeer(socket->socketDescriptor());

    connect(socket, &QTcpSocket::readyRead, this, [this] { raiseDataArrival(); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
        if (socket == d->connection && socket->bytesToWrite() == 0) emit SendComplete();
    });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError error) {
                // The client's close (orderly or reset) arrives as disconnected.
                if (socket != d->connection || error == QAbstractSocket::RemoteHostClosedError ||
                    d->state != sckConnected)
                    return;
                d->state = sckError;
                const int number = errorNumber(error);
                const QString description = socket->errorString();
                QMetaObject::invokeMethod(
                    this,
                    [this, socket, number, description] {
                        if (socket == d->connection && d->state == sckError)
                            emit Error(number, description);
                    },
                    Qt::QueuedConnection);
            });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (socket != d->connection || d->state != sckConnected) return;
        d->state = sckClosing;
        d->closePending = true;
        if (socket->bytesAvailable() == 0) raiseClosedLater();
    });
}

void Winsock::raiseDataArrival()
{
    QTcpSocket* socket = d->connection;
    if (!socket || socket->bytesAvailable() == 0) return;
    const quint64 takenBefore = d->getDataCalls;
    emit DataArrival(static_cast<int>(socket->bytesAvailable()));
    if (socket != d->connection || socket->bytesAvailable() == 0) return;
    if (d->getDataCalls == takenBefore) {
        // The handler held the data back (the radio is busy). Ask again later rather than rely
        // on whatever was to make room, so that data never waits for an event that is not coming.
        d->reminder->start();
        return;
    }
    // Data that came in while the handler ran (a modal box spins the event loop) raises no
    // readyRead of its own; announce it once the handler has returned.
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
            if (socket == d->connection) raiseDataArrival();
        },
        Qt::QueuedConnection);
}

void Winsock::raiseClosedLater()
{
    if (!d->closePending) return;
    d->closePending = false;
    QTcpSocket* socket = d->connection;
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
            if (socket == d->connection && d->state == sckClosing) emit Closed();
        },
        Qt::QueuedConnection);
}

void Winsock::SendData(const QByteArray& data)
{
    if (d->state != sckConnected)
        throw SocketError(kSckBadState, QStringLiteral("Cannot send: no client is connected"));
    if (data.isEmpty()) return;
    QTcpSocket* const connection = d->connection;
    // Handed to the system now rather than on the next pass of the event loop: the caller (the
    // radio's receive path) still has the monitor box to update, and the reply must not wait for
    // that. Straight to the system while nothing waits before it: the socket object would
    // switch its write notification on and off again for every reply, and with the GLib event
    // loop each switch costs system calls of its own.
    const qsizetype sent =
        connection->bytesToWrite() == 0 ? sendNow(connection->socketDescriptor(), data) : 0;
    if (sent == data.size()) {
        emit SendComplete();
        return;
    }
    // What the system did not take waits in the socket object, which also reports a failure.
    connection->write(data.constData() + sent, data.size() - sent);
    connection->flush();
    // A client that has stopped reading would otherwise have everything the radio says kept for
    // it, without end; it is failed like a broken connection instead.
    if (d->connection->bytesToWrite() > kSendQueueLimit && d->state == sckConnected) {
        QTcpSocket* socket = d->connection;
        d->state = sckError;
        QMetaObject::invokeMethod(
            this,
            [this, socket] {
                if (socket == d->connection && d->state == sckError)
                    emit Error(kSckNoBufferSpace,
                               QStringLiteral("The client does not take what is sent to it: "
                                              "more than %1 KiB are waiting")
                                   .arg(kSendQueueLimit / 1024));
            },
            Qt::QueuedConnection);
    }
}

QByteArray Winsock::GetData()
{
    if (!d->connection) return {};
    ++d->getDataCalls;
    const QByteArray data = d->connection->readAll();
    if (d->closePending && d->connection->bytesAvailable() == 0) raiseClosedLater();
    return data;
}

qint64 Winsock::BytesReceived() const
{
    return d->connection ? d->connection->bytesAvailable() : 0;
}

qint64 Winsock::BytesToWrite() const
{
    return d->connection ? d->connection->bytesToWrite() : 0;
}

qintptr Winsock::SocketHandle() const
{
    if (d->connection) return d->connection->socketDescriptor();
    if (d->server) return d->server->socketDescriptor();
    return -1;
}

void Winsock::Close()
{
    if (QTcpServer* server = std::exchange(d->server, nullptr)) {
        server->disconnect(this);
        // Stops listening at once, so the system refuses further clients.
        server->close();
        server->deleteLater();
    }
    if (QTcpSocket* socket = std::exchange(d->connection, nullptr)) {
        socket->disconnect(this);
        socket->abort();
        // Close may run inside one of this socket's own signals.
        socket->deleteLater();
    }
    d->reminder->stop();
    d->closePending = false;
    d->state = sckClosed;
}

} // namespace platform
