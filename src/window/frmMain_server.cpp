// The Server Startup page's buttons. The client server does the work and reports its status,
// which the window shows; in shared mode the shared relay does.
#include "window/frmMain.h"

#include "core/radio/RadioLink.h"
#include "core/relay/ClientServer.h"
#include "core/relay/SharedRelay.h"
#include "platform/MessageBox.h"
#include "platform/Winsock.h"
#include "window/Busy.h"
#include "window/frmAllowedAddresses.h"
#include "window/frmSharedMode.h"
#include "window/widgets/TextBox.h"

#include <QLineEdit>

namespace
{
const char kDefaultPort[] = "2001";
const char kServerError[] = "Server Error";
const char kBadPortNumber[] = "Invalid port number \"%1\": enter a whole number from 1 to 65535.";
const char kListeningOn[] = "Listening on ";
const char kSharedClients[] = "Shared mode: %1 of %2 clients connected";
} // namespace

void frmMain::cmdStartServer_Click()
{
    const Busy busy(this, m_running.startServer);
    if (!busy.entered()) return;
    // The box is read only until the server has been started once.
    if (sharedRelay || (!bServerStarted && frmSharedMode::load().shared())) {
        if (!startShared(txtPortNumber->text())) return;
    } else if (!clientServer->start(txtPortNumber->text())) {
        return;
    }
    clientServer->armRadioReceive();
    txtFromK3->setText(QString());
}

bool frmMain::startShared(const QString& portText)
{
    if (sharedRelay && sharedRelay->isListening()) return true;
    bool valid = true;
    const int port =
        (portText.isEmpty() ? QString::fromLatin1(kDefaultPort) : portText).trimmed().toInt(&valid);
    if (!valid || port < 1 || port > 65535) {
        platform::MsgBox(QString::fromLatin1(kBadPortNumber).arg(portText), platform::vbCritical,
                         QString::fromLatin1(kServerError));
        return false;
    }
    if (!sharedRelay) {
        const frmSharedMode::Settings settings = frmSharedMode::load();
        auto* relay = new core::SharedRelay(*radioLink, this);
        relay->setTcpClients(settings.clients);
        QString error;
        if (!relay->openLocalPorts(settings.localPorts, &error)) {
            delete relay;
            platform::MsgBox(error, platform::vbCritical, QString::fromLatin1(kServerError));
            return false;
        }
        sharedRelay = relay;
        connect(relay, &core::SharedRelay::clientsChanged, this, &frmMain::showSharedStatus);
        connect(relay, &core::SharedRelay::radioData, txtFromK3, &widgets::TextBox::appendAtEnd);
        connect(relay, &core::SharedRelay::clientData, txtFromClient,
                &widgets::TextBox::appendAtEnd);
        // Open Port's check, the command tester and the settings readout have the radio to
        // themselves while they talk to it.
        radioLink->exchange().setGuard({[relay] { relay->pause(); }, [relay] { relay->resume(); }});
    }
    QString error;
    if (!sharedRelay->listen(QHostAddress::AnyIPv4, static_cast<quint16>(port), &error)) {
        platform::MsgBox(error, platform::vbCritical, QString::fromLatin1(kServerError));
        return false;
    }
    showSharedStatus();
    return true;
}

void frmMain::showSharedStatus()
{
    if (!sharedRelay) return;
    QString text = QString::fromLatin1(kListeningOn) + sock->LocalIP() + QLatin1Char(':') +
                   QString::number(sharedRelay->serverPort()) + QStringLiteral("\r\n") +
                   QString::fromLatin1(kSharedClients)
                       .arg(sharedRelay->clientCount())
                       .arg(sharedRelay->capacity()) +
                   QStringLiteral("\r\n");
    for (const QString& name : sharedRelay->clientNames())
        text += name + QStringLiteral("\r\n");
    txtServerStatus->setText(text);
}

void frmMain::cmdStopServer_Click()
{
    const Busy busy(this, m_running.stopServer);
    if (!busy.entered()) return;
    if (sharedRelay) {
        sharedRelay->dropTcpClients();
        showSharedStatus();
        return;
    }
    clientServer->restart();
}

void frmMain::mnuAllowedAddresses_Click()
{
    if (!allowedAddresses) {
        allowedAddresses = new frmAllowedAddresses(
            clientServer->allowList().text(),
            [this](const core::AllowList& list) { clientServer->setAllowList(list); }, this);
        allowedAddresses->setAttribute(Qt::WA_DeleteOnClose);
    }
    allowedAddresses->show();
    allowedAddresses->raise();
    allowedAddresses->activateWindow();
}

void frmMain::mnuSharedMode_Click()
{
    if (!sharedModeBox) sharedModeBox = new frmSharedMode(this);
    sharedModeBox->show();
    sharedModeBox->raise();
    sharedModeBox->activateWindow();
}
