// Command tester and monitor send: to be written.
#include "app/frmMain.h"

void frmMain::cmdSendCommand_Click() {}
void frmMain::cmdSendToK3_Click() {}
void frmMain::SendAndRead(QLineEdit*, platform::TextBox*) {}
