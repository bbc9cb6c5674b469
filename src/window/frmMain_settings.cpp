/*
 * Opens the K3 Configuration window from the Server menu, but only while the serial port is open.
 * At most one instance exists, and a click while it exists just shows and raises it.
 */
#include "window/frmMain.h"

#include "core/radio/RadioLink.h"
#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "window/Busy.h"
#include "window/frmConfigSettings.h"

namespace
{
const char kConnectFirst[] = "Please connect to the K3 before loading this form.";
const char kPortStatusTitle[] = "Serial Port Status";
} // namespace

void frmMain::mnuConfig_Click()
{
    const Busy busy(this, m_running.config);
    // A second click while this one is still running, as while its message box is up, returns here
    // at once.
    if (!busy.entered()) return;
    if (!MSComm1->PortOpen()) {
        platform::MsgBox(QString::fromLatin1(kConnectFirst), platform::vbInformation,
                         QString::fromLatin1(kPortStatusTitle));
        return;
    }
    // One settings window per run; only its creation prepares the radio.
    if (!configSettings) {
        configSettings = new frmConfigSettings(*radioLink);
        // When the window reports discarded, the pointer is cleared, so the next click builds a
        // fresh window over the radio link.
        connect(configSettings, &frmConfigSettings::discarded, this,
                [this] { configSettings.clear(); });
    }
    configSettings->show();
    configSettings->raise();
    configSettings->activateWindow();
}
