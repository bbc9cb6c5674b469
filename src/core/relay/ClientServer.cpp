#include "core/relay/ClientServer.h"

#include "core/radio/RadioLink.h"

#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "platform/Winsock.h"

namespace core
{

namespace
{
const char kDefaultPort[] = "2001";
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
const char kBadPortNumber[] = "Invalid port number \"%1\": enter a whole number from 1 to 65535.";
const char kRefusedNotAllowed[] =
    "Refused a connection from %1: the address is not among those allowed to connect.";
const char kRefusedBusy[] = "Refused a connection from %1: another client is connected.";
const char kRefusedMore[] = "Refused %1 more connections in the last %2 s.";
const char kReplaced[] = "Replaced the connection from %1 on Port: %2, silent for %3 s, with a "
                         "new one from the same address.";

// Client data is taken only while the radio's output queue is below this; otherwise it waits
// in the socket and the system slows the client down.
constexpr int kMaxRadioBacklog = 64 * 1024;
} // namespace

ClientServer::Wording ClientServer::windowWording()
{
    return {[](const platform::Winsock& sock) {
                return QString::fromLatin1(kListeningOn) + sock.LocalIP() + QLatin1Char(':') +
                       QString::number(sock.LocalPort()) + QStringLiteral("\r\n");
            },
            QString::fromLatin1(kNotConnectedToK3),
            [](const platform::Winsock& sock) {
                return QString::fromLatin1(kConnectedWith) + sock.RemoteHostIP() +
                       QString::fromLatin1(kOnPort) + QString::number(sock.RemotePort()) +
                       QStringLiteral("\r\n");
            },
            QString::fromLatin1(kClientClosed),
            QString::fromLatin1(kDisconnected),
            QString::fromLatin1(kNotConnected)};
}

ClientServer::ClientServer(core::RadioLink& link, QObject* parent)
    : QObject(parent), m_link(link), m_sock(new platform::Winsock(this)), m_wording(windowWording())
{
    m_sock->setObjectName(QStringLiteral("sock"));
    connect(m_sock, &platform::Winsock::ConnectionRequest, this,
            &ClientServer::sock_ConnectionRequest);
    connect(m_sock, &platform::Winsock::DataArrival, this, &ClientServer::sock_DataArrival);
    connect(m_sock, &platform::Winsock::Closed, this, &ClientServer::sock_Close);
    connect(m_sock, &platform::Winsock::Error, this, &ClientServer::sock_Error);
    connect(link.port(), &platform::MSComm::OutputDrained, this,
            &ClientServer::MSComm1_OutputDrained);
    m_refusalEpisode.setSingleShot(true);
    m_refusalEpisode.setInterval(kRefusalEpisodeMs);
    connect(&m_refusalEpisode, &QTimer::timeout, this, &ClientServer::endRefusalEpisode);
}

ClientServer::~ClientServer() = default;

void ClientServer::setWording(Wording wording)
{
    m_wording = std::move(wording);
}

bool ClientServer::listenOrReport()
{
    try {
        m_sock->Listen();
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
    emit serverStatus(m_wording.listeningLine(*m_sock));
}

bool ClientServer::start(const QString& portText)
{
    if (!bServerStarted) {
        m_sock->setProtocol(0);
        bool valid = true;
        const int port = (portText.isEmpty() ? QString::fromLatin1(kDefaultPort) : portText)
                             .trimmed()
                             .toInt(&valid);
        if (!valid || port < 1 || port > 65535) {
            platform::MsgBox(QString::fromLatin1(kBadPortNumber).arg(portText),
                             platform::vbCritical, QString::fromLatin1(kServerError));
            return false;
        }
        m_sock->setLocalPort(port);
        if (!listenOrReport()) return false;
        showListening();
        bServerStarted = true;
    }
    return true;
}

void ClientServer::armRadioReceive()
{
    platform::MSComm& port = *m_link.port();
    port.setRThreshold(1);
    port.setInputLen(0);
    port.setInputMode(0);
}

void ClientServer::restart()
{
    m_sock->Close();
    if (!listenOrReport()) return;
    showListening();
    bServerStarted = true;
}

void ClientServer::sock_ConnectionRequest(int requestID)
{
    const QHostAddress peer = m_sock->RequestRemoteHost(requestID);
    bool mapped = false;
    const quint32 ipv4 = peer.toIPv4Address(&mapped);
    const QString peerText = mapped ? QHostAddress(ipv4).toString() : peer.toString();
    if (!m_allowList.allows(peer)) {
        refuse(QString::fromLatin1(kRefusedNotAllowed).arg(peerText));
        return;
    }
    switch (m_sock->State()) {
    case platform::sckListening:
        serve(requestID);
        return;
    case platform::sckConnected: {
        const int silentMs = m_sock->ClientSilentMs();
        const bool quiet = m_sock->ClientEndedSending() || silentMs >= kIdleBeforeReplaceMs;
        if (peerText != m_sock->RemoteHostIP() || !quiet) break;
        const QString oldPort = QString::number(m_sock->RemotePort());
        // No Closed or Error event follows: the client is not told it was dropped, it returns.
        m_sock->Disconnect();
        serve(requestID);
        emit serverNote(QString::fromLatin1(kReplaced).arg(
            peerText, oldPort, QString::number(qMax(0, silentMs) / 1000)));
        return;
    }
    default:
        break;
    }
    refuse(QString::fromLatin1(kRefusedBusy).arg(peerText));
}

void ClientServer::serve(int requestID)
{
    m_sock->Accept(requestID);
    emit serverStatus(m_wording.connectedLine(*m_sock));
}

void ClientServer::refuse(const QString& line)
{
    if (m_refusalEpisode.isActive()) {
        ++m_refusedInEpisode;
        return;
    }
    m_refusedInEpisode = 0;
    m_refusalEpisode.start();
    emit serverNote(line);
}

void ClientServer::endRefusalEpisode()
{
    if (m_refusedInEpisode == 0) return;
    emit serverNote(
        QString::fromLatin1(kRefusedMore).arg(m_refusedInEpisode).arg(kRefusalEpisodeMs / 1000));
    m_refusedInEpisode = 0;
}

QUARROW_HOT void ClientServer::sock_DataArrival(int)
{
    platform::MSComm& port = *m_link.port();
    // The radio takes a few kilobytes a second; leave the rest with the client until it drains.
    m_clientDataWaiting = false;
    if (port.PortOpen() && port.OutBufferCount() > kMaxRadioBacklog) {
        m_clientDataWaiting = true;
        return;
    }
    const QByteArray data = m_sock->GetData();
    // The command goes to the radio before the monitor shows it, so that showing it never delays
    // the radio's answer; the monitor ends up the same either way.
    if (port.PortOpen()) {
        try {
            port.setOutput(data);
        } catch (const platform::Error& error) {
            emit clientData(data);
            m_link.ShowSerialError(error);
            return;
        }
        emit clientData(data);
        return;
    }
    emit clientData(data);
    m_link.ShowSerialError(platform::Error(platform::kErrPortNotOpen, QString()));
    emit serverStatus(m_wording.notConnectedToK3);
}

void ClientServer::MSComm1_OutputDrained()
{
    if (m_clientDataWaiting && m_sock->BytesReceived() > 0)
        sock_DataArrival(static_cast<int>(m_sock->BytesReceived()));
}

void ClientServer::sock_Close()
{
    m_sock->Disconnect();
    if (m_sock->State() == platform::sckClosed) listenOrReport();
    platform::MsgBox(m_wording.clientClosed, platform::vbOKOnly, m_wording.clientClosedTitle);
    // While the box was open the next client may have been accepted; its line stays.
    if (m_sock->State() == platform::sckListening) showListening();
}

void ClientServer::sock_Error(int number, const QString& description)
{
    // Listening again comes first: with nobody at the screen, a box left open must not keep
    // every phone out.
    m_sock->Disconnect();
    // The dropped client's connected line would say that somebody is served while the server
    // in fact waits for the next one.
    if (m_sock->State() == platform::sckListening || listenOrReport()) showListening();
    platform::MsgBox(QString::fromLatin1(kSocketError) + QString::number(number) +
                     QStringLiteral(": ") + description);
}

QUARROW_HOT void ClientServer::HandleInput(const QByteArray& InBuff)
{
    if (m_sock->State() == platform::sckConnected && !InBuff.isEmpty()) m_sock->SendData(InBuff);
    emit radioData(InBuff);
}

} // namespace core
