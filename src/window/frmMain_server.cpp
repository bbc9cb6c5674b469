// The Server Startup page's buttons. The client server does the work and reports its status,
// which the window shows.
#include "window/frmMain.h"

#include "core/relay/ClientServer.h"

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
