#pragma once

#include "platform/Controls.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <array>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

namespace platform
{
class MSComm;
class Winsock;
} // namespace platform

namespace serial
{
class RadioLink;
}

namespace server
{
class ClientServer;
}

class frmConfigSettings;
class frmAbout;

// The main window: the four tab pages over the radio link and the relay, which it owns. Its
// handlers read the controls, call the link or the server and show what they report; they live
// beside their subsystems (serial/, server/, tools/, settings/, app/).
class frmMain : public QMainWindow
{
    Q_OBJECT
public:
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // The radio link and the relay, the same as the service's.
    serial::RadioLink* const radioLink;
    server::ClientServer* const clientServer;
    // Their serial port and socket objects.
    platform::MSComm* const MSComm1;
    platform::Winsock* const sock;
    // Set by the first Start Server and every Restart Server; nothing clears it.
    const bool& bServerStarted;

    // Tab strip and its four pages.
    platform::TabStrip* tabStripMain;
    std::array<platform::Frame*, 4> fraTab;

    // Serial Port Setup.
    QLabel* lblSerialPortList;
    platform::ComboBox* cboComPort;
    QPushButton* cmdRefresh;
    QPushButton* cmdOpenPort;
    QPushButton* cmdClosePort;
    QLabel* lblBaudRate;
    platform::ComboBox* cboBaudRate;
    QLabel* lblBits;
    platform::ComboBox* cboBits;
    QLabel* lblParity;
    platform::ComboBox* cboParity;
    QLabel* lblStopBits;
    platform::ComboBox* cboStopBits;
    platform::TextBox* txtStatus;

    // Server Startup.
    QLabel* lblEnterPortNo;
    QLineEdit* txtPortNumber;
    platform::TextBox* txtServerStatus;
    QPushButton* cmdStartServer;
    QPushButton* cmdStopServer;

    // Command Tester.
    QLabel* lblK3Command;
    QLineEdit* txtK3Command;
    QPushButton* cmdSendCommand;
    QLabel* lblK3Response;
    platform::TextBox* txtK3Response;

    // Monitor.
    QLabel* lblFromK3;
    platform::TextBox* txtFromK3;
    QLabel* lblFromClient;
    platform::TextBox* txtFromClient;
    QLabel* lblToK3;
    QLineEdit* txtToK3;
    QPushButton* cmdSendToK3;

    // Menus.
    QMenu* mnuServer;
    QAction* mnuConfig;
    QAction* mnuShutDown;
    QMenu* mnuHelp;
    QAction* mnuQuarrowHelp;
    QAction* mnuSeparator;
    QAction* mnuAbout;

    // The settings window and the About box: one instance each at most.
    QPointer<frmConfigSettings> configSettings;
    QPointer<frmAbout> aboutBox;

    // Window and lifecycle.
    void Form_Load();
    void Form_Unload();
    void tabStripMain_Click();
    void mnuShutDown_Click();

    // Serial port discovery, opening and closing.
    void cmdRefresh_Click();
    void ListComPorts(platform::ComboBox* list);
    static bool IsComPortAvailable(int portNumber);
    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    // The serial error report: one box titled "Serial Port Error", text by error number.
    void ShowSerialError(const platform::Error& error);

    // The radio-to-client hand-off (the receive event's path): to the client and the monitor.
    void HandleInput(const QByteArray& InBuff);

    // Client server.
    void cmdStartServer_Click();
    void cmdStopServer_Click();

    // Command tester and monitor send.
    void cmdSendCommand_Click();
    void cmdSendToK3_Click();
    // Send and read for one click: command box in, exchange line into the output box.
    void SendAndRead(QLineEdit* commandBox, platform::TextBox* outputBox);

    // Settings window, help and About box.
    void mnuConfig_Click();
    void mnuQuarrowHelp_Click();
    void mnuAbout_Click();

    // The page frame on top of the stacking order (0 to 3).
    int topPageIndex() const;

signals:
    // Form_Unload has run: the program is to end now.
    void programEnded();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void buildMenus();
    void connectHandlers();
    void setOuterSize(int widthTwips, int heightTwips);

    bool m_unloaded = false;
};
