// The Server Startup page's buttons. The station does the work and reports its status, which
// the window shows.
#include "window/frmMain.h"

#include "core/station/Station.h"
#include "platform/MessageBox.h"
#include "window/Busy.h"
#include "window/frmAllowedAddresses.h"
#include "window/frmSharedMode.h"
#include "window/widgets/TextBox.h"

#include <QLineEdit>

namespace
{
const char kServerError[] = "Server Error";

// What the server is to serve: the station's settings with the Server menu's sharing choice.
core::StationSettings withSharedMode(core::StationSettings settings)
{
    const frmSharedMode::Settings shared = frmSharedMode::load();
    settings.clients = shared.clients;
    settings.localPorts = shared.localPorts;
    return settings;
}
} // namespace

void frmMain::cmdStartServer_Click()
{
    const Busy busy(this, m_running.startServer);
    if (!busy.entered()) return;
    // The box and the Server menu's choices are read only until the server has been started once.
    if (!bServerStarted) {
        const QString portText = txtPortNumber->text();
        QString error;
        const std::optional<int> port = core::parseTcpPort(
            portText.isEmpty() ? QString::number(core::StationSettings::kDefaultTcpPort) : portText,
            &error);
        if (!port) {
            platform::MsgBox(error, platform::vbCritical, QString::fromLatin1(kServerError));
            return;
        }
        core::StationSettings settings = withSharedMode(station->settings());
        settings.tcpPort = *port;
        station->setSettings(settings);
    }
    if (!station->startServer()) return;
    txtFromK3->setText(QString());
}

void frmMain::cmdStopServer_Click()
{
    const Busy busy(this, m_running.stopServer);
    if (!busy.entered()) return;
    if (!bServerStarted) station->setSettings(withSharedMode(station->settings()));
    station->restartServer();
}

void frmMain::mnuAllowedAddresses_Click()
{
    if (!allowedAddresses) {
        allowedAddresses = new frmAllowedAddresses(
            station->settings().allow.text(),
            [this](const core::AllowList& list) { station->setAllowList(list); }, this);
        allowedAddresses->setAttribute(Qt::WA_DeleteOnClose);
    }
    allowedAddresses->show();
    allowedAddresses->raise();
    allowedAddresses->activateWindow();
}

void frmMain::mnuSharedMode_Click()
{
    if (!sharedModeBox) sharedModeBox = new frmSharedMode(this);
    sharedModeBox->show();
    sharedModeBox->raise();
    sharedModeBox->activateWindow();
}
