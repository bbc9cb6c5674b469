// Port discovery, opening, closing and serial events: to be written.
#include "app/frmMain.h"

void frmMain::cmdRefresh_Click() {}
void frmMain::ListComPorts(platform::ComboBox*) {}
bool frmMain::IsComPortAvailable(int) { return false; }
void frmMain::cmdOpenPort_Click() {}
void frmMain::cmdClosePort_Click() {}
void frmMain::ShowSerialError(const platform::Error&) {}
void frmMain::MSComm1_OnComm() {}
void frmMain::HandleInput(const QByteArray&) {}
