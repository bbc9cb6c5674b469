#include "window/desktop/HelpViewer.h"
#include "window/frmAbout.h"
#include "window/frmMain.h"

void frmMain::mnuQuarrowHelp_Click()
{
    // The viewer finds the file itself; a missing file is not the operator's concern here.
    desktop::WinHelp(this, QStringLiteral("quarrowserver.hlp"), desktop::HELP_CONTENTS, 1);
}

void frmMain::mnuAbout_Click()
{
    if (!aboutBox) {
        aboutBox = new frmAbout;
        // Without an owner the box would outlive the main window.
        connect(this, &QObject::destroyed, aboutBox, &QObject::deleteLater);
    }
    aboutBox->show();
    aboutBox->raise();
    aboutBox->activateWindow();
}
