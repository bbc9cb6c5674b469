/*
 * Lists serial ports, opens the chosen one and checks that a K3 answers on it, then carries what
 * the radio sends to the monitor box and to the TCP client. Opening sets the port number and line
 * settings from the combo boxes, sends the identify command and compares the reply. If the K3
 * answers, it turns off the radio's automatic reports when they are on; otherwise it closes the
 * port again. Receive events from MSComm1 come through MSComm1_OnComm into HandleInput, and serial
 * errors thrown by any step become one message box in ShowSerialError.
 */
#include "app/frmMain.h"

#include "serial/CommEventMessages.h"

#include "platform/DeviceNames.h"
#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "platform/Pause.h"
#include "platform/Winsock.h"

namespace
{
const char kAvailable[] = "  available";
const char kNotAvailable[] = "  (not available or no such port)";

const char kDefaultSettings[] = "38400,N,8,1";
const char kIdentify[] = "id;";
const char kK3Identity[] = "ID017;";
const char kAskAutoInfo[] = "ai;";
const char kAutoInfoOn[] = "AI1;";
const char kAutoInfoOff[] = "ai0;";
// The radio answers "id;" well within this; a later answer counts as no radio.
constexpr int kIdentifyPauseMs = 200;
constexpr int kAutoInfoPauseMs = 100;

const char kK3StatusTitle[] = "K3 Status";
const char kK3Connected[] = "K3 is connected and communicating at: ";
const char kK3NotAnswering[] = "Unable to communicate with K3";
const char kAutoInfoTitle[] = "AutoInf Status";
const char kAutoInfoSetOff[] = "AutoInf has been set to AI0 (AutoInf Off)";

const char kSerialErrorTitle[] = "Serial Port Error";
const char kPortHeld[] = "Port is already open. Close other applications using COM ";
const char kInvalidPort[] = "Invalid COM port number. Select another COM port";
const char kPortClosed[] = "Port is closed. Be sure you are connected to the K3";
const char kOtherSerialError[] = "Serial port error ";

QString statusLine(const QString& text)
{
    return text + QStringLiteral("\r\n");
}

QString trueFalse(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}
} // namespace

void frmMain::cmdRefresh_Click()
{
    // Clearing first matters: ListComPorts writes item data by index n - 1, which only lines up
    // with port n when the list starts empty.
    cboComPort->Clear();
    ListComPorts(cboComPort);
    cboComPort->setListIndex(0);
}

void frmMain::ListComPorts(platform::ComboBox* list)
{
    for (int n = 1; n <= platform::kMaxListedPorts; ++n) {
        const bool available = IsComPortAvailable(n);
        list->AddItem(QStringLiteral("COM%1").arg(n) +
                      QString::fromLatin1(available ? kAvailable : kNotAvailable));
        // The item data is the port number itself, so cmdOpenPort_Click reads the number back from
        // the selected item instead of parsing the text.
        list->setItemData(n - 1, n);
        // The operator sees which device stands behind the number.
        const QString path = platform::devicePathForPort(n);
        if (!path.isEmpty()) list->QComboBox::setItemData(n - 1, path, Qt::ToolTipRole);
    }
}

bool frmMain::IsComPortAvailable(int portNumber)
{
    // Port numbers of zero or below never map to a device.
    if (portNumber <= 0) return false;
    const QString path = platform::devicePathForPort(portNumber);
    return !path.isEmpty() && platform::isDeviceAvailable(path);
}

void frmMain::cmdOpenPort_Click()
{
    if (MSComm1->PortOpen()) return;
    try {
        const int portIndex = cboComPort->ListIndex();
        // With nothing selected the port falls back to COM1.
        const int port = portIndex == -1 ? 1 : cboComPort->ItemData(portIndex);
        MSComm1->setCommPort(static_cast<short>(port));
        txtStatus->SelText(statusLine(QStringLiteral("Port: COM %1").arg(MSComm1->CommPort())));

        // No baud rate chosen means the fixed default settings are used and the other three boxes
        // are ignored.
        if (cboBaudRate->ListIndex() == -1) {
            MSComm1->setSettings(QString::fromLatin1(kDefaultSettings));
        } else {
            const char* parity = "N";
            // Index 0 gives odd parity, index 1 even, and any other index, including none selected
            // (-1), keeps no parity.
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
            const int baud = cboBaudRate->ItemData(cboBaudRate->ListIndex());
            const int bits = cboBits->ItemData(cboBits->ListIndex());
            const int stopBits = cboStopBits->ItemData(cboStopBits->ListIndex());
            MSComm1->setSettings(QStringLiteral("%1,%2,%3,%4")
                                     .arg(baud)
                                     .arg(QLatin1String(parity))
                                     .arg(bits)
                                     .arg(stopBits));
        }
        MSComm1->setDTREnable(false);
        MSComm1->setRTSEnable(false);
        txtStatus->SelText(statusLine(QStringLiteral("Settings: ") + MSComm1->Settings()));

        MSComm1->setPortOpen(true);
        txtStatus->SelText(
            statusLine(QStringLiteral("Port Open? ") + trueFalse(MSComm1->PortOpen())));

        MSComm1->setOutput(kIdentify);
        // In the MSComm convention, InputLen 0 has Input return everything buffered, and InputMode
        // 0 returns it as text.
        MSComm1->setInputLen(0);
        MSComm1->setInputMode(0);
        // The reply is read once after this fixed pause, so an answer later than kIdentifyPauseMs
        // counts as no radio.
        platform::Sleep(kIdentifyPauseMs);
        // The reply must match exactly: any extra byte buffered with it, such as an automatic
        // report, makes the check fail.
        if (MSComm1->Input() == kK3Identity) {
            platform::MsgBox(QString::fromLatin1(kK3Connected) + MSComm1->Settings(),
                             platform::vbInformation, QString::fromLatin1(kK3StatusTitle));
            txtStatus->SelText(statusLine(QStringLiteral("K3 Connected")));
            MSComm1->setOutput(kAskAutoInfo);
            platform::Sleep(kAutoInfoPauseMs);
            // Only an exact "AI1;" reply triggers the switch to AI0; any other reply leaves the
            // radio's setting alone.
            if (MSComm1->Input() == kAutoInfoOn) {
                MSComm1->setOutput(kAutoInfoOff);
                platform::MsgBox(QString::fromLatin1(kAutoInfoSetOff), platform::vbInformation,
                                 QString::fromLatin1(kAutoInfoTitle));
            }
        } else {
            platform::MsgBox(QString::fromLatin1(kK3NotAnswering), platform::vbInformation,
                             QString::fromLatin1(kK3StatusTitle));
            // The port is closed when nothing identifies as a K3, so it is not left open to some
            // other device.
            MSComm1->setPortOpen(false);
            txtStatus->SelText(statusLine(QStringLiteral("Port Open? False")));
        }
    } catch (const platform::Error& error) {
        ShowSerialError(error);
    }
}

void frmMain::cmdClosePort_Click()
{
    if (!MSComm1->PortOpen()) return;
    MSComm1->setPortOpen(false);
    txtStatus->SelText(statusLine(QStringLiteral("K3 Disconnected")));
}

void frmMain::ShowSerialError(const platform::Error& error)
{
    QString text;
    switch (error.number) {
    case platform::kErrPortAlreadyOpen:
        // The held-port message ends with the port number that was tried, taken from MSComm1.
        text = QString::fromLatin1(kPortHeld) + QString::number(MSComm1->CommPort());
        break;
    case platform::kErrInvalidPortNumber:
        text = QString::fromLatin1(kInvalidPort);
        break;
    case platform::kErrPortNotOpen:
        text = QString::fromLatin1(kPortClosed);
        break;
    default:
        // Unlisted error numbers show the error's own description after a generic prefix.
        text = QString::fromLatin1(kOtherSerialError) + error.description;
        break;
    }
    platform::MsgBox(text, platform::vbCritical, QString::fromLatin1(kSerialErrorTitle));
}

void frmMain::MSComm1_OnComm()
{
    const short event = MSComm1->CommEvent();
    if (event == platform::comEvReceive) {
        // A box shown for an earlier event may have let the port close meanwhile.
        if (MSComm1->PortOpen()) HandleInput(MSComm1->Input());
        return;
    }
    // An empty message means the event is not worth a box and is passed over silently.
    const QString message = commEventMessage(event);
    if (!message.isEmpty()) platform::MsgBox(message, platform::vbOKOnly);
}

void frmMain::HandleInput(const QByteArray& InBuff)
{
    // Radio output goes to the TCP client only while one is connected and there are bytes to send;
    // the monitor box gets it either way.
    if (sock->State() == platform::sckConnected && !InBuff.isEmpty()) sock->SendData(InBuff);
    txtFromK3->appendAtEnd(InBuff);
}

void frmMain::MSComm1_DeviceLost(const QString& description)
{
    platform::MsgBox(description, platform::vbCritical, QString::fromLatin1(kSerialErrorTitle));
    // The status line is updated because a lost device leaves the port closed.
    txtStatus->SelText(statusLine(QStringLiteral("Port Open? False")));
}
