#pragma once

#include "core/radio/RadioLink.h"
#include "core/relay/ServerWording.h"
#include "core/station/StationSettings.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace platform
{
class Winsock;
}

namespace core
{
class ClientEnd;
struct ClientEvent;
class ClientServer;
class SharedRelay;

// The station: the radio link and the relay in front of it, for both faces. A face gives it the
// settings and shows what it reports; it builds no relay, socket or server of its own. The relay
// is chosen at the first start: one client, byte for byte, or the radio shared among several
// programs when the settings ask for it.
class Station : public QObject
{
    Q_OBJECT
public:
    explicit Station(QObject* parent = nullptr);
    ~Station() override;

    RadioLink& radio() const { return *m_link; }
    // The listener, which carries the first client: the window's socket object.
    platform::Winsock* socket() const;

    // The server texts that differ between the faces.
    void setServerWording(ServerWording wording);
    // What the next start serves; the allowed addresses apply at once, to newcomers.
    void setSettings(const StationSettings& settings);
    const StationSettings& settings() const { return m_settings; }
    void setAllowList(const AllowList& list);

    // Opens the radio's port and verifies the radio (RadioLink::open).
    RadioLink::Outcome openRadio(int portNumber, const std::function<QString()>& lineSettings);

    // Start Server: listens unless it does already, and turns the radio's receive event on.
    // False when it could not listen or make a local port (the operator has been told why).
    bool startServer();
    // Restart Server: drops every TCP client and listens again, on the port chosen so far (the
    // system picks one before any start).
    void restartServer();
    // Stops serving: clients dropped, listening ended, local ports removed.
    void stopServer();
    // Set by the first start and every restart.
    const bool& serverStarted() const { return m_started; }
    bool isShared() const { return m_shared != nullptr; }

    // Clients on now: TCP clients, and local ports that a program has open.
    int clientCount() const;
    int capacity() const;
    QStringList clientNames() const;

    // The radio's bytes (RadioLink::dataReceived, which the station follows itself).
    QUARROW_HOT void HandleInput(const QByteArray& InBuff);

signals:
    // The server status box's whole new text.
    void serverStatus(const QString& text);
    // One line about an event, beneath the status.
    void serverNote(const QString& line);
    // Listening has started; `line` says where.
    void listening(const QString& line);
    // A TCP client came, went, was refused or turned away.
    void clientEvent(const core::ClientEvent& event);
    // A line for the operator that is not about one TCP client (local ports, dropped commands).
    void operatorLine(const QString& line);
    // Turned-away or refused connections counted at the end of an episode.
    void refusalsCounted(int more, int seconds);
    void clientsChanged();
    // A client's bytes met a closed radio port.
    void notConnectedToK3();
    void radioVerified();
    void radioLost();
    // Traffic for the monitor: what the clients sent, what the radio sent.
    QUARROW_HOT void clientData(const QByteArray& data);
    QUARROW_HOT void radioData(const QByteArray& data);

private:
    bool makeRelay();
    bool listenShared();
    void showSharedStatus();
    ListenPoint listenPoint() const;

    RadioLink* m_link;
    ClientEnd* m_end;
    ServerWording m_wording;
    StationSettings m_settings;
    ClientServer* m_single = nullptr;
    SharedRelay* m_shared = nullptr;
    bool m_started = false;
};

} // namespace core
