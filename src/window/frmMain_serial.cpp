// The Serial Port Setup page: the port list, Open Port and Close Port. The radio link does the
// work; these handlers read the controls.
#include "window/frmMain.h"

#include "core/radio/RadioLink.h"
#include "core/station/Station.h"

#include "platform/DeviceNames.h"
#include "window/Busy.h"

namespace
{
const char kAvailable[] = "  available";
const char kNotAvailable[] = "  (not available or no such port)";
const char kDefaultSettings[] = "38400,N,8,1";
} // namespace

void frmMain::cmdRefresh_Click()
{
    cboComPort->Clear();
    ListComPorts(cboComPort);
    cboComPort->setListIndex(0);
}

void frmMain::ListComPorts(widgets::ComboBox* list)
{
    for (int n = 1; n <= platform::kMaxListedPorts; ++n) {
        const bool available = IsComPortAvailable(n);
        list->AddItem(QStringLiteral("COM%1").arg(n) +
                      QString::fromLatin1(available ? kAvailable : kNotAvailable));
        list->setItemData(n - 1, n);
        // The operator sees which device stands behind the number.
        const QString path = platform::devicePathForPort(n);
        if (!path.isEmpty()) list->QComboBox::setItemData(n - 1, path, Qt::ToolTipRole);
    }
}

bool frmMain::IsComPortAvailable(int portNumber)
{
    if (portNumber <= 0) return false;
    const QString path = platform::devicePathForPort(portNumber);
    return !path.isEmpty() && platform::isDeviceAvailable(path);
}

void frmMain::cmdOpenPort_Click()
{
    const Busy busy(this, m_running.openPort);
    if (!busy.entered()) return;
    // The boxes are read as the link goes: a lookup that fails is reported like a port error,
    // after the lines written so far.
    const auto port = [this] {
        const int index = cboComPort->ListIndex();
        return index == -1 ? 1 : cboComPort->ItemData(index);
    };
    const auto settings = [this] {
        if (cboBaudRate->ListIndex() == -1) return QString::fromLatin1(kDefaultSettings);
        const char* parity = "N";
        switch (cboParity->ListIndex()) {
        case 0:
            parity = "O";
            break;
        case 1:
            parity = "E";
            break;
        default:
            break;
        }
        return QStringLiteral("%1,%2,%3,%4")
            .arg(cboBaudRate->ItemData(cboBaudRate->ListIndex()))
            .arg(QLatin1String(parity))
            .arg(cboBits->ItemData(cboBits->ListIndex()))
            .arg(cboStopBits->ItemData(cboStopBits->ListIndex()));
    };
    station->openRadio(port(), settings);
}

void frmMain::cmdClosePort_Click()
{
    radioLink->close();
}

void frmMain::ShowSerialError(const platform::Error& error)
{
    radioLink->ShowSerialError(error);
}

QUARROW_HOT void frmMain::HandleInput(const QByteArray& InBuff)
{
    station->HandleInput(InBuff);
}
