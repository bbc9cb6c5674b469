#pragma once

#include "platform/Error.h"
#include "platform/HotPath.h"
#include "window/widgets/Controls.h"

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

namespace core
{
class RadioLink;
class Station;
} // namespace core

class frmConfigSettings;
class frmSharedMode;
class frmAbout;
class frmAllowedAddresses;

// The main window: the four tab pages over the radio link and the relay, which it owns. Its
// handlers read the controls, call the link or the server and show what they report; each page's
// handlers are in a frmMain_*.cpp of their own.
class frmMain : public QMainWindow
{
    Q_OBJECT
public:
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // The radio link and the relay, the same as the service's.
    core::Station* const station;
    core::RadioLink* const radioLink;
    // Their serial port and socket objects.
    platform::MSComm* const MSComm1;
    platform::Winsock* const sock;
    // Set by the first Start Server and every Restart Server; nothing clears it.
    const bool& bServerStarted;

    // Tab strip and its four pages.
    widgets::TabStrip* tabStripMain;
    std::array<widgets::Frame*, 4> fraTab;

    // Serial Port Setup.
    QLabel* lblSerialPortList;
    widgets::ComboBox* cboComPort;
    QPushButton* cmdRefresh;
    QPushButton* cmdOpenPort;
    QPushButton* cmdClosePort;
    QLabel* lblBaudRate;
    widgets::ComboBox* cboBaudRate;
    QLabel* lblBits;
    widgets::ComboBox* cboBits;
    QLabel* lblParity;
    widgets::ComboBox* cboParity;
    QLabel* lblStopBits;
    widgets::ComboBox* cboStopBits;
    widgets::TextBox* txtStatus;

    // Server Startup.
    QLabel* lblEnterPortNo;
    QLineEdit* txtPortNumber;
    widgets::TextBox* txtServerStatus;
    QPushButton* cmdStartServer;
    QPushButton* cmdStopServer;

    // Command Tester.
    QLabel* lblK3Command;
    QLineEdit* txtK3Command;
    QPushButton* cmdSendCommand;
    QLabel* lblK3Response;
    widgets::TextBox* txtK3Response;

    // Monitor.
    QLabel* lblFromK3;
    widgets::TextBox* txtFromK3;
    QLabel* lblFromClient;
    widgets::TextBox* txtFromClient;
    QLabel* lblToK3;
    QLineEdit* txtToK3;
    QPushButton* cmdSendToK3;

    // Menus.
    QMenu* mnuServer;
    QAction* mnuConfig;
    QAction* mnuAllowedAddresses;
    QAction* mnuSharedMode;
    QAction* mnuShutDown;
    QMenu* mnuHelp;
    QAction* mnuQuarrowHelp;
    QAction* mnuSeparator;
    QAction* mnuAbout;

    // The settings window and the About box: one instance each at most.
    QPointer<frmConfigSettings> configSettings;
    QPointer<frmAbout> aboutBox;
    QPointer<frmAllowedAddresses> allowedAddresses;
    QPointer<frmSharedMode> sharedModeBox;

    // Window and lifecycle.
    void Form_Load();
    void Form_Unload();
    void tabStripMain_Click();
    void mnuShutDown_Click();

    // Serial port discovery, opening and closing.
    void cmdRefresh_Click();
    void ListComPorts(widgets::ComboBox* list);
    static bool IsComPortAvailable(int portNumber);
    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    // The serial error report: one box titled "Serial Port Error", text by error number.
    void ShowSerialError(const platform::Error& error);

    // The radio-to-client hand-off (the receive event's path): to the client and the monitor.
    QUARROW_HOT void HandleInput(const QByteArray& InBuff);

    // Client server.
    void cmdStartServer_Click();
    void cmdStopServer_Click();
    void mnuSharedMode_Click();

    // Command tester and monitor send.
    void cmdSendCommand_Click();
    void cmdSendToK3_Click();
    // Send and read for one click: command box in, exchange line into the output box.
    void SendAndRead(QLineEdit* commandBox, widgets::TextBox* outputBox);

    // Settings window, help and About box.
    void mnuConfig_Click();
    void mnuAllowedAddresses_Click();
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
    // The click handlers that show boxes, while they run (see Busy).
    struct {
        bool openPort = false;
        bool startServer = false;
        bool stopServer = false;
        bool sendCommand = false;
        bool sendToK3 = false;
        bool config = false;
    } m_running;
    // The server status without the event line shown beneath it.
    QString m_serverStatus;
};
