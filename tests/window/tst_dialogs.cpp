// The Server menu's two dialogs: modal to the main window, and what Allowed Addresses asks,
// refuses or takes.
#include "Recorders.h"
#include "Station.h"
#include "core/relay/AllowList.h"
#include "core/station/Station.h"
#include "platform/Winsock.h"
#include "window/WindowSettings.h"
#include "window/frmAllowedAddresses.h"
#include "window/frmSharedMode.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QtTest>

// The fixture builds the station and window; the message recorder both records boxes and supplies
// the answer a question box returns.
class DialogsTest : public QObject, private StationFixture
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void dialogIsModalToTheMainWindow_data();
    void dialogIsModalToTheMainWindow();
    void allowedAddresses_data();
    void allowedAddresses();
    void questionQuotesTheHelp();
};

// Test mode sends the program's standard paths to test locations, so settings written here stay
// apart from the user's.
void DialogsTest::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

// Window settings are cleared before and after each test, so remembered lists and positions do not
// carry over between rows.
void DialogsTest::init()
{
    windowSettings().clear();
    makeStation();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void DialogsTest::cleanup()
{
    dropStation();
    windowSettings().clear();
}

void DialogsTest::dialogIsModalToTheMainWindow_data()
{
    QTest::addColumn<QString>("menu");
    QTest::newRow("Shared Mode") << "mnuSharedMode";
    QTest::newRow("Allowed Addresses") << "mnuAllowedAddresses";
}

// Selects the tab and raises its frame so Start Server is visible, and enters a free TCP port so
// the server can start once the dialog is gone. The dialog is found as the window's QDialog child
// opened by the menu action.
void DialogsTest::dialogIsModalToTheMainWindow()
{
    QFETCH(QString, menu);
    m_window->tabStripMain->setSelectedItem(2);
    m_window->fraTab[1]->raise();
    m_window->cmdStartServer->setFocus();
    m_window->txtPortNumber->setText(QString::number(freeTcpPort()));
    m_window->findChild<QAction*>(menu)->trigger();
    auto* dialog = m_window->findChild<QDialog*>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());

    // Start Server behind it: neither the mouse nor the keyboard reaches it. Both come as the
    // window system delivers them, to the main window, where modality applies.
    QVERIFY(m_window->cmdStartServer->isVisible());
    QWindow* behind = m_window->windowHandle();
    // The button's centre is mapped to window coordinates because the clicks go to the window
    // handle, not to the button.
    const QPoint startServer =
        m_window->cmdStartServer->mapTo(m_window, m_window->cmdStartServer->rect().center());
    QTest::mouseClick(behind, Qt::LeftButton, Qt::NoModifier, startServer);
    QTest::keyClick(behind, Qt::Key_Space);
    QTest::qWait(50);
    QCOMPARE(m_window->sock->State(), short(platform::sckClosed));
    QVERIFY(m_messages->messages.isEmpty());
    QVERIFY(dialog->isModal());
    QCOMPARE(QApplication::activeModalWidget(), dialog);

    // Closed, the window is the operator's again.
    dialog->reject();
    QTest::mouseClick(behind, Qt::LeftButton, Qt::NoModifier, startServer);
    QCOMPARE(m_window->sock->State(), short(platform::sckListening));
}

// A question is Yes/No with an exclamation; a refusal is critical and asks nothing. When no box is
// expected, the style is 0 and is not checked.
void DialogsTest::allowedAddresses_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("answer");
    // The one box expected (a fragment of its text; empty: none), its style, and the list in
    // force afterwards ("local" is the list before).
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("style");
    QTest::addColumn<QString>("inForce");

    const int question = platform::vbYesNo | platform::vbExclamation;
    const int refusal = platform::vbCritical;
    QTest::newRow("everyone, taken")
        << "0.0.0.0/0" << int(platform::vbYes)
        << "beyond this computer, home networks and VPNs (0.0.0.0/0)" << question << "0.0.0.0/0";
    // Declining the question keeps the earlier list in force ("local").
    QTest::newRow("everyone, declined")
        << "0.0.0.0/0" << int(platform::vbNo) << "(0.0.0.0/0)" << question << "local";
    QTest::newRow("everyone IPv6") << "::/0" << int(platform::vbYes)
                                   << "listens on IPv4 only, so an IPv6 entry would never apply "
                                      "(::/0)"
                                   << refusal << "local";
    QTest::newRow("public range, taken")
        << "local\n198.51.100.0/24" << int(platform::vbYes) << "(198.51.100.0/24)" << question
        << "local,198.51.100.0/24";
    QTest::newRow("public range, declined")
        << "198.51.100.0/24" << int(platform::vbNo) << "(198.51.100.0/24)" << question << "local";
    QTest::newRow("local") << "local" << int(platform::vbNo) << "" << 0 << "local";
    QTest::newRow("home ranges") << "local\n10.1.0.0/16, 192.168.7.0/24" << int(platform::vbNo)
                                 << "" << 0 << "local,10.1.0.0/16,192.168.7.0/24";
    QTest::newRow("mixed, the public ones named")
        << "local\n10.1.0.0/16\n198.51.100.7, 203.0.113.0/24" << int(platform::vbYes)
        << "(198.51.100.7, 203.0.113.0/24)" << question
        << "local,10.1.0.0/16,198.51.100.7,203.0.113.0/24";
    // Any IPv6 entry refuses the whole list, even with a Yes ready and IPv4 entries beside it.
    QTest::newRow("mixed with IPv6")
        << "local\n198.51.100.7\nfd00::/8\n2001:db8::/32" << int(platform::vbYes)
        << "(fd00::/8, 2001:db8::/32)" << refusal << "local";
    QTest::newRow("empty") << " \n\n"
                           << int(platform::vbYes)
                           << "The list was not changed: it is empty, and nobody could connect."
                           << refusal << "local";
    QTest::newRow("mistake") << "local\nfoo" << int(platform::vbYes)
                             << "The list was not changed: \"foo\" is not an address or "
                                "ADDRESS/PREFIX."
                             << refusal << "local";
}

// The answer is set on the recorder before OK, so a question box returns it at once. QPointer
// turns null if the dialog is destroyed, so the visibility check holds either way.
void DialogsTest::allowedAddresses()
{
    QFETCH(QString, typed);
    QFETCH(int, answer);
    QFETCH(QString, box);
    QFETCH(int, style);
    QFETCH(QString, inForce);
    m_window->mnuAllowedAddresses->trigger();
    QPointer<frmAllowedAddresses> dialog = m_window->allowedAddresses;
    QVERIFY(dialog);
    dialog->txtAllowed->setPlainText(typed);
    m_messages->answer = answer;
    dialog->cmdOK->click();

    if (box.isEmpty()) {
        QVERIFY2(m_messages->messages.isEmpty(), qPrintable(m_messages->texts().join('\n')));
    } else {
        QCOMPARE(m_messages->messages.size(), 1);
        QVERIFY2(m_messages->messages[0].text.contains(box),
                 qPrintable(m_messages->messages[0].text));
        QCOMPARE(m_messages->messages[0].style, style);
        QCOMPARE(m_messages->messages[0].title, QStringLiteral("Allowed Addresses"));
    }
    QCOMPARE(m_window->station->settings().allow.text(), inForce);
    // Taken, the list is remembered and the dialog goes; otherwise it stays for another try.
    const bool taken = box.isEmpty() || answer == platform::vbYes && style != platform::vbCritical;
    QCOMPARE(frmAllowedAddresses::remembered(), taken ? inForce : QStringLiteral("local"));
    QCOMPARE(dialog && dialog->isVisible(), !taken);
}

// The warning in the question must also appear in the help file named by QUARROW_HELP_FILE.
// Whitespace is simplified first, so line breaks in the help do not matter.
void DialogsTest::questionQuotesTheHelp()
{
    m_window->mnuAllowedAddresses->trigger();
    m_window->allowedAddresses->txtAllowed->setPlainText(QStringLiteral("0.0.0.0/0"));
    m_window->allowedAddresses->cmdOK->click();
    QCOMPARE(m_messages->messages.size(), 1);
    const QString warning = QStringLiteral("could transmit with your radio and your call.");
    QVERIFY(m_messages->messages[0].text.contains(warning));
    QFile help(QStringLiteral(QUARROW_HELP_FILE));
    QVERIFY(help.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(help.readAll()).simplified().contains(warning));
}

QTEST_MAIN(DialogsTest)
#include "tst_dialogs.moc"
