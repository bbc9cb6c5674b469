// Help and About box: to be written.
#include "app/frmMain.h"

void frmMain::mnuQuarrowHelp_Click() {}
void frmMain::mnuAbout_Click() {}
