// Opening the settings window: to be written.
#include "app/frmMain.h"

void frmMain::mnuConfig_Click() {}
