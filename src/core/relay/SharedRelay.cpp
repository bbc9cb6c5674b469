#include "core/relay/SharedRelay.h"

#include "core/radio/RadioLink.h"
#include "platform/LocalPort.h"
#include "platform/MSComm.h"
#include "platform/TcpKeepAlive.h"
#include "platform/Winsock.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace core
{

namespace
{
const char kClientCame[] = "Client %1 connected (%2 of %3 clients)";
const char kClientLeft[] = "Client %1 disconnected (%2 of %3 clients)";
const char kClientDropped[] = "dropped: it read nothing while %1 bytes waited for it";
const char kRefused[] = "Client %1 refused: its address is not allowed";
const char kTurnedAway[] = "Client %1 turned away: %2 TCP clients connected already";
const char kLocalReady[] = "Local port %1 (%2) ready";
const char kLocalUnread[] = "Local port %1: no program reads it; bytes for it dropped";
const char kLeft[] = "left";
const char kSocketFailed[] = "left (%1)";

// What one read takes from a client at most: a few of the router's longest commands.
constexpr qint64 kReadChunk = 4096;

QString peerName(const QTcpSocket& socket)
{
    QHostAddress address = socket.peerAddress();
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) address = QHostAddress(v4);
    return address.toString() + QLatin1Char(':') + QString::number(socket.peerPort());
}
} // namespace

SharedRelay::SharedRelay(RadioLink& link, QObject* parent)
    : QObject(parent), m_link(link), m_router(*this, [this] { return now(); }),
      m_server(new QTcpServer(this))
{
    m_clock.start();
    m_pump.setSingleShot(true);
    m_pump.setTimerType(Qt::PreciseTimer);
    connect(&m_pump, &QTimer::timeout, this, &SharedRelay::pumpNow);
    m_expiry.setSingleShot(true);
    m_expiry.setTimerType(Qt::PreciseTimer);
    connect(&m_expiry, &QTimer::timeout, this, [this] {
        m_expiryAt = -1;
        m_router.expire();
        schedule();
    });
    connect(m_server, &QTcpServer::newConnection, this, &SharedRelay::acceptClients);
    connect(link.port(), &platform::MSComm::OutputDrained, this, &SharedRelay::pumpNow);
}

SharedRelay::~SharedRelay()
{
    // Nobody listens any more to the clients' leaving.
    blockSignals(true);
    close();
}

bool SharedRelay::openLocalPorts(const QStringList& paths, QString* error)
{
    for (const QString& path : paths) {
        int id = 0;
        while (id < CommandRouter::kMaxClients &&
               (m_clients[id].tcp || m_clients[id].local || m_router.hasClient(id)))
            ++id;
        auto* port = new platform::LocalPort(this);
        try {
            if (id == CommandRouter::kMaxClients)
                throw platform::Error(0,
                                      QStringLiteral("Local port %1: too many clients").arg(path));
            port->open(path);
        } catch (const platform::Error& failure) {
            delete port;
            if (error) *error = failure.description;
            close();
            return false;
        }
        m_router.addClient(id);
        m_clients[id].local = port;
        m_clients[id].name = path;
        connect(port, &platform::LocalPort::readyRead, this, [this, id] { readClient(id); });
        emit statusLine(QString::fromLatin1(kLocalReady).arg(path, port->devicePath()));
    }
    emit clientsChanged();
    return true;
}

bool SharedRelay::listen(const QHostAddress& address, quint16 port, QString* error)
{
    if (m_server->isListening()) m_server->close();
    if (m_server->listen(address, port)) return true;
    if (error) *error = m_server->errorString();
    return false;
}

bool SharedRelay::isListening() const
{
    return m_server->isListening();
}

QHostAddress SharedRelay::serverAddress() const
{
    return m_server->serverAddress();
}

quint16 SharedRelay::serverPort() const
{
    return m_server->serverPort();
}

void SharedRelay::close()
{
    m_server->close();
    dropTcpClients();
    for (int id = 0; id < CommandRouter::kMaxClients; ++id) {
        Client& client = m_clients[id];
        if (!client.local) continue;
        m_router.removeClient(id);
        delete std::exchange(client.local, nullptr);
        client = Client{};
    }
    m_pump.stop();
    m_expiry.stop();
    m_expiryAt = -1;
    emit clientsChanged();
}

void SharedRelay::dropTcpClients()
{
    bool dropped = false;
    for (int id = 0; id < CommandRouter::kMaxClients; ++id) {
        Client& client = m_clients[id];
        if (!client.tcp) continue;
        m_router.removeClient(id);
        QTcpSocket* socket = std::exchange(client.tcp, nullptr);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        client = Client{};
        dropped = true;
    }
    m_turnedAwayShown = false;
    if (dropped) emit clientsChanged();
}

QStringList SharedRelay::clientNames() const
{
    QStringList names;
    for (const Client& client : m_clients)
        if (client.tcp || client.local) names << client.name;
    return names;
}

int SharedRelay::capacity() const
{
    int total = m_tcpClients;
    for (const Client& client : m_clients)
        if (client.local) ++total;
    return total;
}

void SharedRelay::acceptClients()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        if (m_allow && !m_allow->allows(socket->peerAddress())) {
            // Closed at once; one line until an allowed client comes.
            if (!m_refusedShown)
                emit statusLine(QString::fromLatin1(kRefused).arg(peerName(*socket)));
            m_refusedShown = true;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_refusedShown = false;
        int tcpOn = 0;
        for (const Client& client : m_clients)
            if (client.tcp) ++tcpOn;
        int id = 0;
        while (id < CommandRouter::kMaxClients && (m_clients[id].tcp || m_clients[id].local))
            ++id;
        if (tcpOn >= m_tcpClients || id == CommandRouter::kMaxClients || !m_router.addClient(id)) {
            // Closed at once, before it can send anything; one line until a place frees up.
            if (!m_turnedAwayShown)
                emit statusLine(QString::fromLatin1(kTurnedAway).arg(peerName(*socket)).arg(tcpOn));
            m_turnedAwayShown = true;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Client& client = m_clients[id];
        client.tcp = socket;
        client.name = peerName(*socket);
        // The router holds what a client may have waiting; the rest stays with the system.
        socket->setReadBufferSize(platform::kSockReadBufferSize);
        platform::detectDeadPeer(socket->socketDescriptor());
        connect(socket, &QTcpSocket::readyRead, this, [this, id] { readClient(id); });
        const QPointer<QTcpSocket> guard(socket);
        // Queued: a socket may report its end from inside a write to it, which happens inside
        // the router.
        connect(
            socket, &QTcpSocket::disconnected, this,
            [this, id, guard] {
                if (guard && m_clients[id].tcp == guard)
                    removeClient(id, QString::fromLatin1(kLeft));
            },
            Qt::QueuedConnection);
        connect(
            socket, &QTcpSocket::errorOccurred, this,
            [this, id, guard] {
                if (guard && m_clients[id].tcp == guard)
                    removeClient(
                        id, guard->error() == QAbstractSocket::RemoteHostClosedError
                                ? QString::fromLatin1(kLeft)
                                : QString::fromLatin1(kSocketFailed).arg(guard->errorString()));
            },
            Qt::QueuedConnection);
        emit statusLine(QString::fromLatin1(kClientCame)
                            .arg(client.name)
                            .arg(m_router.clientCount())
                            .arg(capacity()));
        emit clientsChanged();
        // Whatever it sent with its connection.
        readClient(id);
    }
}

void SharedRelay::removeClient(int id, const QString& why)
{
    Client& client = m_clients[id];
    if (!client.tcp) return;
    m_router.removeClient(id);
    QTcpSocket* socket = std::exchange(client.tcp, nullptr);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    const QString name = client.name;
    client = Client{};
    m_turnedAwayShown = false;
    const QString line =
        why == QLatin1String(kLeft)
            ? QString::fromLatin1(kClientLeft).arg(name).arg(m_router.clientCount()).arg(capacity())
            : QStringLiteral("Client %1 %2").arg(name, why);
    emit statusLine(line);
    emit clientsChanged();
    schedule();
}

void SharedRelay::dropLater(int id, const QString& why)
{
    Client& client = m_clients[id];
    if (client.dropping || !client.tcp) return;
    client.dropping = true;
    const QPointer<QTcpSocket> guard(client.tcp);
    QMetaObject::invokeMethod(
        this,
        [this, id, why, guard] {
            if (guard && m_clients[id].tcp == guard) removeClient(id, why);
        },
        Qt::QueuedConnection);
}

QUARROW_HOT void SharedRelay::readClient(int id)
{
    Client& client = m_clients[id];
    if (client.dropping) return;
    while (m_router.wantsInput(id)) {
        QByteArray data;
        if (client.tcp)
            data = client.tcp->read(kReadChunk);
        else if (client.local)
            data = client.local->read(kReadChunk);
        if (data.isEmpty()) break;
        m_router.clientBytes(id, data);
    }
    // A local port would keep waking us while its bytes wait; a socket's wait in its buffer.
    if (client.local) client.local->setReading(m_router.wantsInput(id));
    schedule();
}

QUARROW_HOT void SharedRelay::radioBytes(const QByteArray& bytes)
{
    if (bytes.isEmpty()) return;
    m_router.radioBytes(bytes);
    emit radioData(bytes);
    schedule();
}

void SharedRelay::pause()
{
    m_router.pause();
    m_pump.stop();
    // What the relay wrote goes first, so that the tool's reply is not behind it.
    platform::MSComm& port = *m_link.port();
    QElapsedTimer waited;
    waited.start();
    while (port.PortOpen() && port.SystemOutBufferCount() > 0 &&
           waited.elapsed() < kDrainBeforeToolMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SharedRelay::resume()
{
    // Open Port may have changed the line settings meanwhile.
    m_baud = 0;
    m_router.resume();
    if (!m_router.isPaused()) m_router.pump();
    schedule();
}

QUARROW_HOT void SharedRelay::pumpNow()
{
    m_router.pump();
    schedule();
}

QUARROW_HOT void SharedRelay::schedule()
{
    if (m_router.commandsWaiting() && !m_router.isPaused()) {
        if (!m_pump.isActive()) m_pump.start(kPumpIntervalMs);
    } else if (m_pump.isActive()) {
        m_pump.stop();
    }
    // A later deadline leaves the timer as it is: firing early costs one wake-up, while moving
    // the timer on every query and reply would cost two every round trip.
    const qint64 deadline = m_router.nextDeadline();
    if (deadline < 0 || (m_expiryAt >= 0 && deadline >= m_expiryAt)) return;
    m_expiryAt = deadline;
    m_expiry.start(static_cast<int>(qMax<qint64>(0, deadline - now())));
}

QUARROW_HOT void SharedRelay::writeToRadio(int, const QByteArray& command)
{
    platform::MSComm& port = *m_link.port();
    if (!port.PortOpen()) {
        m_baud = 0;
        if (!m_notConnectedShown && !m_notConnected.isEmpty()) emit statusLine(m_notConnected);
        m_notConnectedShown = true;
        emit clientData(command);
        return;
    }
    m_notConnectedShown = false;
    lineBacklog();
    m_lineBytes += command.size();
    try {
        port.setOutput(command);
        m_radioErrorShown = false;
    } catch (const platform::Error& error) {
        // The report may be a modal box: never from inside the router.
        if (!m_radioErrorShown)
            QMetaObject::invokeMethod(
                this, [this, error] { m_link.ShowSerialError(error); }, Qt::QueuedConnection);
        m_radioErrorShown = true;
    }
    emit clientData(command);
}

QUARROW_HOT qint64 SharedRelay::radioBacklog()
{
    const platform::MSComm& port = *m_link.port();
    if (!port.PortOpen()) return 0;
    return qMax(qint64(port.OutBufferCount()) + port.SystemOutBufferCount(), lineBacklog());
}

// The radio answered: what it answered has left the line, whatever the baud rate says.
QUARROW_HOT void SharedRelay::radioHasRead(qint64 writtenSince)
{
    lineBacklog();
    m_lineBytes = qMin(m_lineBytes, double(writtenSince));
}

// Some devices (pseudo-terminals, some USB adapters) take bytes far faster than their line
// sends them and tell nothing of their queue; counting what the baud rate lets out keeps a flood
// from hiding in them all the same.
QUARROW_HOT qint64 SharedRelay::lineBacklog()
{
    const qint64 at = now();
    if (m_baud == 0) m_baud = m_link.port()->Settings().section(QLatin1Char(','), 0, 0).toInt();
    const int baud = m_baud;
    // Ten bits a byte: start, eight data bits, stop.
    const double sent = baud > 0 ? (at - m_lineAt) * baud / 10000.0 : m_lineBytes;
    m_lineBytes = qMax(0.0, m_lineBytes - sent);
    m_lineAt = at;
    return static_cast<qint64>(std::ceil(m_lineBytes));
}

QUARROW_HOT void SharedRelay::sendToClient(int id, const QByteArray& bytes)
{
    Client& client = m_clients[id];
    if (client.dropping) return;
    if (client.tcp) {
        const qint64 waiting = client.tcp->bytesToWrite();
        // What the system took not counted: a client is dropped only once it has left this
        // much untaken, so it holds at most that and one read from the radio.
        if (waiting > kMaxClientBacklog) {
            dropLater(id, QString::fromLatin1(kClientDropped).arg(waiting));
            return;
        }
        // Straight to the system when nothing waits before it: Qt's own write would wake the
        // loop once more for every reply.
        qsizetype sent = 0;
        if (waiting == 0) sent = platform::sendNow(client.tcp->socketDescriptor(), bytes);
        if (sent < bytes.size()) {
            client.tcp->write(bytes.constData() + sent, bytes.size() - sent);
            client.tcp->flush();
        }
        return;
    }
    if (!client.local) return;
    client.local->write(bytes);
    if (client.local->bytesToWrite() > kMaxLocalBacklog) {
        client.local->discardOutput();
        if (!client.backlogReported)
            emit statusLine(QString::fromLatin1(kLocalUnread).arg(client.name));
        client.backlogReported = true;
    } else if (client.local->bytesToWrite() == 0) {
        client.backlogReported = false;
    }
}

void SharedRelay::inputWanted(int id)
{
    Client& client = m_clients[id];
    if (client.local) client.local->setReading(true);
    // Bytes already in the socket's buffer raise no new readyRead.
    if (client.tcp && !client.dropping) {
        while (m_router.wantsInput(id)) {
            const QByteArray data = client.tcp->read(kReadChunk);
            if (data.isEmpty()) break;
            m_router.clientBytes(id, data);
        }
    }
}

void SharedRelay::status(const QString& line)
{
    emit statusLine(line);
}

} // namespace core
