// The client server: the Server Startup buttons and the socket's events. Client data goes to the
// radio unchanged; the radio's answers come back through HandleInput.
#include "app/frmMain.h"

#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "platform/Winsock.h"

#include <QLineEdit>

namespace
{
const char kDefaultPort[] = "2001";
const char kListeningOn[] = "Listening on ";
const char kConnectedWith[] = "Connected with iPhone client at IP Address:";
const char kOnPort[] = "on Port: ";
const char kNotConnected[] = "Not connected";
const char kNotConnectedToK3[] =
    "Not connected to K3. Restart Server and Open Port. Then tap Connect in Corvane.";
const char kPortClosed[] = "Port is closed. Be sure you are connected to the K3";
const char kSerialPortError[] = "Serial Port Error";
const char kClientClosed[] = "iPhone Client has closed TCP connection.";
const char kDisconnected[] = "Disconnected";
const char kSocketError[] = "Socket Error ";
const char kServerError[] = "Server Error";
const char kBadPortNumber[] = "Invalid port number \"%1\": enter a whole number from 1 to 65535.";

// Client data is taken only while the radio's output queue is below this; otherwise it waits
// in the socket and the system slows the client down.
constexpr int kMaxRadioBacklog = 64 * 1024;

QString listeningLine(const platform::Winsock& sock)
{
    return QString::fromLatin1(kListeningOn) + sock.LocalIP() + QLatin1Char(':') +
           QString::number(sock.LocalPort()) + QStringLiteral("\r\n");
}
} // namespace

bool frmMain::listenOrReport()
{
    try {
        sock->Listen();
        return true;
    } catch (const platform::SocketError& error) {
        platform::MsgBox(error.description, platform::vbCritical,
                         QString::fromLatin1(kServerError));
        txtServerStatus->setText(QString::fromLatin1(kNotConnected));
        return false;
    }
}

void frmMain::cmdStartServer_Click()
{
    if (!bServerStarted) {
        sock->setProtocol(0);
        const QString text = txtPortNumber->text();
        bool valid = true;
        const int port =
            (text.isEmpty() ? QString::fromLatin1(kDefaultPort) : text).trimmed().toInt(&valid);
        if (!valid || port < 1 || port > 65535) {
            platform::MsgBox(QString::fromLatin1(kBadPortNumber).arg(text), platform::vbCritical,
                             QString::fromLatin1(kServerError));
            return;
        }
        sock->setLocalPort(port);
        if (!listenOrReport()) return;
        txtServerStatus->setText(QString());
        txtServerStatus->SelText(listeningLine(*sock));
        bServerStarted = true;
    }
    MSComm1->setRThreshold(1);
    MSComm1->setInputLen(0);
    MSComm1->setInputMode(0);
    txtFromK3->setText(QString());
}

void frmMain::cmdStopServer_Click()
{
    sock->Close();
    if (!listenOrReport()) return;
    txtServerStatus->setText(QString());
    txtServerStatus->SelText(listeningLine(*sock));
    bServerStarted = true;
}

void frmMain::sock_ConnectionRequest(int requestID)
{
    if (sock->State() != platform::sckListening) return;
    sock->Close();
    sock->Accept(requestID);
    txtServerStatus->setText(QString());
    txtServerStatus->setText(QString::fromLatin1(kConnectedWith) + sock->RemoteHostIP() +
                             QString::fromLatin1(kOnPort) + QString::number(sock->RemotePort()) +
                             QStringLiteral("\r\n"));
}

void frmMain::sock_DataArrival(int)
{
    // The radio takes a few kilobytes a second; leave the rest with the client until it drains.
    m_clientDataWaiting = false;
    if (MSComm1->PortOpen() && MSComm1->OutBufferCount() > kMaxRadioBacklog) {
        m_clientDataWaiting = true;
        return;
    }
    strData = sock->GetData();
    // The command goes to the radio before the monitor shows it, so that showing it never delays
    // the radio's answer; the box ends up the same either way.
    const bool portOpen = MSComm1->PortOpen();
    if (portOpen) {
        try {
            MSComm1->setOutput(strData);
        } catch (const platform::Error& error) {
            showClientData();
            ShowSerialError(error);
            return;
        }
    }
    showClientData();
    if (!portOpen) {
        platform::MsgBox(QString::fromLatin1(kPortClosed), platform::vbCritical,
                         QString::fromLatin1(kSerialPortError));
        txtServerStatus->setText(QString::fromLatin1(kNotConnectedToK3));
    }
}

void frmMain::showClientData()
{
    txtFromClient->appendAtEnd(strData);
}

void frmMain::MSComm1_OutputDrained()
{
    if (m_clientDataWaiting && sock->BytesReceived() > 0)
        sock_DataArrival(static_cast<int>(sock->BytesReceived()));
}

void frmMain::sock_Close()
{
    sock->Close();
    const bool listening = listenOrReport();
    platform::MsgBox(QString::fromLatin1(kClientClosed), platform::vbOKOnly,
                     QString::fromLatin1(kDisconnected));
    if (!listening) return;
    txtServerStatus->setText(QString());
    txtServerStatus->SelText(listeningLine(*sock));
}

void frmMain::sock_Error(int number, const QString& description)
{
    platform::MsgBox(QString::fromLatin1(kSocketError) + QString::number(number) +
                     QStringLiteral(": ") + description);
    sock->Close();
    listenOrReport();
}
