#pragma once

#include "core/relay/ServerWording.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

namespace platform
{
class Winsock;
}

namespace core
{
class ClientEnd;
struct ClientEvent;
class RadioLink;

// The relay for one client: what the client sends goes to the radio unchanged; what the radio
// sends goes to the client unchanged (HandleInput). It parses nothing. The client end decides
// who is served; this adds the server status texts and boxes of the one-client server. Status
// texts and the traffic leave as signals for a face to show; nothing here knows a widget.
class ClientServer : public QObject
{
    Q_OBJECT
public:
    using Wording = ServerWording;
    static Wording windowWording();

    ClientServer(core::RadioLink& link, ClientEnd& end, QObject* parent = nullptr);
    ~ClientServer() override;

    void setWording(Wording wording);

    // Start Server on `port` (checked by the caller); nothing when started already. Returns
    // false when the server could not be started (the operator has been told why), true when it
    // listens or already did.
    bool start(int port);
    // Restart Server: drops a client and listens again on the same port.
    void restart();

    // Radio to client: sends what the radio sent (RadioLink::dataReceived) to a connected client
    // and shows it.
    QUARROW_HOT void HandleInput(const QByteArray& InBuff);

    // Set by the first start and every restart; nothing clears it.
    bool bServerStarted = false;

signals:
    // The server status box's whole new text.
    void serverStatus(const QString& text);
    // One line about an event beside the status (a connection turned away or replaced).
    void serverNote(const QString& line);
    // Traffic for the monitor: what the client sent, what the radio sent.
    QUARROW_HOT void clientData(const QByteArray& data);
    QUARROW_HOT void radioData(const QByteArray& data);
    // A client's bytes met a closed radio port.
    void notConnectedToK3();

private:
    void sock_DataArrival();
    void sock_Close();
    void sock_Error(int number, const QString& description);
    void onClientEvent(const ClientEvent& event);
    // The radio's output queue has emptied: pass on client data held back meanwhile.
    void MSComm1_OutputDrained();
    // Listens on the socket's port; on failure tells the operator why and returns false.
    bool listenOrReport();
    void showListening();
    ListenPoint listenPoint() const;

    core::RadioLink& m_link;
    ClientEnd& m_end;
    platform::Winsock* m_sock;
    Wording m_wording;
    // Client data is waiting in the socket until the radio's output queue drains.
    bool m_clientDataWaiting = false;
    // Told beneath the connected line of the client that replaced it.
    QString m_replacedNote;
};

} // namespace core
