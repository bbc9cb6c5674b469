// Client server handlers: to be written.
#include "app/frmMain.h"

void frmMain::cmdStartServer_Click() {}
void frmMain::cmdStopServer_Click() {}
void frmMain::sock_ConnectionRequest(int) {}
void frmMain::sock_DataArrival(int) {}
void frmMain::sock_Close() {}
void frmMain::sock_Error(int, const QString&) {}
