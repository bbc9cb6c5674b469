// The main window as the operator first sees it: layout, defaults, tabs, menus, shut-down.
#include "Recorders.h"
#include "platform/MSComm.h"
#include "window/frmMain.h"

#include <QAction>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

// Each test builds a new frmMain in init, replacing the previous one. Selected tabs, shown state
// and list contents therefore never carry over, and nothing here opens the serial port.
class FrmMainTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void startsOnSerialPortSetupWithHints();
    void lineSettingListsCarryItemData_data();
    void lineSettingListsCarryItemData();
    void controlsSitAtTheirPositions_data();
    void controlsSitAtTheirPositions();
    void everyCaptionFitsItsBox();
    void textIsAtLeastEightPoints();
    void pagesFillTheTabStripClientArea();
    void tabClickBringsItsPageToTheTop();
    void monitorLaysOutTrafficOnlyOnTop();
    void menusCarryCaptionsAndShortcuts_data();
    void menusCarryCaptionsAndShortcuts();
    void resizingMovesNothing();
    void menuShortcutsWorkWithFocusInATextBox();
    void shutDownEndsTheProgram();

private:
    std::unique_ptr<frmMain> m_window;
};

void FrmMainTest::init()
{
    m_window = std::make_unique<frmMain>();
}

void FrmMainTest::startsOnSerialPortSetupWithHints()
{
    frmMain& w = *m_window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Quarrow Server"));
    QCOMPARE(w.topPageIndex(), 0);
    // SelectedItem counts tabs from 1, so the first page, index 0, reads 1.
    QCOMPARE(w.tabStripMain->SelectedItem(), 1);
    QCOMPARE(w.txtStatus->Text(),
             QStringLiteral("Set K3 CONFIG:RS232 to desired baud rate. Select same baud rate in "
                            "drop down control.\r\nThe default communications settings are COM "
                            "1, 38400 baud, no parity, 8 data bits, 1 stop bit.\r\n"));
    QCOMPARE(w.cboBaudRate->currentText(), QStringLiteral("38400"));
    QCOMPARE(w.cboBits->currentText(), QStringLiteral("8"));
    QCOMPARE(w.cboParity->currentText(), QStringLiteral("None"));
    QCOMPARE(w.cboStopBits->currentText(), QStringLiteral("1"));
    QCOMPARE(w.txtPortNumber->text(), QStringLiteral("2001"));
    QCOMPARE(w.txtServerStatus->Text(), QStringLiteral("Not connected"));
    QVERIFY(!w.bServerStarted);
    QVERIFY(!w.MSComm1->PortOpen());
    QVERIFY(!w.windowIcon().isNull());

    // Twenty COM entries, with the first selected. Entry n-1 carries n as its data, and its text
    // starts with "COMn" and two blanks. The blanks mean "COM1  " cannot match "COM10  ...", so
    // each number is checked exactly.
    QCOMPARE(w.cboComPort->ListCount(), 20);
    QCOMPARE(w.cboComPort->ListIndex(), 0);
    for (int n = 1; n <= 20; ++n) {
        QCOMPARE(w.cboComPort->ItemData(n - 1), n);
        QVERIFY2(w.cboComPort->itemText(n - 1).startsWith(QStringLiteral("COM%1  ").arg(n)),
                 qPrintable(w.cboComPort->itemText(n - 1)));
    }
}

void FrmMainTest::lineSettingListsCarryItemData_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<int>>("data");
    QTest::addColumn<int>("selected");
    // Item data is the number itself for baud rate, bits and stop bits, while parity maps Odd,
    // Even and None to 0, 1 and 2. The last column is the index chosen at start: 38400, 8, None
    // and 1.
    QTest::newRow("baud") << "cboBaudRate" << QStringList{"4800", "9600", "19200", "38400"}
                          << QList<int>{4800, 9600, 19200, 38400} << 3;
    QTest::newRow("bits") << "cboBits" << QStringList{"5", "6", "7", "8"} << QList<int>{5, 6, 7, 8}
                          << 3;
    QTest::newRow("parity") << "cboParity" << QStringList{"Odd", "Even", "None"}
                            << QList<int>{0, 1, 2} << 2;
    QTest::newRow("stop") << "cboStopBits" << QStringList{"1", "2"} << QList<int>{1, 2} << 0;
}

void FrmMainTest::lineSettingListsCarryItemData()
{
    QFETCH(QString, box);
    QFETCH(QStringList, texts);
    QFETCH(QList<int>, data);
    QFETCH(int, selected);
    auto* combo = m_window->findChild<widgets::ComboBox*>(box);
    QVERIFY(combo);
    QCOMPARE(combo->ListCount(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(combo->itemText(i), texts[i]);
        QCOMPARE(combo->ItemData(i), data[i]);
    }
    QCOMPARE(combo->ListIndex(), selected);
    // Text of the operator's own means no entry is chosen.
    combo->setEditText(QStringLiteral("12345"));
    QCOMPARE(combo->ListIndex(), -1);
}

void FrmMainTest::controlsSitAtTheirPositions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("twipsRect");
    // Each row carries its rectangle in twips as a plain QRect. The test passes it through
    // widgets::twipsRect before comparing it with the pixel geometry.
    const auto row = [](const char* name, const char* page, const char* caption, int l, int t,
                        int w, int h) {
        QTest::newRow(name) << name << page << caption << QRect(l, t, w, h);
    };
    row("lblSerialPortList", "fraTab0", "Serial Port Devices List", 240, 360, 1700, 255);
    row("cboComPort", "fraTab0", "", 240, 720, 3255, 315);
    row("cmdRefresh", "fraTab0", "Refresh", 3600, 720, 1215, 325);
    row("cmdOpenPort", "fraTab0", "Open Port", 5040, 720, 1215, 325);
    row("cmdClosePort", "fraTab0", "Close Port", 6480, 720, 1215, 325);
    row("lblBaudRate", "fraTab0", "Baud Rate", 240, 1200, 1455, 225);
    row("cboBaudRate", "fraTab0", "", 240, 1560, 1215, 315);
    row("lblBits", "fraTab0", "Bits", 1680, 1200, 1455, 225);
    row("cboBits", "fraTab0", "", 1680, 1560, 1095, 315);
    row("lblParity", "fraTab0", "Parity", 3000, 1200, 1455, 225);
    row("cboParity", "fraTab0", "", 3000, 1560, 1335, 315);
    row("lblStopBits", "fraTab0", "Stop Bits", 4560, 1200, 1215, 225);
    row("cboStopBits", "fraTab0", "", 4560, 1560, 1095, 315);
    row("txtStatus", "fraTab0", "", 240, 2040, 7335, 1935);
    row("lblEnterPortNo", "fraTab1", "Enter Port Number (Optional)", 360, 480, 2175, 255);
    row("txtPortNumber", "fraTab1", "", 3000, 360, 1575, 375);
    row("txtServerStatus", "fraTab1", "", 240, 960, 7335, 2295);
    row("cmdStartServer", "fraTab1", "Start Server", 1920, 3480, 1575, 375);
    row("cmdStopServer", "fraTab1", "Restart Server", 4080, 3480, 1575, 375);
    row("lblK3Command", "fraTab2", "K3 Command (w/o Semicolon)", 240, 480, 2175, 255);
    row("txtK3Command", "fraTab2", "", 240, 960, 3975, 375);
    row("cmdSendCommand", "fraTab2", "Send Command", 4920, 960, 1575, 375);
    row("lblK3Response", "fraTab2", "K3 Response", 240, 1680, 1335, 255);
    row("txtK3Response", "fraTab2", "", 240, 2040, 7335, 1935);
    row("lblFromK3", "fraTab3", "Data from K3", 240, 360, 1335, 255);
    row("txtFromK3", "fraTab3", "", 240, 720, 7215, 1095);
    row("lblFromClient", "fraTab3", "Data from Client", 240, 1920, 1335, 255);
    row("txtFromClient", "fraTab3", "", 240, 2280, 7215, 975);
    row("lblToK3", "fraTab3", "Command to Send K3 (w/o Semicolon)", 240, 3480, 2895, 255);
    row("txtToK3", "fraTab3", "", 240, 3840, 4695, 375);
    row("cmdSendToK3", "fraTab3", "Send Command", 5520, 3840, 1335, 375);
}

void FrmMainTest::controlsSitAtTheirPositions()
{
    QFETCH(QString, name);
    QFETCH(QString, page);
    QFETCH(QString, caption);
    QFETCH(QRect, twipsRect);
    auto* widget = m_window->findChild<QWidget*>(name);
    QVERIFY(widget);
    // The direct parent must be the named page frame, fraTab0 to fraTab3, so the rectangle is
    // measured from that page.
    QCOMPARE(widget->parentWidget()->objectName(), page);
    QCOMPARE(widget->geometry(), widgets::twipsRect(twipsRect.x(), twipsRect.y(), twipsRect.width(),
                                                    twipsRect.height()));
    // Only labels and buttons have their caption compared. The edit and list rows give an empty
    // caption that is never used.
    if (auto* label = qobject_cast<QLabel*>(widget)) QCOMPARE(label->text(), caption);
    if (auto* button = qobject_cast<QPushButton*>(widget)) QCOMPARE(button->text(), caption);
}

void FrmMainTest::everyCaptionFitsItsBox()
{
    // Labels may fill their width exactly, while buttons must be strictly wider than their
    // caption.
    for (QLabel* label : m_window->findChildren<QLabel*>()) {
        const int needed = QFontMetrics(label->font()).horizontalAdvance(label->text());
        QVERIFY2(needed <= label->width(), qPrintable(label->objectName()));
    }
    for (QPushButton* button : m_window->findChildren<QPushButton*>()) {
        const int needed = QFontMetrics(button->font()).horizontalAdvance(button->text());
        QVERIFY2(needed < button->width(), qPrintable(button->objectName()));
    }
    // Each of the four tab captions must end inside the strip rather than spill past its right
    // edge.
    for (int i = 0; i < 4; ++i) {
        const QRect tab = m_window->tabStripMain->tabBar()->tabRect(i);
        QVERIFY(tab.right() < m_window->tabStripMain->width());
    }
}

void FrmMainTest::textIsAtLeastEightPoints()
{
    // At the fixed twip layout, in the font the window chose (the captions fit it, above).
    for (QWidget* widget : m_window->findChildren<QWidget*>())
        QVERIFY2(QFontInfo(widget->font()).pointSizeF() >= 8.0,
                 qPrintable(QStringLiteral("%1 (%2): %3 pt")
                                .arg(widget->objectName(), widget->metaObject()->className())
                                .arg(QFontInfo(widget->font()).pointSizeF())));
}

void FrmMainTest::pagesFillTheTabStripClientArea()
{
    // Every page must cover exactly the strip's client rectangle, which itself lies within the
    // strip. It must also be named fraTab plus its index and carry the title of the tab at that
    // index.
    const QRect client = m_window->tabStripMain->clientRect();
    QVERIFY(m_window->tabStripMain->geometry().contains(client));
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(m_window->fraTab[i]->objectName(), QStringLiteral("fraTab%1").arg(i));
        QCOMPARE(m_window->fraTab[i]->geometry(), client);
        QCOMPARE(m_window->fraTab[i]->title(), m_window->tabStripMain->tabBar()->tabText(i));
    }
}

void FrmMainTest::tabClickBringsItsPageToTheTop()
{
    frmMain& w = *m_window;
    w.show();
    QTabBar* bar = w.tabStripMain->tabBar();
    // Tab 3 is clicked twice, to show that clicking the selected tab keeps it selected. Each click
    // must raise the page at that index, which SelectedItem reports counting from 1.
    for (int tab : {3, 3, 1, 2, 0}) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center());
        QCOMPARE(w.tabStripMain->SelectedItem(), tab + 1);
        QCOMPARE(w.topPageIndex(), tab);
        for (widgets::Frame* frame : w.fraTab)
            QVERIFY(frame->isVisible()); // pages are stacked, never hidden
    }
}

void FrmMainTest::monitorLaysOutTrafficOnlyOnTop()
{
    // The radio talks while the operator looks at another page: "Data from K3" keeps every byte
    // but lays nothing out until the Monitor tab is clicked, and then shows it all at once.
    frmMain& w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTabBar* bar = w.tabStripMain->tabBar();
    const auto clickTab = [bar](int tab) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center());
    };
    const auto shown = [&w] {
        QString text;
        // Joins the laid-out blocks without separators. The reports contain no line breaks, so
        // once everything is laid out this equals the bytes sent.
        for (QTextBlock b = w.txtFromK3->document()->begin(); b.isValid(); b = b.next())
            text += b.text();
        return text;
    };
    QByteArray sent;
    const auto radioTalks = [&] {
        // Feeds 100 reports through HandleInput, from "FA00014060000;" to one ending "60099;",
        // each 14 bytes long. It then waits three frame intervals so any pending layout has time
        // to run.
        for (int i = 0; i < 100; ++i) {
            const QByteArray report = "FA000140" + QByteArray::number(60000 + i) + ';';
            w.HandleInput(report);
            sent += report;
        }
        QTest::qWait(3 * widgets::TextBox::kFrameInterval);
    };

    radioTalks();
    // With page 0 on top, Text() already holds every byte. The document holds only its
    // end-of-block character, a count of 1, so nothing was laid out.
    QCOMPARE(w.txtFromK3->Text().toLatin1(), sent);
    QCOMPARE(w.txtFromK3->document()->characterCount(), 1);
    // Raising the Monitor page lays out the whole backlog at once and scrolls to the bottom.
    clickTab(3);
    QCOMPARE(shown(), QString::fromLatin1(sent));
    QScrollBar* scroll = w.txtFromK3->verticalScrollBar();
    QCOMPARE(scroll->value(), scroll->maximum());

    // While the page is on top, new traffic is laid out once the wait is over.
    radioTalks();
    QCOMPARE(shown(), QString::fromLatin1(sent));
    // Raising another page drops the layout again. The text keeps all 300 reports, 4200 bytes, but
    // the document is back to one character. Raising Monitor once more shows everything, with the
    // cursor at the end.
    clickTab(2);
    radioTalks();
    QCOMPARE(w.txtFromK3->Text().toLatin1(), sent);
    QCOMPARE(w.txtFromK3->document()->characterCount(), 1);
    clickTab(3);
    QCOMPARE(shown(), QString::fromLatin1(sent));
    QVERIFY(w.txtFromK3->textCursor().atEnd());
}

void FrmMainTest::menusCarryCaptionsAndShortcuts_data()
{
    // Each row names a menu action with its caption and shortcut. The menu titles and the order of
    // Help are checked on every row as well.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::newRow("mnuConfig") << "mnuConfig"
                               << "K3 Configuration" << QKeySequence("Ctrl+C");
    QTest::newRow("mnuShutDown") << "mnuShutDown"
                                 << "Shut Down" << QKeySequence("Ctrl+E");
    QTest::newRow("mnuQuarrowHelp") << "mnuQuarrowHelp"
                                    << "Quarrow Server Help" << QKeySequence("Ctrl+H");
    QTest::newRow("mnuAbout") << "mnuAbout"
                              << "About Quarrow Server" << QKeySequence("Ctrl+A");
}

void FrmMainTest::menusCarryCaptionsAndShortcuts()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QKeySequence, shortcut);
    auto* action = m_window->findChild<QAction*>(name);
    QVERIFY(action);
    QCOMPARE(action->text(), caption);
    QCOMPARE(action->shortcut(), shortcut);
    QCOMPARE(m_window->mnuServer->title(), QStringLiteral("&Server"));
    QCOMPARE(m_window->mnuHelp->title(), QStringLiteral("&Help"));
    // Help holds the help entry, a separator and About, in that order.
    QVERIFY(m_window->mnuSeparator->isSeparator());
    const QList<QAction*> help = m_window->mnuHelp->actions();
    QCOMPARE(help, (QList<QAction*>{m_window->mnuQuarrowHelp, m_window->mnuSeparator,
                                    m_window->mnuAbout}));
}

void FrmMainTest::resizingMovesNothing()
{
    frmMain& w = *m_window;
    w.show();
    const QRect strip = w.tabStripMain->geometry();
    const QRect status = w.txtStatus->geometry();
    // Growing the window, and then shrinking it below its layout, must leave the strip and the
    // status box where they were.
    w.resize(w.width() + 200, w.height() + 150);
    QCOMPARE(w.tabStripMain->geometry(), strip);
    QCOMPARE(w.txtStatus->geometry(), status);
    w.resize(300, 200);
    QCOMPARE(w.tabStripMain->geometry(), strip);
}

void FrmMainTest::menuShortcutsWorkWithFocusInATextBox()
{
    // Records the message boxes raised while it exists, so their texts can be compared below.
    MessageRecorder messages;
    frmMain& w = *m_window;
    w.show();
    // The window must be active for its shortcuts to be delivered to it.
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QSignalSpy config(w.mnuConfig, &QAction::triggered);
    w.txtStatus->setFocus();
    // Ctrl+C is pressed inside a text box, where it could be taken as copy. The menu action must
    // still fire, exactly once.
    QTest::keyClick(w.txtStatus, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(config.count(), 1);
    // The port is closed, so the settings window refuses to open.
    QCOMPARE(messages.texts(),
             QStringList{QStringLiteral("Please connect to the K3 before loading this form.")});
}

void FrmMainTest::shutDownEndsTheProgram()
{
    frmMain& w = *m_window;
    w.show();
    // Shut Down must emit programEnded exactly once and hide the window.
    QSignalSpy ended(&w, &frmMain::programEnded);
    w.mnuShutDown->trigger();
    QCOMPARE(ended.count(), 1);
    QVERIFY(!w.isVisible());
}

QTEST_MAIN(FrmMainTest)
#include "tst_frmmain.moc"
