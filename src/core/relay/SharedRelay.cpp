#include "core/relay/SharedRelay.h"

#include "core/radio/RadioLink.h"
#include "core/relay/ClientEnd.h"
#include "platform/LocalPort.h"
#include "platform/Pause.h"

#include <cmath>
#include <utility>

namespace core
{

namespace
{
const char kLocalReady[] = "Local port %1 (%2) ready";
const char kLocalUnread[] = "Local port %1: no program reads it; bytes for it dropped";
const char kLocalOpened[] = "Local port %1: a program opened it (%2 of %3 clients)";
const char kLocalClosed[] = "Local port %1: the program closed it (%2 of %3 clients)";
const char kTooManyClients[] = "Local port %1: too many clients";
} // namespace

SharedRelay::SharedRelay(RadioLink& link, ClientEnd& end, QObject* parent)
    : QObject(parent), m_link(link), m_end(end), m_router(*this, [this] { return now(); })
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
    connect(&end, &ClientEnd::clientEvent, this, &SharedRelay::onClientEvent);
    connect(&end, &ClientEnd::dataArrived, this, &SharedRelay::readClient);
    connect(&link, &RadioLink::outputDrained, this, &SharedRelay::pumpNow);
    for (int slot = 0; slot < end.capacity(); ++slot)
        if (end.isConnected(slot)) m_router.addClient(slot);
}

SharedRelay::~SharedRelay()
{
    // Nobody listens any more to the clients' leaving.
    blockSignals(true);
    closeLocalPorts();
}

bool SharedRelay::openLocalPorts(const QStringList& paths, QString* error)
{
    for (const QString& path : paths) {
        const int id = m_end.capacity() + int(m_locals.size());
        auto* port = new platform::LocalPort(this);
        try {
            if (id >= CommandRouter::kMaxClients)
                throw platform::Error(0, QString::fromLatin1(kTooManyClients).arg(path));
            port->open(path);
        } catch (const platform::Error& failure) {
            delete port;
            if (error) *error = failure.description;
            closeLocalPorts();
            return false;
        }
        m_locals.push_back({port, path, false});
        connect(port, &platform::LocalPort::readyRead, this, [this, id] { readClient(id); });
        connect(port, &platform::LocalPort::inUseChanged, this,
                [this, id](bool inUse) { localInUse(id, inUse); });
        emit statusLine(QString::fromLatin1(kLocalReady).arg(path, port->devicePath()));
    }
    emit clientsChanged();
    return true;
}

// A program on a local port is a client from its open to its close: whatever it left unfinished,
// its auto-info level and what nobody read go with it, and the next program starts clean.
void SharedRelay::localInUse(int id, bool inUse)
{
    Local* port = local(id);
    if (!port) return;
    if (inUse) {
        m_router.addClient(id);
        port->backlogReported = false;
        port->port->setReading(true);
    } else {
        m_router.removeClient(id);
        port->port->reset();
    }
    emit statusLine(QString::fromLatin1(inUse ? kLocalOpened : kLocalClosed)
                        .arg(port->path)
                        .arg(clientCount())
                        .arg(capacity()));
    emit clientsChanged();
    schedule();
}

void SharedRelay::closeLocalPorts()
{
    for (qsizetype i = 0; i < qsizetype(m_locals.size()); ++i) {
        m_router.removeClient(m_end.capacity() + int(i));
        delete m_locals[i].port;
    }
    m_locals.clear();
    m_pump.stop();
    m_expiry.stop();
    m_expiryAt = -1;
    emit clientsChanged();
}

SharedRelay::Local* SharedRelay::local(int id)
{
    const qsizetype index = id - m_end.capacity();
    return index >= 0 && index < qsizetype(m_locals.size()) ? &m_locals[index] : nullptr;
}

QStringList SharedRelay::clientNames() const
{
    QStringList names;
    for (int slot = 0; slot < m_end.capacity(); ++slot)
        if (m_end.isConnected(slot)) names << m_end.name(slot);
    for (const Local& port : m_locals)
        if (port.port->inUse()) names << port.path;
    return names;
}

int SharedRelay::clientCount() const
{
    int count = m_end.count();
    for (const Local& port : m_locals)
        count += port.port->inUse();
    return count;
}

int SharedRelay::capacity() const
{
    return m_end.capacity() + int(m_locals.size());
}

void SharedRelay::onClientEvent(const ClientEvent& event)
{
    // The end keeps a client in its place from Came to Left.
    for (int slot = 0; slot < m_end.capacity(); ++slot) {
        const bool on = m_end.isConnected(slot);
        if (on && !m_router.hasClient(slot)) {
            m_router.addClient(slot);
        } else if (!on && m_router.hasClient(slot)) {
            m_router.removeClient(slot);
        }
    }
    if (event.kind == ClientEvent::Kind::Came || event.kind == ClientEvent::Kind::Left) {
        emit clientsChanged();
        schedule();
    }
}

QUARROW_HOT void SharedRelay::readClient(int id)
{
    if (Local* port = local(id)) {
        // The program's open may not have been taken in yet when its first bytes come.
        if (!m_router.hasClient(id)) port->port->readOpensAndCloses();
        if (!m_router.hasClient(id)) {
            // Bytes from a program that has gone again: nobody to answer.
            while (!port->port->read(CommandRouter::kMaxQueuedBytes).isEmpty()) {
            }
            return;
        }
        while (m_router.wantsInput(id)) {
            const QByteArray data = port->port->read(CommandRouter::kMaxQueuedBytes);
            if (data.isEmpty()) break;
            m_router.clientBytes(id, data);
        }
        // A local port would keep waking us while its bytes wait; a socket's wait in its buffer.
        port->port->setReading(m_router.wantsInput(id));
    } else if (m_router.wantsInput(id) && m_end.waiting(id) > 0) {
        m_router.clientBytes(id, m_end.take(id));
    }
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
    m_link.waitUntilSent(kDrainBeforeToolMs);
}

void SharedRelay::resume()
{
    m_router.resume();
    if (!m_router.isPaused()) m_router.pump();
    schedule();
}

QByteArray SharedRelay::toolExchange(const QByteArray& command, int pauseMs, bool read)
{
    m_link.requireOpen();
    // A late reply to the last exchange is nobody's now.
    m_toolReplies.clear();
    if (!m_router.hasClient(kToolId)) m_router.addClient(kToolId);
    m_router.clientBytes(kToolId, command);
    schedule();
    platform::Wait(pauseMs);
    QByteArray replies = std::exchange(m_toolReplies, QByteArray());
    return read ? replies : QByteArray();
}

void SharedRelay::radioReset()
{
    m_router.radioReset();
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
    if (!m_link.isOpen()) {
        if (!m_notConnectedShown) emit notConnectedToK3();
        m_notConnectedShown = true;
        emit clientData(command);
        // The serial error report, as for one client. It may be a modal box: never from inside
        // the router, and one waiting at a time.
        if (!m_radioErrorQueued) {
            m_radioErrorQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_radioErrorQueued = false;
                    m_link.ShowPortClosed();
                },
                Qt::QueuedConnection);
        }
        return;
    }
    m_notConnectedShown = false;
    lineBacklog();
    m_lineBytes += command.size();
    try {
        m_link.write(command);
    } catch (const platform::Error& error) {
        if (!m_radioErrorQueued) {
            m_radioErrorQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this, error] {
                    m_radioErrorQueued = false;
                    m_link.ShowSerialError(error);
                },
                Qt::QueuedConnection);
        }
    }
    emit clientData(command);
}

QUARROW_HOT qint64 SharedRelay::radioBacklog()
{
    if (!m_link.isOpen()) return 0;
    return qMax(m_link.backlog(), lineBacklog());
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
    const int baud = m_link.baudRate();
    // Ten bits a byte: start, eight data bits, stop.
    const double sent = baud > 0 ? (at - m_lineAt) * baud / 10000.0 : m_lineBytes;
    m_lineBytes = qMax(0.0, m_lineBytes - sent);
    m_lineAt = at;
    return static_cast<qint64>(std::ceil(m_lineBytes));
}

QUARROW_HOT void SharedRelay::sendToClient(int id, const QByteArray& bytes)
{
    if (id == kToolId) {
        // Bounded as the router bounds what one query may bring.
        if (m_toolReplies.size() < CommandRouter::kMaxQueuedBytes * 16) m_toolReplies += bytes;
        return;
    }
    Local* port = local(id);
    if (!port) {
        // A client that takes nothing is dropped by the end once too much waits for it.
        m_end.send(id, bytes);
        return;
    }
    port->port->write(bytes);
    if (port->port->bytesToWrite() > kMaxLocalBacklog) {
        port->port->discardOutput();
        // Once while the program has the port open: it reads nothing, and is told so once.
        if (!port->backlogReported)
            emit statusLine(QString::fromLatin1(kLocalUnread).arg(port->path));
        port->backlogReported = true;
    }
}

void SharedRelay::inputWanted(int id)
{
    if (Local* port = local(id)) {
        port->port->setReading(true);
        return;
    }
    // Bytes already waiting in the end raise no new event before its reminder.
    if (m_end.isConnected(id) && m_end.waiting(id) > 0) m_router.clientBytes(id, m_end.take(id));
}

void SharedRelay::status(const QString& line)
{
    emit statusLine(line);
}

QString SharedRelay::clientName(int id)
{
    if (const Local* port = local(id)) return port->path;
    if (id == kToolId) return QStringLiteral("the window's tools");
    const QString name = m_end.name(id);
    return name.isEmpty() ? QString::number(id) : name;
}

} // namespace core
