#include "app/frmAbout.h"
#include "app/frmMain.h"
#include "platform/HelpViewer.h"

void frmMain::mnuQuarrowHelp_Click()
{
    // The viewer finds the file itself; a missing file is not the operator's concern here.
    platform::WinHelp(this, QStringLiteral("quarrowserver.hlp"), platform::HELP_CONTENTS, 1);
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
