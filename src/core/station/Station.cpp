/*
 * Owns the radio link and the client end from construction, and makes at most one relay, lazily,
 * on the first start or restart: a ClientServer when the settings serve one TCP client, or a
 * SharedRelay when StationSettings::shared() holds. Bytes from the radio enter through HandleInput
 * and go to whichever relay exists, or straight out as radioData before there is one. The relay
 * kind, once made, stays for the station's life, because makeRelay returns early from then on. The
 * shared relay installs a guard and a route on the link's exchange, and the destructor clears them
 * before the relays are deleted.
 */
#include "core/station/Station.h"

#include "core/relay/ClientEnd.h"
#include "core/relay/ClientServer.h"
#include "core/relay/SharedRelay.h"
#include "platform/MessageBox.h"
#include "platform/Winsock.h"

namespace core
{

namespace
{
const char kServerError[] = "Server Error";
const char kSharedClients[] = "Shared mode: %1 of %2 clients connected";
} // namespace

// The wording starts as the window's ServerWording until setServerWording replaces it; client-end
// events are passed on whichever relay is made later.
Station::Station(QObject* parent)
    : QObject(parent), m_link(new RadioLink(this)), m_end(new ClientEnd(this)),
      m_wording(ClientServer::windowWording())
{
    connect(m_link, &RadioLink::dataReceived, this, &Station::HandleInput);
    connect(m_link, &RadioLink::deviceLost, this, &Station::radioLost);
    connect(m_end, &ClientEnd::clientEvent, this, &Station::clientEvent);
    connect(m_end, &ClientEnd::refusalsCounted, this, &Station::refusalsCounted);
}

Station::~Station()
{
    // Before the link: its exchange calls on the shared relay.
    m_link->exchange().setGuard({});
    m_link->exchange().setRoute({});
    // Deleting the relays here removes them before the link and the client end, which as children
    // would otherwise be destroyed only after this body has run.
    delete m_shared;
    delete m_single;
}

platform::Winsock* Station::socket() const
{
    return m_end->listener();
}

// Kept for relays made later; only the single-client relay takes its own copy, while the shared
// path reads m_wording each time it builds a line.
void Station::setServerWording(ServerWording wording)
{
    m_wording = wording;
    if (m_single) m_single->setWording(std::move(wording));
}

// Only the allow list acts at once; every other field is read by makeRelay or startServer.
void Station::setSettings(const StationSettings& settings)
{
    m_settings = settings;
    m_end->setAllowList(settings.allow);
}

void Station::setAllowList(const AllowList& list)
{
    m_settings.allow = list;
    m_end->setAllowList(list);
}

// Only a verified radio resets the shared relay and emits radioVerified; any other outcome is
// returned with no side effect.
RadioLink::Outcome Station::openRadio(int portNumber, const std::function<QString()>& lineSettings)
{
    const RadioLink::Outcome outcome = m_link->open(portNumber, lineSettings);
    if (outcome == RadioLink::Outcome::Verified) {
        if (m_shared) m_shared->radioReset();
        emit radioVerified();
    }
    return outcome;
}

bool Station::makeRelay()
{
    // Once a relay exists, later changes to clients or local ports do not switch between single
    // and shared mode.
    if (m_single || m_shared) return true;
    m_end->listener()->setListenAddress(m_settings.listenAddress);
    m_end->setAllowList(m_settings.allow);
    if (!m_settings.shared()) {
        m_end->setCapacity(1);
        m_single = new ClientServer(*m_link, *m_end, this);
        m_single->setWording(m_wording);
        connect(m_single, &ClientServer::serverStatus, this, &Station::serverStatus);
        connect(m_single, &ClientServer::serverNote, this, &Station::serverNote);
        connect(m_single, &ClientServer::clientData, this, &Station::clientData);
        connect(m_single, &ClientServer::radioData, this, &Station::radioData);
        connect(m_single, &ClientServer::notConnectedToK3, this, &Station::notConnectedToK3);
        connect(m_end, &ClientEnd::clientsChanged, this, &Station::clientsChanged);
        return true;
    }
    // Capacity counts TCP clients only; local ports are opened on the relay itself.
    m_end->setCapacity(m_settings.clients);
    auto* relay = new SharedRelay(*m_link, *m_end, this);
    connect(relay, &SharedRelay::statusLine, this, &Station::operatorLine);
    connect(relay, &SharedRelay::statusLine, this, &Station::serverNote);
    QString error;
    // On failure the relay is deleted and m_shared stays null, so the next start makes a new
    // attempt with the current settings.
    if (!relay->openLocalPorts(m_settings.localPorts, &error)) {
        delete relay;
        platform::MsgBox(error, platform::vbCritical, QString::fromLatin1(kServerError));
        return false;
    }
    m_shared = relay;
    connect(relay, &SharedRelay::clientsChanged, this, &Station::showSharedStatus);
    connect(relay, &SharedRelay::clientsChanged, this, &Station::clientsChanged);
    connect(relay, &SharedRelay::clientData, this, &Station::clientData);
    connect(relay, &SharedRelay::radioData, this, &Station::radioData);
    // Unlike the single relay, the shared one does not set the status text itself, so the box gets
    // the wording's line here before the signal goes on.
    connect(relay, &SharedRelay::notConnectedToK3, this, [this] {
        emit serverStatus(m_wording.notConnectedToK3);
        emit notConnectedToK3();
    });
    // Each client's coming and going is a line beneath the status, as in no box.
    connect(m_end, &ClientEnd::clientEvent, this,
            [this](const ClientEvent& event) { emit serverNote(event.line()); });
    // The check on opening has the radio to itself while it talks to it.
    m_link->exchange().setGuard({[relay] { relay->pause(); }, [relay] { relay->resume(); }});
    // The command tester and the settings readout are clients of the relay like any other.
    m_link->exchange().setRoute([relay](const QByteArray& command, int pauseMs, bool read) {
        return relay->toolExchange(command, pauseMs, read);
    });
    return true;
}

bool Station::listenShared()
{
    // A listener that is not closed counts as already listening: nothing is emitted again and the
    // status is not rebuilt.
    if (m_end->listener()->State() != platform::sckClosed) return true;
    try {
        m_end->listen();
    } catch (const platform::SocketError& error) {
        platform::MsgBox(error.description, platform::vbCritical,
                         QString::fromLatin1(kServerError));
        return false;
    }
    emit listening(m_wording.listeningLine(listenPoint()));
    showSharedStatus();
    return true;
}

bool Station::startServer()
{
    if (!makeRelay()) return false;
    if (m_single) {
        // Read before start so the listening line goes out only on the call that actually starts
        // the single server, not on repeated starts.
        const bool wasStarted = m_single->bServerStarted;
        if (!m_single->start(m_settings.tcpPort)) return false;
        if (!wasStarted) emit listening(m_wording.listeningLine(listenPoint()));
    } else {
        // The port is set only before the first start; later starts keep whatever port the
        // listener already has, even when tcpPort has changed since.
        if (!m_started) m_end->listener()->setLocalPort(m_settings.tcpPort);
        if (!listenShared()) return false;
    }
    m_started = true;
    // The radio's receive event is armed only after listening succeeded, on every successful
    // start.
    m_link->armReceive();
    return true;
}

void Station::restartServer()
{
    // Before any start the port is still 0, and the system picks one.
    if (!m_single && !m_shared) {
        const int port = m_settings.tcpPort;
        m_settings.tcpPort = 0;
        const bool made = makeRelay();
        // Restored at once, so a later startServer still sees the configured port.
        m_settings.tcpPort = port;
        if (!made) return;
    }
    if (m_single) {
        m_single->restart();
        m_started = m_single->bServerStarted;
        return;
    }
    m_end->dropClients();
    // m_started changes only when listening again succeeds; the status is rebuilt either way and
    // stays unchanged if the listener is closed.
    if (listenShared()) m_started = true;
    showSharedStatus();
}

void Station::stopServer()
{
    // The relay itself is kept and m_started is left as it was.
    m_end->close();
    if (m_shared) m_shared->closeLocalPorts();
}

int Station::clientCount() const
{
    return m_shared ? m_shared->clientCount() : m_end->count();
}

int Station::capacity() const
{
    return m_shared ? m_shared->capacity() : m_end->capacity();
}

QStringList Station::clientNames() const
{
    if (m_shared) return m_shared->clientNames();
    QStringList names;
    // A single-client station has at most one name, that of slot 0, and only while that client is
    // connected.
    if (m_end->isConnected(0)) names << m_end->name(0);
    return names;
}

ListenPoint Station::listenPoint() const
{
    const platform::Winsock& sock = *m_end->listener();
    return {sock.LocalAddress(), sock.LocalPort(), sock.LocalIP()};
}

void Station::showSharedStatus()
{
    // Only a shared relay that is listening has this status. With 2 of 4 clients the text is the
    // listening line, "Shared mode: 2 of 4 clients connected", CRLF, then each client's name on
    // its own CRLF-ended line.
    if (!m_shared || m_end->listener()->State() == platform::sckClosed) return;
    QString text = m_wording.listeningLine(listenPoint()) +
                   QString::fromLatin1(kSharedClients).arg(clientCount()).arg(capacity()) +
                   QStringLiteral("\r\n");
    for (const QString& name : clientNames())
        text += name + QStringLiteral("\r\n");
    emit serverStatus(text);
}

QUARROW_HOT void Station::HandleInput(const QByteArray& InBuff)
{
    // The shared relay takes precedence; both relays are never made together.
    if (m_shared)
        m_shared->radioBytes(InBuff);
    else if (m_single)
        m_single->HandleInput(InBuff);
    else
        emit radioData(InBuff);
}

} // namespace core
