#pragma once

#include "core/relay/AllowList.h"
#include "core/relay/ClientEvent.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <vector>

namespace platform
{
class Winsock;
}

namespace core
{

// Every TCP client of the relay, in both modes: the listener and up to `capacity` connections,
// each on a socket object of its own (the first is the listener itself). The rules for a client
// are here once: who may connect, the newcomer from a silent client's address that takes its
// place (a phone back on WiFi), the turned-away episodes, and how a client goes. Byte handling
// is the relays': this end only carries bytes.
class ClientEnd : public QObject
{
    Q_OBJECT
public:
    // A client that has sent nothing for this long gives way to a newcomer from its address: a
    // phone polls far more often, and one that dropped off WiFi has gone quiet.
    static constexpr int kIdleBeforeReplaceMs = 3000;
    // Connections turned away are told once at the start of an episode of this length and
    // counted after that, so that a scan or a retrying program cannot flood the status or log.
    static constexpr int kRefusalEpisodeMs = 60000;

    explicit ClientEnd(QObject* parent = nullptr);
    ~ClientEnd() override;

    // The listener, which also carries the first client.
    platform::Winsock* listener() const { return m_socks.front(); }

    // Places for clients, at least 1; takes effect for clients that come later.
    void setCapacity(int capacity);
    int capacity() const { return int(m_socks.size()); }
    void setAllowList(const AllowList& list) { m_allow = list; }
    const AllowList& allowList() const { return m_allow; }

    // Listens on the listener's port and address. Raises platform::SocketError.
    void listen();
    // Drops every client (Ended) and stops listening.
    void close();
    // Drops every client (Ended); the listener stays.
    void dropClients();
    // Drops one client and tells why.
    void drop(int slot, ClientEvent::Why why, int errorNumber = 0, const QString& detail = {});

    int count() const;
    bool isConnected(int slot) const;
    QString name(int slot) const;
    // What the client sent and the relay has not taken yet.
    QUARROW_HOT QByteArray take(int slot);
    QUARROW_HOT qint64 waiting(int slot) const;
    // Bytes for the client; a client that cannot take them is dropped.
    QUARROW_HOT void send(int slot, const QByteArray& bytes);

signals:
    void clientEvent(const core::ClientEvent& event);
    // A client came (after its Came event) or left (after its Left event).
    void clientsChanged();
    // The client has data waiting for take(); raised again while data stays untaken.
    QUARROW_HOT void dataArrived(int slot);
    // A newcomer was turned away or refused after the first of its episode: `more` in all.
    void refusalsCounted(int more, int seconds);
    // The listener could not take a connection; it goes on listening.
    void listenerFailed(int number, const QString& description);

private:
    void connectionRequest(int requestID);
    void accept(int slot, int requestID);
    void refuse(ClientEvent::Kind kind, const QString& name);
    void endRefusalEpisode();
    void closed(int slot);
    void failed(int slot, int number, const QString& description);
    void addSocket();
    ClientEvent event(ClientEvent::Kind kind, int slot) const;

    std::vector<platform::Winsock*> m_socks;
    std::vector<QString> m_names;
    AllowList m_allow;
    QTimer m_refusalEpisode;
    int m_refusedInEpisode = 0;
};

// "address:port" as the operator reads it: an IPv4-mapped address as IPv4, IPv6 in brackets.
QString clientName(const QHostAddress& address, int port);

} // namespace core
