#include "window/frmMain.h"

#include "AppInfo.h"
#include "core/radio/RadioLink.h"
#include "core/relay/AllowList.h"
#include "core/relay/ClientEvent.h"
#include "core/station/Station.h"
#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "window/frmAllowedAddresses.h"
#include "window/widgets/ModalMessageBox.h"
#include "window/widgets/Place.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabBar>

using widgets::button;
using widgets::label;
using widgets::place;
using widgets::twipsRect;

namespace
{
const char kWindowTitle[] = "Quarrow Server";
const char kHintBaudRate[] =
    "Set K3 CONFIG:RS232 to desired baud rate. Select same baud rate in drop down control.\r\n";
const char kHintDefaults[] = "The default communications settings are COM 1, 38400 baud, no "
                             "parity, 8 data bits, 1 stop bit.\r\n";
const char kStatusName[] = "Status";
const char kServerStatusName[] = "Server Status";
const char* const kTabCaptions[] = {"Serial Port Setup", "Server Startup", "Command Tester",
                                    "Monitor"};
// The monitor boxes show traffic that a phone can keep up for weeks with nobody at the screen.
// A megabyte (about an hour of a phone polling the radio) is plenty to scroll back through and
// bounds the memory that each box takes.
constexpr int kMonitorBoxLimit = 1 << 20;

struct Entry {
    const char* text;
    int data;
};
const Entry kBaudRates[] = {{"4800", 4800}, {"9600", 9600}, {"19200", 19200}, {"38400", 38400}};
const Entry kBits[] = {{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}};
const Entry kParities[] = {{"Odd", 0}, {"Even", 1}, {"None", 2}};
const Entry kStopBits[] = {{"1", 1}, {"2", 2}};

widgets::ComboBox* comboBox(QWidget* parent, const char* name, const char* text, const QRect& rect)
{
    auto* box = place(new widgets::ComboBox(parent), name, rect);
    box->setEditText(QString::fromLatin1(text));
    return box;
}

QLineEdit* lineEdit(QWidget* parent, const char* name, const char* text, const QRect& rect)
{
    return place(new QLineEdit(QString::fromLatin1(text), parent), name, rect);
}

widgets::TextBox* textBox(QWidget* parent, const char* name, const char* text, const QRect& rect)
{
    auto* box = place(new widgets::TextBox(parent), name, rect);
    box->setText(QString::fromLatin1(text));
    return box;
}

// Names a control after its label: its accessible name for a screen reader, and the label's
// buddy, which gives the "labelled by" relation (a drop-down is named by its text, not its name).
void labelControl(QLabel* label, QWidget* control)
{
    label->setBuddy(control);
    control->setAccessibleName(label->text());
}

// The menu's shortcuts come before the keys of the focused control: a line edit would take Ctrl+C,
// Ctrl+A, Ctrl+E and Ctrl+H for its own editing, and Shut Down and About have no other key.
// Copy and Select All stay in the boxes' context menus.
class MenuKeysFirst : public QObject
{
public:
    MenuKeysFirst(const QList<QAction*>& actions, QObject* parent)
        : QObject(parent), m_actions(actions)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ShortcutOverride) return QObject::eventFilter(watched, event);
        const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
        for (const QAction* action : std::as_const(m_actions)) {
            if (action->isEnabled() && action->shortcut() == pressed) {
                // Not taken by the control: the shortcut goes to the menu.
                event->ignore();
                return true;
            }
        }
        return false;
    }

private:
    const QList<QAction*> m_actions;
};

template <std::size_t N> void fill(widgets::ComboBox* box, const Entry (&entries)[N], int selected)
{
    for (const Entry& entry : entries) {
        box->AddItem(QString::fromLatin1(entry.text));
        box->setItemData(box->ListCount() - 1, entry.data);
    }
    box->setListIndex(selected);
}
} // namespace

frmMain::frmMain(QWidget* parent)
    : QMainWindow(parent), station(new core::Station(this)), radioLink(&station->radio()),
      MSComm1(radioLink->port()), sock(station->socket()), bServerStarted(station->serverStarted())
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    setWindowIcon(QIcon(QStringLiteral(":/quarrow.png")));
    // With a window, a box is a real modal box unless a test or the harness records it.
    platform::setFallbackMessageBoxHandler(widgets::showModalMessageBox);
    buildControls();
    buildMenus();
    centralWidget()->setFont(widgets::fontFittingCaptions(centralWidget()));
    auto* menuKeys =
        new MenuKeysFirst({mnuConfig, mnuShutDown, mnuQuarrowHelp, mnuAbout}, centralWidget());
    for (QWidget* control : centralWidget()->findChildren<QWidget*>())
        control->installEventFilter(menuKeys);
    connectHandlers();
    station->setAllowList(*core::AllowList::parse(frmAllowedAddresses::remembered()));
    Form_Load();
}

frmMain::~frmMain() = default;

void frmMain::buildControls()
{
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("frmMainClient"));
    setCentralWidget(central);

    tabStripMain =
        place(new widgets::TabStrip(central), "tabStripMain", twipsRect(240, 240, 8295, 5055));
    for (const char* caption : kTabCaptions)
        tabStripMain->addTab(QString::fromLatin1(caption));

    for (int i = 0; i < 4; ++i) {
        fraTab[i] = new widgets::Frame(QString::fromLatin1(kTabCaptions[i]), central);
        fraTab[i]->setObjectName(QStringLiteral("fraTab%1").arg(i));
        fraTab[i]->setGeometry(twipsRect(240, 240, 7815, 4215));
    }

    QWidget* page = fraTab[0];
    lblSerialPortList = label(page, "lblSerialPortList", "Serial Port Devices List",
                              twipsRect(240, 360, 1700, 255));
    cboComPort = comboBox(page, "cboComPort", "Select Port", twipsRect(240, 720, 3255, 315));
    cmdRefresh = button(page, "cmdRefresh", "Refresh", twipsRect(3600, 720, 1215, 325));
    cmdOpenPort = button(page, "cmdOpenPort", "Open Port", twipsRect(5040, 720, 1215, 325));
    cmdClosePort = button(page, "cmdClosePort", "Close Port", twipsRect(6480, 720, 1215, 325));
    lblBaudRate = label(page, "lblBaudRate", "Baud Rate", twipsRect(240, 1200, 1455, 225));
    cboBaudRate = comboBox(page, "cboBaudRate", "38400", twipsRect(240, 1560, 1215, 315));
    lblBits = label(page, "lblBits", "Bits", twipsRect(1680, 1200, 1455, 225));
    cboBits = comboBox(page, "cboBits", "8", twipsRect(1680, 1560, 1095, 315));
    lblParity = label(page, "lblParity", "Parity", twipsRect(3000, 1200, 1455, 225));
    cboParity = comboBox(page, "cboParity", "None", twipsRect(3000, 1560, 1335, 315));
    lblStopBits = label(page, "lblStopBits", "Stop Bits", twipsRect(4560, 1200, 1215, 225));
    cboStopBits = comboBox(page, "cboStopBits", "1", twipsRect(4560, 1560, 1095, 315));
    txtStatus = textBox(page, "txtStatus", "", twipsRect(240, 2040, 7335, 1935));

    page = fraTab[1];
    lblEnterPortNo = label(page, "lblEnterPortNo", "Enter Port Number (Optional)",
                           twipsRect(360, 480, 2175, 255));
    txtPortNumber = lineEdit(page, "txtPortNumber", "2001", twipsRect(3000, 360, 1575, 375));
    txtServerStatus =
        textBox(page, "txtServerStatus", "Not connected", twipsRect(240, 960, 7335, 2295));
    cmdStartServer =
        button(page, "cmdStartServer", "Start Server", twipsRect(1920, 3480, 1575, 375));
    cmdStopServer =
        button(page, "cmdStopServer", "Restart Server", twipsRect(4080, 3480, 1575, 375));

    page = fraTab[2];
    lblK3Command =
        label(page, "lblK3Command", "K3 Command (w/o Semicolon)", twipsRect(240, 480, 2175, 255));
    txtK3Command = lineEdit(page, "txtK3Command", "", twipsRect(240, 960, 3975, 375));
    cmdSendCommand =
        button(page, "cmdSendCommand", "Send Command", twipsRect(4920, 960, 1575, 375));
    lblK3Response = label(page, "lblK3Response", "K3 Response", twipsRect(240, 1680, 1335, 255));
    txtK3Response = textBox(page, "txtK3Response", "", twipsRect(240, 2040, 7335, 1935));

    page = fraTab[3];
    lblFromK3 = label(page, "lblFromK3", "Data from K3", twipsRect(240, 360, 1335, 255));
    txtFromK3 = textBox(page, "txtFromK3", "", twipsRect(240, 720, 7215, 1095));
    txtFromK3->setMaximumLength(kMonitorBoxLimit);
    lblFromClient =
        label(page, "lblFromClient", "Data from Client", twipsRect(240, 1920, 1335, 255));
    txtFromClient = textBox(page, "txtFromClient", "", twipsRect(240, 2280, 7215, 975));
    txtFromClient->setMaximumLength(kMonitorBoxLimit);
    lblToK3 = label(page, "lblToK3", "Command to Send K3 (w/o Semicolon)",
                    twipsRect(240, 3480, 2895, 255));
    txtToK3 = lineEdit(page, "txtToK3", "", twipsRect(240, 3840, 4695, 375));
    cmdSendToK3 = button(page, "cmdSendToK3", "Send Command", twipsRect(5520, 3840, 1335, 375));

    labelControl(lblSerialPortList, cboComPort);
    labelControl(lblBaudRate, cboBaudRate);
    labelControl(lblBits, cboBits);
    labelControl(lblParity, cboParity);
    labelControl(lblStopBits, cboStopBits);
    labelControl(lblEnterPortNo, txtPortNumber);
    labelControl(lblK3Command, txtK3Command);
    labelControl(lblK3Response, txtK3Response);
    labelControl(lblFromK3, txtFromK3);
    labelControl(lblFromClient, txtFromClient);
    labelControl(lblToK3, txtToK3);
    // The two status boxes have no label on their page.
    txtStatus->setAccessibleName(QString::fromLatin1(kStatusName));
    txtServerStatus->setAccessibleName(QString::fromLatin1(kServerStatusName));

    // The command boxes hold what goes to the radio as bytes.
    for (QLineEdit* commandBox : {txtK3Command, txtToK3})
        commandBox->setValidator(new widgets::Latin1Validator(commandBox));
}

void frmMain::buildMenus()
{
    mnuServer = menuBar()->addMenu(QStringLiteral("&Server"));
    mnuServer->setObjectName(QStringLiteral("mnuServer"));
    mnuConfig = mnuServer->addAction(QStringLiteral("K3 Configuration"));
    mnuConfig->setObjectName(QStringLiteral("mnuConfig"));
    mnuConfig->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    mnuAllowedAddresses = mnuServer->addAction(QStringLiteral("Allowed Addresses..."));
    mnuAllowedAddresses->setObjectName(QStringLiteral("mnuAllowedAddresses"));
    mnuSharedMode = mnuServer->addAction(QStringLiteral("Shared Mode..."));
    mnuSharedMode->setObjectName(QStringLiteral("mnuSharedMode"));
    mnuShutDown = mnuServer->addAction(QStringLiteral("Shut Down"));
    mnuShutDown->setObjectName(QStringLiteral("mnuShutDown"));
    mnuShutDown->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));

    mnuHelp = menuBar()->addMenu(QStringLiteral("&Help"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    mnuQuarrowHelp = mnuHelp->addAction(QStringLiteral("Quarrow Server Help"));
    mnuQuarrowHelp->setObjectName(QStringLiteral("mnuQuarrowHelp"));
    mnuQuarrowHelp->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    mnuSeparator = mnuHelp->addSeparator();
    mnuSeparator->setObjectName(QStringLiteral("mnuSeparator"));
    mnuAbout = mnuHelp->addAction(QStringLiteral("About Quarrow Server"));
    mnuAbout->setObjectName(QStringLiteral("mnuAbout"));
    mnuAbout->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
}

void frmMain::connectHandlers()
{
    connect(tabStripMain, &widgets::TabStrip::Click, this, &frmMain::tabStripMain_Click);
    connect(cmdRefresh, &QPushButton::clicked, this, &frmMain::cmdRefresh_Click);
    connect(cmdOpenPort, &QPushButton::clicked, this, &frmMain::cmdOpenPort_Click);
    connect(cmdClosePort, &QPushButton::clicked, this, &frmMain::cmdClosePort_Click);
    connect(cmdStartServer, &QPushButton::clicked, this, &frmMain::cmdStartServer_Click);
    connect(cmdStopServer, &QPushButton::clicked, this, &frmMain::cmdStopServer_Click);
    connect(cmdSendCommand, &QPushButton::clicked, this, &frmMain::cmdSendCommand_Click);
    connect(cmdSendToK3, &QPushButton::clicked, this, &frmMain::cmdSendToK3_Click);
    connect(mnuConfig, &QAction::triggered, this, &frmMain::mnuConfig_Click);
    connect(mnuAllowedAddresses, &QAction::triggered, this, &frmMain::mnuAllowedAddresses_Click);
    connect(mnuSharedMode, &QAction::triggered, this, &frmMain::mnuSharedMode_Click);
    connect(mnuShutDown, &QAction::triggered, this, &frmMain::mnuShutDown_Click);
    connect(mnuQuarrowHelp, &QAction::triggered, this, &frmMain::mnuQuarrowHelp_Click);
    connect(mnuAbout, &QAction::triggered, this, &frmMain::mnuAbout_Click);

    // What the link and the server report, shown where the operator reads it.
    connect(radioLink, &core::RadioLink::statusLine, txtStatus, &widgets::TextBox::SelText);
    connect(station, &core::Station::serverStatus, this, [this](const QString& text) {
        m_serverStatus = text;
        txtServerStatus->setText(text);
    });
    // Only the latest event line stays beneath the status: a box open for weeks stays small.
    connect(station, &core::Station::serverNote, this, [this](const QString& line) {
        txtServerStatus->setText(m_serverStatus + line + QStringLiteral("\r\n"));
    });
    connect(station, &core::Station::refusalsCounted, this, [this](int more, int seconds) {
        txtServerStatus->setText(m_serverStatus + core::ClientEvent::refusalsLine(more, seconds) +
                                 QStringLiteral("\r\n"));
    });
    connect(station, &core::Station::radioData, txtFromK3, &widgets::TextBox::appendAtEnd);
    connect(station, &core::Station::clientData, txtFromClient, &widgets::TextBox::appendAtEnd);
    // A character the radio cannot receive is refused where it is typed, audibly.
    for (QLineEdit* commandBox : {txtK3Command, txtToK3})
        connect(commandBox, &QLineEdit::inputRejected, this, &QApplication::beep);
}

void frmMain::setOuterSize(int widthTwips, int heightTwips)
{
    // The size is the outer size: frame and title bar included. Before the window manager has
    // framed the window, assume the usual decorations.
    QSize decoration = frameGeometry().size() - geometry().size();
    if (!isVisible() || decoration.isEmpty()) decoration = QSize(8, 31);
    resize(widgets::twips(widthTwips) - decoration.width(),
           widgets::twips(heightTwips) - decoration.height());
}

void frmMain::Form_Load()
{
    setOuterSize(9000, 7000);
    // The server-started flag is false: the server was made with the window.

    cmdRefresh_Click();

    fill(cboBaudRate, kBaudRates, 3);
    fill(cboBits, kBits, 3);
    fill(cboParity, kParities, 2);
    fill(cboStopBits, kStopBits, 0);

    txtStatus->SelText(QString::fromLatin1(kHintBaudRate));
    txtStatus->SelText(QString::fromLatin1(kHintDefaults));

    const QRect client = tabStripMain->clientRect();
    for (widgets::Frame* frame : fraTab)
        frame->setGeometry(client);
    fraTab[0]->raise();
}

void frmMain::tabStripMain_Click()
{
    fraTab[tabStripMain->SelectedItem() - 1]->raise();
}

int frmMain::topPageIndex() const
{
    // Children are painted in stacking order; the last page frame among them is on top.
    const QObjectList& children = centralWidget()->children();
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        for (int i = 0; i < 4; ++i)
            if (*it == fraTab[i]) return i;
    return -1;
}

void frmMain::mnuShutDown_Click()
{
    if (radioLink->isOpen()) MSComm1->setPortOpen(false);
    close();
}

void frmMain::closeEvent(QCloseEvent* event)
{
    Form_Unload();
    event->accept();
}

void frmMain::Form_Unload()
{
    if (m_unloaded) return;
    m_unloaded = true;
    if (radioLink->isOpen()) MSComm1->setPortOpen(false);
    // The local ports' links go now, whatever happens to the program after.
    station->stopServer();
    // Every other window of the program goes with the main window.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window != this) window->close();
    emit programEnded();
}
