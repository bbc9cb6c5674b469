#pragma once

#include "core/relay/AllowList.h"
#include "core/relay/CommandRouter.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace platform
{
class LocalPort;
}

namespace core
{
class RadioLink;

// The relay when several programs use the radio at once: up to a number of TCP clients and a
// pseudo-terminal for each local port, all sharing the radio through a CommandRouter, so that
// each gets the replies to its own commands and every one the radio's own reports. Used instead
// of ClientServer's client handling; status lines and the traffic leave as signals.
class SharedRelay : public QObject, private CommandRouter::Handler
{
    Q_OBJECT
public:
    // Bytes from the radio waiting for one TCP client beyond what the system buffers for it; a
    // client past this reads nothing and is dropped, so that it holds up nobody and no memory.
    static constexpr qint64 kMaxClientBacklog = 64 * 1024;
    // The same for a local port, whose program may not even be there: what waits is dropped.
    static constexpr qint64 kMaxLocalBacklog = 16 * 1024;
    // How soon to try writing again while commands wait on the radio's backlog.
    static constexpr int kPumpIntervalMs = 2;
    // Longest wait for the radio's backlog to drain before a tool talks to the radio.
    static constexpr int kDrainBeforeToolMs = 250;

    explicit SharedRelay(RadioLink& link, QObject* parent = nullptr);
    ~SharedRelay() override;

    // TCP clients served at once, 1 to CommandRouter::kMaxClients less the local ports.
    void setTcpClients(int count) { m_tcpClients = count; }
    int tcpClients() const { return m_tcpClients; }
    // Addresses that may connect; without a list, any.
    void setAllowList(const AllowList& list) { m_allow = list; }
    // The line shown when a client sends while the radio's port is closed.
    void setNotConnectedText(const QString& text) { m_notConnected = text; }

    // Makes the local ports. On failure returns false with `error` set; none is left open then.
    bool openLocalPorts(const QStringList& paths, QString* error);
    // Listens for TCP clients. On failure returns false with `error` set.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    bool isListening() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    // Drops every client, stops listening and removes the local ports.
    void close();
    // Drops the TCP clients; the local ports and the listener stay.
    void dropTcpClients();

    // Bytes from the radio (RadioLink::dataReceived).
    QUARROW_HOT void radioBytes(const QByteArray& bytes);

    // The clients on now: "address:port" for TCP ones, the path for local ports.
    QStringList clientNames() const;
    int clientCount() const { return m_router.clientCount(); }
    // Clients that may be on at once: the TCP ones and the local ports.
    int capacity() const;
    const CommandRouter& router() const { return m_router; }

    // While a tool of the program talks to the radio: nothing is written meanwhile. Nest.
    void pause();
    void resume();

signals:
    // One line for the operator: a client came or went, a client was turned away or dropped.
    void statusLine(const QString& line);
    void clientsChanged();
    // Traffic for the monitor: each command as it is written to the radio, and the radio's bytes.
    QUARROW_HOT void clientData(const QByteArray& data);
    QUARROW_HOT void radioData(const QByteArray& data);

private:
    struct Client {
        QTcpSocket* tcp = nullptr;
        platform::LocalPort* local = nullptr;
        QString name;
        // Queued to be dropped: the router may not be called from its own handler.
        bool dropping = false;
        bool backlogReported = false;
    };

    void writeToRadio(int client, const QByteArray& command) override;
    qint64 radioBacklog() override;
    void radioHasRead(qint64 writtenSince) override;
    void sendToClient(int client, const QByteArray& bytes) override;
    void inputWanted(int client) override;
    void status(const QString& line) override;

    void acceptClients();
    void readClient(int id);
    void removeClient(int id, const QString& why);
    void dropLater(int id, const QString& why);
    // After every call into the router: the pump and the expiry follow what it now waits for.
    void schedule();
    void pumpNow();
    qint64 now() const { return m_clock.elapsed(); }
    // Bytes written to the radio that its line cannot have sent yet at its baud rate.
    qint64 lineBacklog();

    RadioLink& m_link;
    QElapsedTimer m_clock;
    CommandRouter m_router;
    QTcpServer* m_server;
    std::array<Client, CommandRouter::kMaxClients> m_clients;
    int m_tcpClients = 1;
    QString m_notConnected;
    QTimer m_pump;
    QTimer m_expiry;
    // When the expiry timer fires; -1 when it is off.
    qint64 m_expiryAt = -1;
    // One line per episode: port closed, clients turned away.
    bool m_notConnectedShown = false;
    bool m_turnedAwayShown = false;
    std::optional<AllowList> m_allow;
    bool m_refusedShown = false;
    bool m_radioErrorShown = false;
    // Bytes written that the line had not sent as of m_lineAt (ms).
    double m_lineBytes = 0;
    qint64 m_lineAt = 0;
    // The line's baud rate, read from the port's settings when 0.
    int m_baud = 0;
};

} // namespace core
