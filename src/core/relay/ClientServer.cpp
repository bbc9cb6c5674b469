#include "core/relay/ClientServer.h"

#include "core/radio/RadioLink.h"
#include "core/relay/ClientEnd.h"

#include "platform/MessageBox.h"
#include "platform/Winsock.h"

#include <utility>

namespace core
{

namespace
{
const char kListeningOn[] = "Listening on ";
const char kConnectedWith[] = "Connected with iPhone client at IP Address:";
const char kOnPort[] = "on Port: ";
const char kNotConnected[] = "Not connected";
const char kNotConnectedToK3[] =
    "Not connected to K3. Restart Server and Open Port. Then tap Connect in Corvane.";
const char kClientClosed[] = "iPhone Client has closed TCP connection.";
const char kDisconnected[] = "Disconnected";
const char kSocketError[] = "Socket Error ";
const char kServerError[] = "Server Error";

// Client data is taken only while the radio's output queue is below this; otherwise it waits
// in the socket and the system slows the client down.
constexpr int kMaxRadioBacklog = 64 * 1024;
} // namespace

ClientServer::Wording ClientServer::windowWording()
{
    return {[](const ListenPoint& point) {
                return QString::fromLatin1(kListeningOn) + point.localIP + QLatin1Char(':') +
                       QString::number(point.port) + QStringLiteral("\r\n");
            },
            QString::fromLatin1(kNotConnectedToK3),
            [](const QString& remoteIP, int remotePort) {
                return QString::fromLatin1(kConnectedWith) + remoteIP +
                       QString::fromLatin1(kOnPort) + QString::number(remotePort) +
                       QStringLiteral("\r\n");
            },
            QString::fromLatin1(kClientClosed),
            QString::fromLatin1(kDisconnected),
            QString::fromLatin1(kNotConnected)};
}

ClientServer::ClientServer(core::RadioLink& link, ClientEnd& end, QObject* parent)
    : QObject(parent), m_link(link), m_end(end), m_sock(end.listener()), m_wording(windowWording())
{
    connect(&end, &ClientEnd::dataArrived, this, &ClientServer::sock_DataArrival);
    connect(&end, &ClientEnd::clientEvent, this, &ClientServer::onClientEvent);
    connect(&end, &ClientEnd::listenerFailed, this, &ClientServer::sock_Error);
    connect(&link, &RadioLink::outputDrained, this, &ClientServer::MSComm1_OutputDrained);
}

ClientServer::~ClientServer() = default;

void ClientServer::setWording(Wording wording)
{
    m_wording = std::move(wording);
}

bool ClientServer::listenOrReport()
{
    try {
        m_end.listen();
        return true;
    } catch (const platform::SocketError& error) {
        platform::MsgBox(error.description, platform::vbCritical,
                         QString::fromLatin1(kServerError));
        if (!m_wording.notListening.isEmpty()) emit serverStatus(m_wording.notListening);
        return false;
    }
}

void ClientServer::showListening()
{
    emit serverStatus(m_wording.listeningLine(listenPoint()));
}

ListenPoint ClientServer::listenPoint() const
{
    return {m_sock->LocalAddress(), m_sock->LocalPort(), m_sock->LocalIP()};
}

bool ClientServer::start(int port)
{
    if (!bServerStarted) {
        m_sock->setLocalPort(port);
        if (!listenOrReport()) return false;
        showListening();
        bServerStarted = true;
    }
    return true;
}

void ClientServer::restart()
{
    m_end.close();
    if (!listenOrReport()) return;
    showListening();
    bServerStarted = true;
}

void ClientServer::onClientEvent(const ClientEvent& event)
{
    using Kind = ClientEvent::Kind;
    using Why = ClientEvent::Why;
    switch (event.kind) {
    case Kind::Came:
        if (m_wording.connectedLine) {
            const QString line =
                m_wording.connectedLine(m_sock->RemoteHostIP(), m_sock->RemotePort());
            if (!line.isEmpty()) emit serverStatus(line);
        }
        if (!m_replacedNote.isEmpty()) emit serverNote(std::exchange(m_replacedNote, QString()));
        return;
    case Kind::Refused:
    case Kind::TurnedAway:
        emit serverNote(event.line());
        return;
    case Kind::Left:
        break;
    }
    switch (event.why) {
    case Why::Replaced:
        m_replacedNote = event.line();
        return;
    case Why::Closed:
        sock_Close();
        return;
    case Why::Vanished:
    case Why::Dropped:
        sock_Error(event.errorNumber, event.detail);
        return;
    case Why::Ended:
        return;
    }
}

QUARROW_HOT void ClientServer::sock_DataArrival()
{
    // The radio takes a few kilobytes a second; leave the rest with the client until it drains.
    m_clientDataWaiting = false;
    if (m_link.isOpen() && m_link.queued() > kMaxRadioBacklog) {
        m_clientDataWaiting = true;
        return;
    }
    const QByteArray data = m_end.take(0);
    // The command goes to the radio before the monitor shows it, so that showing it never delays
    // the radio's answer; the monitor ends up the same either way.
    if (m_link.isOpen()) {
        try {
            m_link.write(data);
        } catch (const platform::Error& error) {
            emit clientData(data);
            m_link.ShowSerialError(error);
            return;
        }
        emit clientData(data);
        return;
    }
    emit clientData(data);
    m_link.ShowPortClosed();
    emit serverStatus(m_wording.notConnectedToK3);
    emit notConnectedToK3();
}

void ClientServer::MSComm1_OutputDrained()
{
    if (m_clientDataWaiting && m_end.waiting(0) > 0) sock_DataArrival();
}

void ClientServer::sock_Close()
{
    // The end has dropped the client and goes on listening.
    if (m_sock->State() == platform::sckClosed) listenOrReport();
    if (m_wording.boxPerClient)
        platform::MsgBox(m_wording.clientClosed, platform::vbOKOnly, m_wording.clientClosedTitle);
    // While the box was open the next client may have been accepted; its line stays.
    if (m_sock->State() == platform::sckListening) showListening();
}

void ClientServer::sock_Error(int number, const QString& description)
{
    // Listening again comes first: with nobody at the screen, a box left open must not keep
    // every phone out. The dropped client's connected line would say that somebody is served
    // while the server in fact waits for the next one.
    if (m_sock->State() == platform::sckListening || listenOrReport()) showListening();
    if (m_wording.boxPerClient)
        platform::MsgBox(QString::fromLatin1(kSocketError) + QString::number(number) +
                         QStringLiteral(": ") + description);
}

QUARROW_HOT void ClientServer::HandleInput(const QByteArray& InBuff)
{
    if (!InBuff.isEmpty()) m_end.send(0, InBuff);
    emit radioData(InBuff);
}

} // namespace core
