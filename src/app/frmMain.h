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

class frmConfigSettings;
class frmAbout;

// The main window: owns the radio port, the client socket and the four tab pages. Its handlers
// live beside their subsystems (serial/, server/, tools/, settings/, app/).
class frmMain : public QMainWindow
{
    Q_OBJECT
public:
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // Shared objects.
    platform::MSComm* MSComm1;
    platform::Winsock* sock;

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

    // Set by the first Start Server and every Restart Server; nothing clears it.
    bool bServerStarted = false;
    // What the last data event took from the client.
    QByteArray strData;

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

    // Serial events and the radio-to-client hand-off.
    void MSComm1_OnComm();
    void HandleInput(const QByteArray& InBuff);
    // The radio's device went away while open (a USB adapter pulled out): told once.
    void MSComm1_DeviceLost(const QString& description);

    // Client server.
    void cmdStartServer_Click();
    void cmdStopServer_Click();
    void sock_ConnectionRequest(int requestID);
    void sock_DataArrival(int bytesTotal);
    void sock_Close();
    void sock_Error(int number, const QString& description);
    // Appends what the last data event took to "Data from Client".
    void showClientData();
    // The radio's output queue has emptied: pass on client data held back meanwhile.
    void MSComm1_OutputDrained();
    // Listens on sock's LocalPort; on failure tells the operator why and returns false.
    bool listenOrReport();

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
    // Client data is waiting in the socket until the radio's output queue drains.
    bool m_clientDataWaiting = false;
};
