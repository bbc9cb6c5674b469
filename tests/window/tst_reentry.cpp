// A handler is not entered again while a box it opened waits. The box's own event loop delivers
// an assistive technology's "press" (the box blocks only mouse and keyboard): here each button is
// pressed that way from inside its own error box, after the cause was put right, as a user of a
// screen reader might. A second run under the box would start the server, open the port or close
// and delete the dialog under the first run.
#include "Recorders.h"
#include "Station.h"
#include "core/relay/AllowList.h"
#include "core/settings/modK3Settings.h"
#include "core/station/Station.h"
#include "platform/MSComm.h"
#include "platform/Winsock.h"
#include "window/WindowSettings.h"
#include "window/frmAllowedAddresses.h"
#include "window/frmConfigSettings.h"
#include "window/frmSharedMode.h"
#include "window/widgets/ListBox.h"
#include "window/widgets/TextBox.h"

#include <QAccessible>
#include <QAction>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace
{

enum Handler {
    OpenPort,
    SendCommand,
    SendToK3,
    StartServer,
    RestartServer,
    MainMenuListing,
    ConfigMenuListing,
    SharedModeOK,
    AllowedAddressesOK,
};

// What an assistive technology does: the button's accessible "press" action.
void press(QAbstractButton* button)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    QVERIFY(accessible && accessible->actionInterface());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

// The box's own event loop, for as long as an operator takes to read it: the press, animated,
// lands in it.
void keepBoxOpen()
{
    QEventLoop loop;
    QTimer::singleShot(400, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

class ReentryTest : public QObject, private StationFixture
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pressedAgainUnderItsOwnBox_data();
    void pressedAgainUnderItsOwnBox();

private:
    // Brings about the handler's error box on the next press; returns the button.
    QAbstractButton* arrange(Handler handler);
    // Puts the cause right, so that a second run would succeed.
    void putRight(Handler handler);
    // Whether the handler has succeeded, by what it leaves behind.
    bool succeeded(Handler handler);

    QTemporaryDir m_dir;
    std::unique_ptr<QTcpServer> m_blocker;
    QPointer<frmSharedMode> m_sharedMode;
};

void ReentryTest::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void ReentryTest::init()
{
    frmSharedMode::save({});
    makeStation();
    m_window->show();
}

void ReentryTest::cleanup()
{
    dropStation();
    m_blocker.reset();
    frmSharedMode::save({});
    windowSettings().clear();
    qunsetenv("QUARROW_COM9");
}

void ReentryTest::pressedAgainUnderItsOwnBox_data()
{
    QTest::addColumn<int>("handler");
    QTest::newRow("Open Port") << int(OpenPort);
    QTest::newRow("Send Command") << int(SendCommand);
    QTest::newRow("Monitor's Send Command") << int(SendToK3);
    QTest::newRow("Start Server") << int(StartServer);
    QTest::newRow("Restart Server") << int(RestartServer);
    QTest::newRow("Main Menu Settings") << int(MainMenuListing);
    QTest::newRow("Config Menu Settings") << int(ConfigMenuListing);
    QTest::newRow("Shared Mode's OK") << int(SharedModeOK);
    QTest::newRow("Allowed Addresses' OK") << int(AllowedAddressesOK);
}

void ReentryTest::pressedAgainUnderItsOwnBox()
{
    QFETCH(int, handler);
    const Handler which = Handler(handler);
    QPointer<QAbstractButton> button = arrange(which);
    QVERIFY(button);
    QVERIFY(m_messages->messages.isEmpty());

    bool ranUnderTheBox = false;
    m_messages->onShow = [&](const MessageRecorder::Message&) {
        // Only the first box: the others are what a second run would show.
        if (m_messages->messages.size() != 1) return;
        putRight(which);
        press(button);
        keepBoxOpen();
        ranUnderTheBox = succeeded(which);
    };
    press(button);
    QVERIFY(waitUntil([&] { return !m_messages->messages.isEmpty(); }));
    m_messages->onShow = nullptr;
    QVERIFY2(!ranUnderTheBox, "the handler ran again under its own box");
    QVERIFY(!succeeded(which));

    // The box closed, the handler has ended: the next press runs it (a listing is cut short once
    // it has shown a line).
    if (which == MainMenuListing || which == ConfigMenuListing)
        m_pauses->onPause = [&](int) {
            if (succeeded(which)) m_window->cmdClosePort_Click();
        };
    QVERIFY(button);
    button->click();
    QVERIFY(waitUntil([&] { return succeeded(which); }));
}

QAbstractButton* ReentryTest::arrange(Handler handler)
{
    switch (handler) {
    case OpenPort:
        qputenv("QUARROW_COM9", m_dir.filePath(QStringLiteral("missing")).toLocal8Bit());
        m_window->cboComPort->setListIndex(8);
        return m_window->cmdOpenPort;
    case SendCommand:
        m_window->txtK3Command->setText(QStringLiteral("id"));
        return m_window->cmdSendCommand;
    case SendToK3:
        m_window->txtToK3->setText(QStringLiteral("id"));
        return m_window->cmdSendToK3;
    case StartServer:
        m_window->txtPortNumber->setText(QStringLiteral("x"));
        return m_window->cmdStartServer;
    case RestartServer:
        // The port is taken: Start Server fails (its box is not the one under test).
        m_blocker = std::make_unique<QTcpServer>();
        m_blocker->listen(QHostAddress::AnyIPv4, 0);
        m_window->txtPortNumber->setText(QString::number(m_blocker->serverPort()));
        m_window->cmdStartServer_Click();
        m_messages->messages.clear();
        return m_window->cmdStopServer;
    case MainMenuListing:
    case ConfigMenuListing:
        m_window->cmdOpenPort_Click();
        m_window->mnuConfig_Click();
        m_window->cmdClosePort_Click();
        m_messages->messages.clear();
        if (!m_window->configSettings) return nullptr;
        return handler == MainMenuListing ? m_window->configSettings->cmdMainMenu
                                          : m_window->configSettings->cmdConfigMenu;
    case SharedModeOK:
        m_window->mnuSharedMode->trigger();
        m_sharedMode = m_window->sharedModeBox;
        if (!m_sharedMode) return nullptr;
        m_sharedMode->txtLocalPorts->setText(QStringLiteral("relative/k3"));
        return m_sharedMode->cmdOK;
    case AllowedAddressesOK:
        m_window->mnuAllowedAddresses->trigger();
        if (!m_window->allowedAddresses) return nullptr;
        m_window->allowedAddresses->txtAllowed->setPlainText(QStringLiteral("foo"));
        return m_window->allowedAddresses->cmdOK;
    }
    return nullptr;
}

void ReentryTest::putRight(Handler handler)
{
    switch (handler) {
    case OpenPort:
        m_window->cboComPort->setListIndex(0);
        break;
    case SendCommand:
    case SendToK3:
    case MainMenuListing:
    case ConfigMenuListing:
        m_window->cmdOpenPort_Click();
        break;
    case StartServer:
        m_window->txtPortNumber->setText(QString::number(freeTcpPort()));
        break;
    case RestartServer:
        m_blocker->close();
        break;
    case SharedModeOK:
        m_sharedMode->txtLocalPorts->setText(m_dir.filePath(QStringLiteral("k3")));
        break;
    case AllowedAddressesOK:
        m_window->allowedAddresses->txtAllowed->setPlainText(QStringLiteral("local\n10.1.0.0/16"));
        break;
    }
}

bool ReentryTest::succeeded(Handler handler)
{
    switch (handler) {
    case OpenPort:
        return m_window->MSComm1->PortOpen();
    case SendCommand:
        return m_window->txtK3Response->Text().contains(QStringLiteral("id; ID017;"));
    case SendToK3:
        return m_window->txtFromK3->Text().contains(QStringLiteral("id; ID017;"));
    case StartServer:
    case RestartServer:
        return m_window->sock->State() == platform::sckListening;
    // An entry read from the radio, below the heading.
    case MainMenuListing:
        return m_window->configSettings && m_window->configSettings->lstMain->ListCount() >
                                               int(modK3Settings::kMainMenuHeading.size());
    case ConfigMenuListing:
        return m_window->configSettings && m_window->configSettings->lstConfig->ListCount() >
                                               int(modK3Settings::kConfigMenuHeading.size());
    case SharedModeOK:
        return frmSharedMode::load().shared();
    case AllowedAddressesOK:
        return m_window->station->settings().allow.text() != QLatin1String("local");
    }
    return false;
}

QTEST_MAIN(ReentryTest)
#include "tst_reentry.moc"
