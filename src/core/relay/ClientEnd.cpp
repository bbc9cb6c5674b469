/*
 * Keeps one socket per client place, the first also listening, with a parallel list of names in
 * which an empty name marks a free place. A connection request must pass the allow list. It then
 * takes the first free place, or else the place of a silent or finished client from the same
 * address, or else it is turned away. Each arrival, departure and refusal goes out as a
 * ClientEvent, with the count taken after the change. Refusals are reported once per timed episode
 * and counted after that.
 */
#include "core/relay/ClientEnd.h"

#include "platform/Winsock.h"

namespace core
{

namespace
{
// Filled in order by chained arg calls: name, count, capacity, and for kLeft also the reason built
// from the texts that follow.
const char kCame[] = "Client %1 connected (%2 of %3 clients)";
const char kLeft[] = "Client %1 disconnected (%2 of %3 clients): %4";
const char kClosed[] = "it closed the connection";
const char kVanished[] = "the connection failed: %1";
const char kReplacedSilent[] =
    "a new connection from its address replaced it after %1 s of silence";
const char kReplacedEnded[] =
    "a new connection from its address replaced it after it had closed its side";
const char kDropped[] = "dropped: %1";
const char kEnded[] = "the server was restarted or stopped";
const char kRefused[] =
    "Refused a connection from %1: the address is not among those allowed to connect.";
const char kRefusedMore[] = "Refused %1 more connections in the last %2 s.";
const char kTurnedAway[] = "Refused a connection from %1: %2 of %3 clients are connected.";
} // namespace

QString clientName(const QHostAddress& address, int port)
{
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    QString host = mapped ? QHostAddress(ipv4).toString() : address.toString();
    if (!mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return host + QLatin1Char(':') + QString::number(port);
}

QString ClientEvent::line() const
{
    switch (kind) {
    case Kind::Came:
        return QString::fromLatin1(kCame).arg(name).arg(count).arg(capacity);
    case Kind::Refused:
        return QString::fromLatin1(kRefused).arg(name);
    case Kind::TurnedAway:
        return QString::fromLatin1(kTurnedAway).arg(name).arg(count).arg(capacity);
    case Kind::Left:
        break;
    }
    QString reason;
    switch (why) {
    case Why::Closed:
        reason = QString::fromLatin1(kClosed);
        break;
    case Why::Vanished:
        reason = QString::fromLatin1(kVanished).arg(detail);
        break;
    case Why::Replaced:
        // Whole seconds, truncated: 4999 ms of silence reads as 4 s.
        reason = endedSending ? QString::fromLatin1(kReplacedEnded)
                              : QString::fromLatin1(kReplacedSilent).arg(silentMs / 1000);
        break;
    case Why::Dropped:
        reason = QString::fromLatin1(kDropped).arg(detail);
        break;
    case Why::Ended:
        reason = QString::fromLatin1(kEnded);
        break;
    }
    return QString::fromLatin1(kLeft).arg(name).arg(count).arg(capacity).arg(reason);
}

QString ClientEvent::refusalsLine(int more, int seconds)
{
    return QString::fromLatin1(kRefusedMore).arg(more).arg(seconds);
}

ClientEnd::ClientEnd(QObject* parent) : QObject(parent)
{
    // Place 0 is created first and is the listener; setCapacity never removes it, because it keeps
    // at least one place.
    addSocket();
    listener()->setObjectName(QStringLiteral("sock"));
    connect(listener(), &platform::Winsock::ConnectionRequest, this, &ClientEnd::connectionRequest);
    // Single-shot, so an episode lasts a fixed time from its first refusal; later refusals do not
    // extend it.
    m_refusalEpisode.setSingleShot(true);
    m_refusalEpisode.setInterval(kRefusalEpisodeMs);
    connect(&m_refusalEpisode, &QTimer::timeout, this, &ClientEnd::endRefusalEpisode);
}

ClientEnd::~ClientEnd() = default;

void ClientEnd::addSocket()
{
    // The lambdas capture this index; places are only added or removed at the back, so the index
    // stays right for as long as the socket lives.
    const int slot = int(m_socks.size());
    auto* sock = new platform::Winsock(this);
    m_socks.push_back(sock);
    // Kept as long as m_socks; an empty entry means the place is free.
    m_names.emplace_back();
    connect(sock, &platform::Winsock::DataArrival, this, [this, slot] { emit dataArrived(slot); });
    connect(sock, &platform::Winsock::Closed, this, [this, slot] { closed(slot); });
    connect(sock, &platform::Winsock::Error, this,
            [this, slot](int number, const QString& description) {
                failed(slot, number, description);
            });
}

void ClientEnd::setCapacity(int capacity)
{
    while (int(m_socks.size()) < capacity)
        addSocket();
    // Places beyond the new capacity go once their clients have gone.
    while (int(m_socks.size()) > qMax(1, capacity) && m_names.back().isEmpty()) {
        // Removes only from the back and stops at the first place still in use: going from 4 to 2
        // with a client in place 3 removes nothing in this call.
        delete m_socks.back();
        m_socks.pop_back();
        m_names.pop_back();
    }
}

void ClientEnd::listen()
{
    listener()->setProtocol(0);
    listener()->Listen();
}

void ClientEnd::close()
{
    // Clients are dropped first, so each one reports a Left event with Ended before the listener
    // closes.
    dropClients();
    listener()->Close();
}

void ClientEnd::dropClients()
{
    for (int slot = 0; slot < capacity(); ++slot)
        if (!m_names[slot].isEmpty()) drop(slot, ClientEvent::Why::Ended);
}

void ClientEnd::drop(int slot, ClientEvent::Why why, int errorNumber, const QString& detail)
{
    // A free or out-of-range place is ignored, so dropping an already dropped client emits
    // nothing.
    if (slot < 0 || slot >= capacity() || m_names[slot].isEmpty()) return;
    // Built before the name is cleared, so the event still carries it.
    ClientEvent left = event(ClientEvent::Kind::Left, slot);
    left.why = why;
    left.errorNumber = errorNumber;
    left.detail = detail;
    m_socks[slot]->Disconnect();
    m_names[slot].clear();
    // Counted again after clearing: when the second of two clients goes, the event says 1 of the
    // capacity.
    left.count = count();
    emit clientEvent(left);
    emit clientsChanged();
}

int ClientEnd::count() const
{
    int connected = 0;
    for (const QString& name : m_names)
        connected += !name.isEmpty();
    return connected;
}

bool ClientEnd::isConnected(int slot) const
{
    return slot >= 0 && slot < capacity() && !m_names[slot].isEmpty();
}

QString ClientEnd::name(int slot) const
{
    return slot >= 0 && slot < capacity() ? m_names[slot] : QString();
}

// No range check here or in waiting and send: the slot must be a valid place.
QUARROW_HOT QByteArray ClientEnd::take(int slot)
{
    return m_socks[slot]->GetData();
}

QUARROW_HOT qint64 ClientEnd::waiting(int slot) const
{
    return m_socks[slot]->BytesReceived();
}

QUARROW_HOT void ClientEnd::send(int slot, const QByteArray& bytes)
{
    platform::Winsock* sock = m_socks[slot];
    // Empty data and a socket that is not connected are skipped without an error.
    if (bytes.isEmpty() || sock->State() != platform::sckConnected) return;
    sock->SendData(bytes);
}

ClientEvent ClientEnd::event(ClientEvent::Kind kind, int slot) const
{
    ClientEvent e;
    e.kind = kind;
    e.name = slot >= 0 ? m_names[slot] : QString();
    e.count = count();
    e.capacity = capacity();
    return e;
}

void ClientEnd::connectionRequest(int requestID)
{
    platform::Winsock* const sock = listener();
    const QHostAddress peer = sock->RequestRemoteHost(requestID);
    // Gone before it was looked at (a reset): nobody to serve or to tell of.
    if (peer.isNull()) return;
    const QString name = clientName(peer, sock->RequestRemotePort(requestID));
    // The allow list is checked before any place is looked at, so a refused address never replaces
    // a client.
    if (!m_allow.allows(peer)) {
        refuse(ClientEvent::Kind::Refused, name);
        return;
    }
    // Each client's last bytes, or the end of its sending, may wait with the system in this same
    // round: the newcomer is judged on them.
    for (platform::Winsock* client : m_socks)
        client->CatchUp();
    // The first free place whose socket is closed or listening takes the newcomer; a free place in
    // any other state is passed over.
    for (int slot = 0; slot < capacity(); ++slot) {
        const short state = m_socks[slot]->State();
        if (m_names[slot].isEmpty() &&
            (state == platform::sckClosed || state == platform::sckListening)) {
            accept(slot, requestID);
            return;
        }
    }
    // Compared as text with each client's RemoteHostIP; a mapped peer is turned into its dotted
    // IPv4 form first.
    bool mapped = false;
    const quint32 ipv4 = peer.toIPv4Address(&mapped);
    const QString address = mapped ? QHostAddress(ipv4).toString() : peer.toString();
    for (int slot = 0; slot < capacity(); ++slot) {
        platform::Winsock* client = m_socks[slot];
        if (client->State() != platform::sckConnected || client->RemoteHostIP() != address)
            continue;
        const int silentMs = client->ClientSilentMs();
        const bool ended = client->ClientEndedSending();
        // Only a client that has ended its sending, or has been silent for at least 3000 ms, gives
        // way; one silent for 2500 ms keeps its place and the search goes on.
        if (!ended && silentMs < kIdleBeforeReplaceMs) continue;
        ClientEvent left = event(ClientEvent::Kind::Left, slot);
        left.why = ClientEvent::Why::Replaced;
        left.silentMs = qMax(0, silentMs);
        left.endedSending = ended;
        // No Closed or Error event follows: the client is not told it was dropped, it returns.
        client->Disconnect();
        m_names[slot].clear();
        // No clientsChanged here: accept emits it once, after the Came event, for both changes.
        left.count = count();
        emit clientEvent(left);
        accept(slot, requestID);
        return;
    }
    refuse(ClientEvent::Kind::TurnedAway, name);
}

void ClientEnd::accept(int slot, int requestID)
{
    platform::Winsock* sock = m_socks[slot];
    sock->Accept(requestID);
    // The name comes from the accepted socket's own remote address and port, not from the request.
    m_names[slot] = clientName(QHostAddress(sock->RemoteHostIP()), sock->RemotePort());
    emit clientEvent(event(ClientEvent::Kind::Came, slot));
    emit clientsChanged();
}

void ClientEnd::refuse(ClientEvent::Kind kind, const QString& name)
{
    // Refused and TurnedAway share one episode and one counter.
    if (m_refusalEpisode.isActive()) {
        ++m_refusedInEpisode;
        return;
    }
    // The first refusal after a quiet spell is the only one reported, and it starts the timer;
    // five refusals within 60 s give one event, and then refusalsCounted with 4.
    m_refusedInEpisode = 0;
    m_refusalEpisode.start();
    ClientEvent refused = event(kind, -1);
    refused.name = name;
    emit clientEvent(refused);
}

void ClientEnd::endRefusalEpisode()
{
    if (m_refusedInEpisode == 0) return;
    emit refusalsCounted(m_refusedInEpisode, kRefusalEpisodeMs / 1000);
    m_refusedInEpisode = 0;
}

void ClientEnd::closed(int slot)
{
    drop(slot, ClientEvent::Why::Closed);
}

void ClientEnd::failed(int slot, int number, const QString& description)
{
    // An error on a place with no client is reported as the listener's, and no client is dropped.
    if (m_names[slot].isEmpty()) {
        // The listener failed to take a connection: it goes on listening.
        emit listenerFailed(number, description);
        return;
    }
    // A client that takes nothing of what is sent to it is dropped rather than kept waited for.
    const ClientEvent::Why why = number == platform::kSckNoBufferSpace ? ClientEvent::Why::Dropped
                                                                       : ClientEvent::Why::Vanished;
    // Both kinds keep the system's error number and text in the Left event.
    drop(slot, why, number, description);
}

} // namespace core
