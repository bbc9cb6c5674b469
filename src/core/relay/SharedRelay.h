#pragma once

#include "core/relay/CommandRouter.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <vector>

namespace platform
{
class LocalPort;
}

namespace core
{
class ClientEnd;
struct ClientEvent;
class RadioLink;

// The relay when several programs use the radio at once: the TCP clients of the client end and
// a pseudo-terminal for each local port, all sharing the radio through a CommandRouter, so that
// each gets the replies to its own commands and every one the radio's own reports. Status lines
// and the traffic leave as signals.
class SharedRelay : public QObject, private CommandRouter::Handler
{
    Q_OBJECT
public:
    // Bytes for a local port, whose program may not even be there, beyond what its terminal
    // holds: what waits past this is dropped.
    static constexpr qint64 kMaxLocalBacklog = 16 * 1024;
    // How soon to try writing again while commands wait on the radio's backlog.
    static constexpr int kPumpIntervalMs = 2;
    // Longest wait for the radio's backlog to drain before a tool talks to the radio.
    static constexpr int kDrainBeforeToolMs = 250;

    // TCP clients are the end's places 0 to its capacity less one; local ports come after them.
    SharedRelay(RadioLink& link, ClientEnd& end, QObject* parent = nullptr);
    ~SharedRelay() override;

    // Makes the local ports. On failure returns false with `error` set; none is left open then.
    bool openLocalPorts(const QStringList& paths, QString* error);
    // Removes the local ports.
    void closeLocalPorts();

    // Bytes from the radio (RadioLink::dataReceived).
    QUARROW_HOT void radioBytes(const QByteArray& bytes);

    // The clients on now: "address:port" for TCP ones, the path for a local port that a program
    // has open.
    QStringList clientNames() const;
    // TCP clients connected and local ports that a program has open.
    int clientCount() const;
    // Clients that may be on at once: the TCP ones and the local ports.
    int capacity() const;
    const CommandRouter& router() const { return m_router; }

    // While a tool of the program talks to the radio: nothing is written meanwhile. Nest.
    void pause();
    void resume();
    // A tool's exchange as one more client (RadioExchange::Route): `command` goes in turn, the
    // pause holds only the tool, and it gets its own replies. Raises platform::Error (8018)
    // when the radio's port is closed.
    QByteArray toolExchange(const QByteArray& command, int pauseMs, bool read);
    // The router's id of the tools' client.
    static constexpr int kToolId = CommandRouter::kMaxClients;
    // The radio's port was opened again and the radio verified, which leaves it at AI0: the
    // auto-info level its clients want is written again.
    void radioReset();

signals:
    // One line for the operator: a local port is ready or unread, a command was dropped, the
    // radio's port is closed.
    void statusLine(const QString& line);
    // The radio's port was closed when a client's command was to go to it.
    void notConnectedToK3();
    void clientsChanged();
    // Traffic for the monitor: each command as it is written to the radio, and the radio's bytes.
    QUARROW_HOT void clientData(const QByteArray& data);
    QUARROW_HOT void radioData(const QByteArray& data);

private:
    struct Local {
        platform::LocalPort* port = nullptr;
        QString path;
        bool backlogReported = false;
    };

    void writeToRadio(int client, const QByteArray& command) override;
    qint64 radioBacklog() override;
    void radioHasRead(qint64 writtenSince) override;
    void sendToClient(int client, const QByteArray& bytes) override;
    void inputWanted(int client) override;
    void status(const QString& line) override;
    QString clientName(int client) override;

    void onClientEvent(const ClientEvent& event);
    void localInUse(int id, bool inUse);
    QUARROW_HOT void readClient(int id);
    Local* local(int id);
    // After every call into the router: the pump and the expiry follow what it now waits for.
    void schedule();
    void pumpNow();
    qint64 now() const { return m_clock.elapsed(); }
    // Bytes written to the radio that its line cannot have sent yet at its baud rate.
    qint64 lineBacklog();

    RadioLink& m_link;
    ClientEnd& m_end;
    QElapsedTimer m_clock;
    CommandRouter m_router;
    // Router ids from m_end.capacity() on.
    std::vector<Local> m_locals;
    QTimer m_pump;
    QTimer m_expiry;
    // When the expiry timer fires; -1 when it is off.
    qint64 m_expiryAt = -1;
    // One line per episode: port closed; one report queued at a time.
    bool m_notConnectedShown = false;
    bool m_radioErrorQueued = false;
    // The replies for the tool's exchange under way.
    QByteArray m_toolReplies;
    // Bytes written that the line had not sent as of m_lineAt (ms).
    double m_lineBytes = 0;
    qint64 m_lineAt = 0;
};

} // namespace core
