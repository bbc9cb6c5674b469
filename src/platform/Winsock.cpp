#include "platform/Winsock.h"

#include "platform/DefaultRoute.h"
#include "platform/DirectNotifier.h"
#include "platform/TcpKeepAlive.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <utility>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Turned away without a byte. An orderly close, not a reset: some clients (Qt's among them) take
// a reset that comes while they are still setting up as a reason to connect again at once.
void refuse(QTcpSocket* socket)
{
    socket->abort();
    socket->deleteLater();
}

// The kernel's view of the connection. An answer too short to hold the times read here counts as
// none: qemu-user hands on only an int's worth of it, which left them zero, so a client that had
// ended its sending looked busy for ever and was never closed.
bool tcpInfo(int fd, tcp_info& info)
{
    constexpr socklen_t kNeeded =
        offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv;
    static_assert(offsetof(tcp_info, tcpi_last_data_sent) < kNeeded);
    socklen_t size = sizeof info;
    return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= kNeeded;
}

// Sends what the system takes at once, without waiting; returns how much that was. `error` is
// the system's error number when sending failed, else 0 (also when the system is merely full).
QUARROW_HOT qsizetype sendNow(int fd, const char* data, qsizetype size, int& error)
{
    error = 0;
    qsizetype sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size_t(size - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        break;
    }
    return sent;
}

// The client went away, as far as the connection's errors tell: an orderly close or a reset.
bool peerGone(int error)
{
    return error == ECONNRESET || error == EPIPE;
}

int errorNumberOf(int systemError)
{
    switch (systemError) {
    case ETIMEDOUT:
        return kSckTimedOut;
    case ENOBUFS:
    case ENOMEM:
        return kSckNoBufferSpace;
    default:
        return kSckNetworkDown;
    }
}

// Connections announced by ConnectionRequest and not yet accepted, by request: any socket object
// may accept one, so that a listener can hand its clients to objects of their own.
QHash<int, QTcpSocket*>& pendingRequests()
{
    static QHash<int, QTcpSocket*> requests;
    return requests;
}

int nextRequestID()
{
    static int next = 0;
    next = next == INT_MAX ? 1 : next + 1;
    return next;
}

} // namespace

struct Winsock::Private final : DirectNotifier::Handler {
    explicit Private(Winsock* q) : q(q) {}

    Winsock* q;
    int protocol = 0;
    int localPort = 0;
    QHostAddress listenAddress{QHostAddress::AnyIPv4};
    short state = sckClosed;

    QTcpServer* server = nullptr;
    // The client connection, on its own descriptor: the relay's hot path reads and writes it
    // directly, with one system call each way and no copy it does not need.
    int fd = -1;
    // Tells the closures queued for one connection from those of the next.
    quint64 connectionSerial = 0;
    DirectNotifier* readNotifier = nullptr;
    DirectNotifier* writeNotifier = nullptr;
    QByteArray received;   // from the client, not yet taken with GetData
    QByteArray outQueue;   // for the client, not yet taken by the system
    qsizetype outSent = 0; // of outQueue
    bool inDataArrival = false;
    QHostAddress localAddress;
    QString remoteHostIP;
    int remotePort = 0;
    // The client closed while data it sent was still waiting; Closed follows the last GetData.
    bool closePending = false;
    quint64 getDataCalls = 0;
    // Raises DataArrival again while data that a handler held back is still waiting.
    QTimer* reminder = nullptr;
    // The client has ended its sending side; the connection closes once sending has been quiet.
    bool sendingEnded = false;
    // Since the client ended its sending, or since we last sent it something after that: what
    // counts as quiet where the kernel's own last-send time cannot be read.
    QElapsedTimer quietSince;
    QTimer* drainCheck = nullptr;

    qsizetype queuedOut() const { return outQueue.size() - outSent; }
    // A client is served, or has closed and may still have data to hand over.
    bool hasClient() const { return fd >= 0 || state == sckClosing; }
    void dropConnection();
    void descriptorReady(DirectNotifier* notifier) override;
};

QUARROW_HOT void Winsock::Private::descriptorReady(DirectNotifier* notifier)
{
    if (notifier->type() == QSocketNotifier::Read)
        q->readClient();
    else
        q->writeClient();
}

void Winsock::Private::dropConnection()
{
    // The notifiers may be the ones running this; let them go when control returns.
    for (QSocketNotifier* notifier : {readNotifier, writeNotifier}) {
        if (!notifier) continue;
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    readNotifier = writeNotifier = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    ++connectionSerial;
    received.clear();
    outQueue.clear();
    outSent = 0;
    inDataArrival = false;
    sendingEnded = false;
    drainCheck->stop();
}

Winsock::Winsock(QObject* parent) : QObject(parent), d(new Private(this))
{
    d->reminder = new QTimer(this);
    d->reminder->setSingleShot(true);
    d->reminder->setInterval(kDataReminderMs);
    connect(d->reminder, &QTimer::timeout, this, [this] { raiseDataArrival(); });
    d->drainCheck = new QTimer(this);
    d->drainCheck->setSingleShot(true);
    connect(d->drainCheck, &QTimer::timeout, this, [this] { checkDrained(); });
}

Winsock::~Winsock()
{
    // Children of this object; detach them so that nothing reaches a half-destroyed object.
    if (d->server) d->server->disconnect(this);
    if (d->readNotifier) d->readNotifier->detach();
    if (d->writeNotifier) d->writeNotifier->detach();
    if (d->fd >= 0) ::close(d->fd);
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
    const QList<QHostAddress> addresses = phoneAddresses();
    return addresses.isEmpty() ? QStringLiteral("127.0.0.1") : addresses.first().toString();
}

QString Winsock::RemoteHostIP() const
{
    return d->remoteHostIP;
}

int Winsock::RemotePort() const
{
    return d->remotePort;
}

QUARROW_HOT short Winsock::State() const
{
    return d->state;
}

void Winsock::setListenAddress(const QHostAddress& address)
{
    d->listenAddress = address;
}

QHostAddress Winsock::LocalAddress() const
{
    if (d->hasClient()) return d->localAddress;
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
            const int id = nextRequestID();
            pendingRequests().insert(id, socket);
            // The served client's last bytes or its end of sending may wait with the system in
            // this same round; the handler judges the newcomer on them.
            CatchUp();
            if (pendingRequests().contains(id)) emit ConnectionRequest(id);
            // Not accepted: the client is refused.
            if (QTcpSocket* left = pendingRequests().take(id)) refuse(left);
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
    if (d->state != sckClosed && d->state != sckListening)
        throw SocketError(kSckBadState,
                          QStringLiteral("Cannot accept a connection: a client is connected"));
    QTcpSocket* socket = pendingRequests().take(requestID);
    if (!socket)
        throw SocketError(kSckInvalidOp,
                          QStringLiteral("No connection request %1 is pending").arg(requestID));

    d->remoteHostIP = dotted(socket->peerAddress());
    d->remotePort = socket->peerPort();
    d->localAddress = socket->localAddress();
    d->closePending = false;
    d->sendingEnded = false;
    d->state = sckConnected;
    // Whatever Qt's socket has read already (a box may have let it run) comes first.
    d->received = socket->readAll();
    // The connection goes on with a descriptor of its own; Qt's socket and its descriptor go.
    const qintptr original = socket->socketDescriptor();
    d->fd = original >= 0 ? ::fcntl(int(original), F_DUPFD_CLOEXEC, 0) : -1;
    socket->abort();
    socket->deleteLater();
    if (d->fd >= 0) {
        ::fcntl(d->fd, F_SETFL, ::fcntl(d->fd, F_GETFL) | O_NONBLOCK);
        detectDeadPeer(d->fd);
        d->readNotifier = new DirectNotifier(d->fd, QSocketNotifier::Read, true, this, d.get());
        d->writeNotifier = new DirectNotifier(d->fd, QSocketNotifier::Write, false, this, d.get());
    } else {
        // The client was gone before it was served; what it sent is still handed over.
        d->state = sckClosing;
        d->closePending = true;
    }
    if (d->received.isEmpty()) {
        raiseClosedLater();
        return;
    }
    const quint64 serial = d->connectionSerial;
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            if (serial == d->connectionSerial) raiseDataArrival();
        },
        Qt::QueuedConnection);
}

QUARROW_HOT void Winsock::readClient()
{
    // A client that sends faster than we pass data on is slowed down by the system, not queued:
    // reading stops while kSockReadBufferSize bytes wait for GetData.
    bool gotData = false;
    int error = 0;
    bool gone = false;
    bool ended = false;
    while (d->received.size() < kSockReadBufferSize) {
        char chunk[16 * 1024];
        const qsizetype room =
            qMin<qsizetype>(sizeof chunk, kSockReadBufferSize - d->received.size());
        const ssize_t n = ::read(d->fd, chunk, size_t(room));
        if (n > 0) {
            d->received.append(chunk, n);
            gotData = true;
            // Less than asked for: nothing more just now, and the notifier tells of the rest.
            if (n < room) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0)
            ended = true;
        else if (peerGone(errno))
            gone = true;
        else
            error = errno;
        break;
    }
    if (d->received.size() >= kSockReadBufferSize) d->readNotifier->setEnabled(false);
    // The client's last bytes may come in the same round as its close: they are announced
    // still, and the close is raised once they have been taken.
    if (ended) clientEndedSending();
    if (gone) peerClosed();
    if (error != 0) {
        connectionFailed(error);
        return;
    }
    // Data that comes in while a handler runs (a modal box spins the event loop) is announced
    // once that handler has returned.
    if (gotData && !d->inDataArrival) raiseDataArrival();
}

void Winsock::writeClient()
{
    int error = 0;
    d->outSent += sendNow(d->fd, d->outQueue.constData() + d->outSent, d->queuedOut(), error);
    if (error != 0) {
        connectionFailed(error);
        return;
    }
    if (d->queuedOut() > 0) {
        if (d->outSent > d->outQueue.size() / 2) {
            d->outQueue.remove(0, d->outSent);
            d->outSent = 0;
        }
        d->writeNotifier->setEnabled(true);
        return;
    }
    d->outQueue.clear();
    d->outSent = 0;
    d->writeNotifier->setEnabled(false);
    emit SendComplete();
}

void Winsock::peerClosed()
{
    if (d->state != sckConnected) return;
    // Nothing more comes, and nothing more can be sent.
    if (d->readNotifier) d->readNotifier->setEnabled(false);
    if (d->writeNotifier) d->writeNotifier->setEnabled(false);
    d->state = sckClosing;
    d->closePending = true;
    if (d->received.isEmpty()) raiseClosedLater();
}

void Winsock::clientEndedSending()
{
    if (d->state != sckConnected || d->sendingEnded) return;
    d->sendingEnded = true;
    // Nothing more comes; the notifier would only report the end again and again.
    if (d->readNotifier) {
        d->readNotifier->setEnabled(false);
        d->readNotifier->deleteLater();
        d->readNotifier = nullptr;
    }
    d->quietSince.start();
    d->drainCheck->start(kHalfCloseQuietMs);
}

void Winsock::checkDrained()
{
    if (d->state != sckConnected || !d->sendingEnded) return;
    // The system knows when it last put data on the wire; our own last send stands in where it
    // cannot say. Sends are timed only once the client has ended its sending.
    qint64 quiet = d->quietSince.elapsed();
    tcp_info info{};
    if (tcpInfo(d->fd, info)) quiet = qMin<qint64>(quiet, info.tcpi_last_data_sent);
    if (d->queuedOut() == 0 && quiet >= kHalfCloseQuietMs) {
        peerClosed();
        return;
    }
    d->drainCheck->start(int(qMax<qint64>(kHalfCloseQuietMs - quiet, 20)));
}

void Winsock::CatchUp()
{
    if (d->state == sckConnected && d->readNotifier && d->readNotifier->isEnabled()) readClient();
}

void Winsock::connectionFailed(int systemError)
{
    if (peerGone(systemError))
        peerClosed();
    else
        failConnection(errorNumberOf(systemError),
                       QString::fromLocal8Bit(std::strerror(systemError)));
}

void Winsock::failConnection(int number, const QString& description)
{
    if (d->state != sckConnected) return;
    if (d->readNotifier) d->readNotifier->setEnabled(false);
    if (d->writeNotifier) d->writeNotifier->setEnabled(false);
    d->state = sckError;
    // Raised from the event loop: the handler closes and listens again, which must not happen
    // inside the caller's own steps.
    const quint64 serial = d->connectionSerial;
    QMetaObject::invokeMethod(
        this,
        [this, serial, number, description] {
            if (serial == d->connectionSerial && d->state == sckError)
                emit Error(number, description);
        },
        Qt::QueuedConnection);
}

QHostAddress Winsock::RequestRemoteHost(int requestID) const
{
    const QTcpSocket* socket = pendingRequests().value(requestID);
    return socket ? socket->peerAddress() : QHostAddress();
}

int Winsock::RequestRemotePort(int requestID) const
{
    const QTcpSocket* socket = pendingRequests().value(requestID);
    return socket ? socket->peerPort() : 0;
}

bool Winsock::ClientEndedSending() const
{
    return d->sendingEnded;
}

int Winsock::ClientSilentMs() const
{
    if (d->fd < 0) return -1;
    tcp_info info{};
    if (!tcpInfo(d->fd, info)) return -1;
    return int(qMin<quint32>(info.tcpi_last_data_recv, INT_MAX));
}

QUARROW_HOT void Winsock::raiseDataArrival()
{
    if (!d->hasClient() || d->received.isEmpty()) return;
    const quint64 serial = d->connectionSerial;
    const quint64 takenBefore = d->getDataCalls;
    d->inDataArrival = true;
    emit DataArrival(static_cast<int>(d->received.size()));
    if (serial != d->connectionSerial) return;
    d->inDataArrival = false;
    if (d->received.isEmpty()) return;
    if (d->getDataCalls == takenBefore) {
        // The handler held the data back (the radio is busy). Ask again later rather than rely
        // on whatever was to make room, so that data never waits for an event that is not coming.
        d->reminder->start();
        return;
    }
    // Data that came in while the handler ran; announce it once the handler has returned.
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            if (serial == d->connectionSerial) raiseDataArrival();
        },
        Qt::QueuedConnection);
}

void Winsock::raiseClosedLater()
{
    if (!d->closePending) return;
    d->closePending = false;
    const quint64 serial = d->connectionSerial;
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            if (serial == d->connectionSerial && d->state == sckClosing) emit Closed();
        },
        Qt::QueuedConnection);
}

QUARROW_HOT void Winsock::SendData(const QByteArray& data)
{
    if (d->state != sckConnected)
        throw SocketError(kSckBadState, QStringLiteral("Cannot send: no client is connected"));
    if (data.isEmpty()) return;
    if (d->sendingEnded) d->quietSince.start();
    // Handed to the system now rather than on the next pass of the event loop: the caller (the
    // radio's receive path) still has the monitor box to update, and the reply must not wait for
    // that. Bytes go out in the order given, behind anything still queued.
    if (d->queuedOut() == 0) {
        int error = 0;
        const qsizetype sent = sendNow(d->fd, data.constData(), data.size(), error);
        if (error != 0) {
            connectionFailed(error);
            return;
        }
        if (sent == data.size()) {
            emit SendComplete();
            return;
        }
        d->outQueue = data.mid(sent);
        d->outSent = 0;
    } else {
        d->outQueue.append(data);
    }
    d->writeNotifier->setEnabled(true);
    // A client that has stopped reading would otherwise have everything the radio says kept for
    // it, without end; it is failed like a broken connection instead.
    if (d->queuedOut() > kSendQueueLimit)
        failConnection(kSckNoBufferSpace,
                       QStringLiteral("The client does not take what is sent to it: "
                                      "more than %1 KiB are waiting")
                           .arg(kSendQueueLimit / 1024));
}

QUARROW_HOT QByteArray Winsock::GetData()
{
    if (!d->hasClient()) return {};
    ++d->getDataCalls;
    const QByteArray data = std::exchange(d->received, QByteArray());
    // Room again: reading resumes where it stopped for the buffer.
    if (d->state == sckConnected && d->readNotifier) d->readNotifier->setEnabled(true);
    if (d->closePending) raiseClosedLater();
    return data;
}

qint64 Winsock::BytesReceived() const
{
    return d->received.size();
}

qint64 Winsock::BytesToWrite() const
{
    return d->queuedOut();
}

qintptr Winsock::SocketHandle() const
{
    if (d->fd >= 0) return d->fd;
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
    d->dropConnection();
    d->reminder->stop();
    d->closePending = false;
    d->state = sckClosed;
}

void Winsock::Disconnect()
{
    d->dropConnection();
    d->reminder->stop();
    d->closePending = false;
    d->state = d->server ? sckListening : sckClosed;
}

} // namespace platform
