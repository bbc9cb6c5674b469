#pragma once

#include "core/relay/AllowList.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace platform
{
class Winsock;
}

namespace core
{
class RadioLink;

// The relay's server: one client at a time on one socket object. What the client sends goes to
// the radio unchanged; what the radio sends goes to the client unchanged (HandleInput). Status
// texts and the traffic leave as signals for a face to show; nothing here knows a widget.
//
// The listener stays open while a client is served. A newcomer from an address the allow list
// does not hold is turned away; one from the served client's address replaces it once that
// client has gone quiet (a phone back on WiFi, its old connection not yet known dead); any other
// newcomer is turned away and the served client goes on undisturbed.
class ClientServer : public QObject
{
    Q_OBJECT
public:
    // The texts that differ between the window and the service.
    struct Wording {
        // The listening line, "\r\n" included.
        std::function<QString(const platform::Winsock& sock)> listeningLine;
        // The server status when a client sends while the radio's port is closed.
        QString notConnectedToK3;
        // The server status when a client has been accepted, "\r\n" included.
        std::function<QString(const platform::Winsock& sock)> connectedLine;
        // The box shown when the client has closed the connection: text and title.
        QString clientClosed;
        QString clientClosedTitle;
        // The server status after listening failed; empty for none.
        QString notListening;
    };
    static Wording windowWording();

    explicit ClientServer(core::RadioLink& link, QObject* parent = nullptr);
    ~ClientServer() override;

    // A served client that has sent nothing for this long gives way to a newcomer from its
    // address: a phone polls far more often, and one that dropped off WiFi has gone quiet.
    static constexpr int kIdleBeforeReplaceMs = 3000;
    // Connections turned away are told once at the start of an episode of this length and
    // counted after that, so that a scan or a retrying program cannot flood the status or log.
    static constexpr int kRefusalEpisodeMs = 60000;

    platform::Winsock* socket() const { return m_sock; }
    void setWording(Wording wording);
    // Who may connect; the local ranges unless set.
    void setAllowList(const AllowList& allowList) { m_allowList = allowList; }
    const AllowList& allowList() const { return m_allowList; }

    // Start Server. `portText` is the port to listen on, empty for 2001; it is read only until the
    // server has been started once. Returns false when the server could not be started (the
    // operator has been told why), true when it listens or already did.
    bool start(const QString& portText);
    // Turns the radio's receive event on: from then on every byte the radio sends raises it, and
    // the face hands what it read to HandleInput.
    void armRadioReceive();
    // Restart Server: drops a client and listens again on the same port.
    void restart();

    // Radio to client: sends what the radio sent (RadioLink::dataReceived) to a connected client
    // and shows it. Each face connects it, the window through frmMain::HandleInput.
    void HandleInput(const QByteArray& InBuff);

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

private:
    void sock_ConnectionRequest(int requestID);
    void sock_DataArrival(int bytesTotal);
    void sock_Close();
    void sock_Error(int number, const QString& description);
    // The radio's output queue has emptied: pass on client data held back meanwhile.
    void MSComm1_OutputDrained();
    // Listens on the socket's port; on failure tells the operator why and returns false.
    bool listenOrReport();
    void showListening();
    void serve(int requestID);
    // Turns a request away (it is left unaccepted) and tells of it once an episode.
    void refuse(const QString& line);
    void endRefusalEpisode();

    core::RadioLink& m_link;
    platform::Winsock* m_sock;
    Wording m_wording;
    // Client data is waiting in the socket until the radio's output queue drains.
    bool m_clientDataWaiting = false;
    AllowList m_allowList;
    QTimer m_refusalEpisode;
    int m_refusedInEpisode = 0;
};

} // namespace core
