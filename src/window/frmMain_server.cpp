// The Server Startup page's buttons. The client server does the work and reports its status,
// which the window shows.
#include "window/frmMain.h"

#include "core/relay/ClientServer.h"
#include "window/frmAllowedAddresses.h"

#include <QLineEdit>

void frmMain::cmdStartServer_Click()
{
    // The box is read only until the server has been started once.
    if (!clientServer->start(txtPortNumber->text())) return;
    clientServer->armRadioReceive();
    txtFromK3->setText(QString());
}

void frmMain::cmdStopServer_Click()
{
    clientServer->restart();
}

void frmMain::mnuAllowedAddresses_Click()
{
    if (!allowedAddresses) {
        allowedAddresses = new frmAllowedAddresses(*clientServer, this);
        allowedAddresses->setAttribute(Qt::WA_DeleteOnClose);
    }
    allowedAddresses->show();
    allowedAddresses->raise();
    allowedAddresses->activateWindow();
}
