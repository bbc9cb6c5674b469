// The main window from the keyboard alone: the pages follow the tabs however they change, Tab
// stays on the page that is shown, and the menu's keys work from inside the text boxes.
#include "Recorders.h"
#include "Station.h"
#include "platform/MSComm.h"
#include "window/frmAbout.h"
#include "window/frmMain.h"

#include <QAction>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QWheelEvent>

namespace
{

// The controls of each page in the window's tab order, after the tab strip.
const QStringList kPageControls[] = {
    {"cboComPort", "cmdRefresh", "cmdOpenPort", "cmdClosePort", "cboBaudRate", "cboBits",
     "cboParity", "cboStopBits", "txtStatus"},
    {"txtPortNumber", "txtServerStatus", "cmdStartServer", "cmdStopServer"},
    {"txtK3Command", "cmdSendCommand", "txtK3Response"},
    {"txtFromK3", "txtFromClient", "txtToK3", "cmdSendToK3"},
};

// The named control that holds the focus (the edit field of a drop-down counts as the drop-down,
// the tab bar as the strip).
QString focusedControl()
{
    // Walks from the focus widget up through its parents and reports the first one with an object
    // name, so an unnamed inner widget, such as a drop-down's line edit or the strip's tab bar, is
    // reported as the named control that contains it.
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
        if (!widget->objectName().isEmpty()) return widget->objectName();
    // Reached when nothing has the focus or no ancestor is named; this text matches no entry of
    // kPageControls and not "tabStripMain", so any comparison against it fails rather than passing
    // by accident.
    return QStringLiteral("(none)");
}

// Sends one key click to whatever has the focus, falling back to the active window so that a key
// still reaches the window when no widget holds the focus; the key is an int so that values
// fetched from int data columns pass straight in.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = QApplication::focusWidget();
    if (!target) target = QApplication::activeWindow();
    QTest::keyClick(target, Qt::Key(key), modifiers);
}

// The ways everyTabChangeShowsItsPage switches the tab: a mouse click, the arrow keys and the
// wheel on the strip itself, and the Ctrl chords pressed from a control on a page or from the
// strip.
enum class Change {
    Click,
    Right,
    Left,
    WheelDown,
    WheelUp,
    CtrlTab,
    CtrlShiftTab,
    CtrlPgDn,
    CtrlPgUp
};

} // namespace

// Registers Change with the meta-type system, which QTest::addColumn<Change> and QFETCH need to
// carry it as a data column.
Q_DECLARE_METATYPE(Change)

class FrmMainKeyboardTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void everyTabChangeShowsItsPage_data();
    void everyTabChangeShowsItsPage();
    void tabVisitsOnlyTheShownPage_data();
    void tabVisitsOnlyTheShownPage();
    void focusOnAPageThatGoesUnderMovesToTheShownPage();
    void menuKeysWinInsideTextBoxes_data();
    void menuKeysWinInsideTextBoxes();
    void copyAndSelectAllStayInTheContextMenu();
    void commandBoxesTakeOnlyLatin1_data();
    void commandBoxesTakeOnlyLatin1();
    void latin1CommandReachesTheRadioAsItsBytes();
    void typedBaudRateCompletesToItsEntry_data();
    void typedBaudRateCompletesToItsEntry();

private:
    // Shows the page by keyboard: Ctrl+PageDown until it is on top.
    void showPage(int page);
    // Moves the focus by Tab to the named control of the shown page.
    bool tabTo(const QString& control);

    // m_station owns the window; w is a plain pointer into it, valid only between init and
    // cleanup.
    std::unique_ptr<Station> m_station;
    frmMain* w = nullptr;
};

void FrmMainKeyboardTest::init()
{
    // A fresh station for every test function and every data row, so that no page, focus or text
    // carries over from the run before.
    m_station = std::make_unique<Station>();
    w = m_station->window.get();
    w->show();
    // Key clicks and focus moves behave as they do for an operator only in the active window; the
    // wait fails the test at once if the window never becomes active, instead of later with a
    // misleading focus check.
    QApplication::setActiveWindow(w);
    QVERIFY(QTest::qWaitForWindowActive(w));
}

void FrmMainKeyboardTest::cleanup()
{
    m_station.reset();
    // Cleared along with the station so that a pointer into a destroyed window is never reused.
    w = nullptr;
}

void FrmMainKeyboardTest::showPage(int page)
{
    // Bounded at four presses, one per page in kPageControls, so a page that never comes up ends
    // the loop instead of hanging; callers check topPageIndex afterwards.
    for (int i = 0; i < 4 && w->topPageIndex() != page; ++i)
        press(Qt::Key_PageDown, Qt::ControlModifier);
}

bool FrmMainKeyboardTest::tabTo(const QString& control)
{
    // Twelve Tab presses cover a whole round of the largest page, nine controls plus the strip,
    // from any starting point; the result says whether the control was reached, and callers wrap
    // it in QVERIFY.
    for (int i = 0; i < 12 && focusedControl() != control; ++i)
        press(Qt::Key_Tab);
    return focusedControl() == control;
}

void FrmMainKeyboardTest::everyTabChangeShowsItsPage_data()
{
    // Each row starts on page from with the focus on control focus, applies change and expects
    // page to, both counted from 0 like topPageIndex.
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<Change>("change");
    QTest::addColumn<int>("to");
    QTest::newRow("mouse on a tab") << 0 << "tabStripMain" << Change::Click << 2;
    QTest::newRow("right arrow on the strip") << 0 << "tabStripMain" << Change::Right << 1;
    QTest::newRow("left arrow on the strip") << 2 << "tabStripMain" << Change::Left << 1;
    QTest::newRow("wheel down on the strip") << 1 << "tabStripMain" << Change::WheelDown << 2;
    QTest::newRow("wheel up on the strip") << 2 << "tabStripMain" << Change::WheelUp << 1;
    QTest::newRow("Ctrl+Tab from a status box") << 0 << "txtStatus" << Change::CtrlTab << 1;
    QTest::newRow("Ctrl+Tab from a drop-down") << 0 << "cboParity" << Change::CtrlTab << 1;
    // At the ends the Ctrl chords go round: Ctrl+Tab on page 3 gives page 0, and Ctrl+Shift+Tab
    // and Ctrl+PageUp on page 0 give page 3.
    QTest::newRow("Ctrl+Tab from the last page") << 3 << "txtToK3" << Change::CtrlTab << 0;
    QTest::newRow("Ctrl+Shift+Tab from a button")
        << 1 << "cmdStartServer" << Change::CtrlShiftTab << 0;
    QTest::newRow("Ctrl+Shift+Tab from the first page")
        << 0 << "cmdRefresh" << Change::CtrlShiftTab << 3;
    QTest::newRow("Ctrl+PageDown from a line edit") << 2 << "txtK3Command" << Change::CtrlPgDn << 3;
    QTest::newRow("Ctrl+PageUp from a line edit") << 1 << "txtPortNumber" << Change::CtrlPgUp << 0;
    QTest::newRow("Ctrl+PageUp from the strip") << 0 << "tabStripMain" << Change::CtrlPgUp << 3;
}

void FrmMainKeyboardTest::everyTabChangeShowsItsPage()
{
    QFETCH(int, from);
    QFETCH(QString, focus);
    QFETCH(Change, change);
    QFETCH(int, to);
    // Both set-up steps are checked on their own, so a failure here is not taken for a failure of
    // the change under test; QVERIFY2 prints the control that held the focus instead.
    showPage(from);
    QCOMPARE(w->topPageIndex(), from);
    QVERIFY2(tabTo(focus), qPrintable(focusedControl()));

    // Exactly one Click is expected per change, which catches both a path that switches pages
    // without raising it and one that raises it twice.
    QSignalSpy clicks(w->tabStripMain, &widgets::TabStrip::Click);
    QTabBar* bar = w->tabStripMain->tabBar();
    // Sends a synthetic wheel event over the middle of the current tab; delta is the vertical
    // angle delta, 120 per notch, and the data shows a negative delta moving to the next tab, page
    // 1 to 2.
    const auto wheel = [bar](int delta) {
        const QPointF at = bar->tabRect(bar->currentIndex()).center();
        QWheelEvent event(at, bar->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar, &event);
    };
    switch (change) {
    case Change::Click:
        // Clicks the middle of the target tab, so the expected page is also the tab that was hit.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(to).center());
        break;
    case Change::Right:
        press(Qt::Key_Right);
        break;
    case Change::Left:
        press(Qt::Key_Left);
        break;
    case Change::WheelDown:
        wheel(-120);
        break;
    case Change::WheelUp:
        wheel(120);
        break;
    case Change::CtrlTab:
        press(Qt::Key_Tab, Qt::ControlModifier);
        break;
    case Change::CtrlShiftTab:
        // Qt reports Shift+Tab as Key_Backtab, so the chord is sent that way with both modifiers
        // held.
        press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        break;
    case Change::CtrlPgDn:
        press(Qt::Key_PageDown, Qt::ControlModifier);
        break;
    case Change::CtrlPgUp:
        press(Qt::Key_PageUp, Qt::ControlModifier);
        break;
    }
    QCOMPARE(clicks.count(), 1);
    // The strip numbers its items from 1 while pages count from 0: page 2 is item 3.
    QCOMPARE(w->tabStripMain->SelectedItem(), to + 1);
    QCOMPARE(w->topPageIndex(), to);
    // Pages are switched by stacking, so visibility cannot tell them apart; topPageIndex above is
    // what says which one is on top.
    for (widgets::Frame* frame : w->fraTab)
        QVERIFY(frame->isVisible()); // stacked, never hidden
    // The keyboard is on the strip or on the page now shown, never under it.
    const QString focused = focusedControl();
    // kPageControls[to] lists only the new page's controls, so a focus left behind on the page
    // that went under fails here.
    QVERIFY2(focused == QLatin1String("tabStripMain") || kPageControls[to].contains(focused),
             qPrintable(focused));
}

void FrmMainKeyboardTest::tabVisitsOnlyTheShownPage_data()
{
    // One row per page, named after its tab, with the page index counted from 0.
    QTest::addColumn<int>("page");
    QTest::newRow("Serial Port Setup") << 0;
    QTest::newRow("Server Startup") << 1;
    QTest::newRow("Command Tester") << 2;
    QTest::newRow("Monitor") << 3;
}

void FrmMainKeyboardTest::tabVisitsOnlyTheShownPage()
{
    QFETCH(int, page);
    // The strip has the focus first; its arrows bring the page up.
    QCOMPARE(focusedControl(), QStringLiteral("tabStripMain"));
    // The check below holds only if the window opens on page 0, each Right arrow moving one page
    // on.
    for (int i = 0; i < page; ++i)
        press(Qt::Key_Right);
    QCOMPARE(w->topPageIndex(), page);

    QStringList forward;
    // One press per control plus one more, which must wrap back to the strip: page 1 has four
    // controls, so five presses expect those four and then "tabStripMain".
    for (int i = 0; i <= kPageControls[page].size(); ++i) {
        press(Qt::Key_Tab);
        forward << focusedControl();
    }
    QCOMPARE(forward, kPageControls[page] + QStringList{"tabStripMain"});

    QStringList backward;
    for (int i = 0; i <= kPageControls[page].size(); ++i) {
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        backward << focusedControl();
    }
    // Backtab from the strip reaches the page's last control first, so the expected order is the
    // list reversed, again ending on the strip.
    QStringList reversed(kPageControls[page].crbegin(), kPageControls[page].crend());
    QCOMPARE(backward, reversed + QStringList{"tabStripMain"});
    // Tabbing round the page changed nothing: Space on the strip selects nothing new either.
    QCOMPARE(w->topPageIndex(), page);
    // Passing cmdStartServer by Tab and Backtab must not press it.
    QVERIFY(!w->bServerStarted);
}

void FrmMainKeyboardTest::focusOnAPageThatGoesUnderMovesToTheShownPage()
{
    QVERIFY(tabTo(QStringLiteral("cmdOpenPort")));
    press(Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(w->topPageIndex(), 1);
    // The focus left the hidden button for the first control of the new page.
    QCOMPARE(focusedControl(), QStringLiteral("txtPortNumber"));
    // Space now acts on the shown page, not on a button underneath it.
    press(Qt::Key_Tab);
    // Two Tabs pass txtServerStatus and land on cmdStartServer, so the tab order now runs through
    // page 1.
    press(Qt::Key_Tab);
    QCOMPARE(focusedControl(), QStringLiteral("cmdStartServer"));
    // The port is still closed, so no key reached Open Port on the page that went under.
    QVERIFY(!m_station->window->MSComm1->PortOpen());
}

void FrmMainKeyboardTest::menuKeysWinInsideTextBoxes_data()
{
    // Each row names a page, a control on it and a letter pressed with Ctrl; the rows cover
    // command boxes, a status box and a drop-down's edit field.
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("key");
    QTest::newRow("About from the command box") << 2 << "txtK3Command" << int(Qt::Key_A);
    QTest::newRow("settings from the monitor's command box") << 3 << "txtToK3" << int(Qt::Key_C);
    QTest::newRow("settings from a drop-down's edit field") << 0 << "cboBaudRate" << int(Qt::Key_C);
    QTest::newRow("Shut Down from the port number") << 1 << "txtPortNumber" << int(Qt::Key_E);
    QTest::newRow("help from the port number") << 1 << "txtPortNumber" << int(Qt::Key_H);
    QTest::newRow("Shut Down from a status box") << 0 << "txtStatus" << int(Qt::Key_E);
}

void FrmMainKeyboardTest::menuKeysWinInsideTextBoxes()
{
    QFETCH(int, page);
    QFETCH(QString, control);
    QFETCH(int, key);
    showPage(page);
    QVERIFY(tabTo(control));
    // For a drop-down the focus widget is its inner line edit; any line edit gets the text "fa",
    // so that a key the box took for itself, such as its own select-all, would show as changed
    // text or a selection.
    auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (edit) edit->setText(QStringLiteral("fa"));

    // The help viewer is the help test's business; here only the menu's choice counts.
    QObject::disconnect(w->mnuQuarrowHelp, &QAction::triggered, w, nullptr);
    QSignalSpy help(w->mnuQuarrowHelp, &QAction::triggered);
    QSignalSpy ended(w, &frmMain::programEnded);
    press(key, Qt::ControlModifier);

    switch (key) {
    case Qt::Key_A:
        QVERIFY(w->aboutBox);
        QVERIFY(w->aboutBox->isVisible());
        break;
    case Qt::Key_C:
        // The port is closed, so the settings window refuses to open.
        QCOMPARE(m_station->messages->texts(),
                 QStringList{QStringLiteral("Please connect to the K3 before loading this form.")});
        break;
    case Qt::Key_E:
        QCOMPARE(ended.count(), 1);
        // Shut Down ends the program: one programEnded signal and a hidden window.
        QVERIFY(!w->isVisible());
        break;
    case Qt::Key_H:
        QCOMPARE(help.count(), 1);
        break;
    }
    // The box did not take the key for itself.
    if (edit && key != Qt::Key_E) {
        QCOMPARE(edit->text(), QStringLiteral("fa"));
        QVERIFY(!edit->hasSelectedText());
    }
}

void FrmMainKeyboardTest::copyAndSelectAllStayInTheContextMenu()
{
    showPage(2);
    QVERIFY(tabTo(QStringLiteral("txtK3Command")));
    // Known text with nothing selected, so a selection seen after Select All can only come from
    // the menu.
    w->txtK3Command->setText(QStringLiteral("fa00014060000"));
    w->txtK3Command->deselect();
    // Finds a menu entry by caption, dropping the '&' mnemonic marks and anything after a tab,
    // where a shortcut would be shown; returns null when no entry matches.
    const auto entry = [](const QMenu& menu, const QString& caption) -> QAction* {
        for (QAction* action : menu.actions())
            if (action->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0) == caption)
                return action;
        return nullptr;
    };
    // createStandardContextMenu hands the new menu to the caller, so the unique_ptr deletes it.
    const std::unique_ptr<QMenu> menu(w->txtK3Command->createStandardContextMenu());
    QAction* selectAll = entry(*menu, QStringLiteral("Select All"));
    QVERIFY(selectAll && selectAll->isEnabled());
    // The menu does not offer keys that now belong to the window's menu.
    QVERIFY(!selectAll->text().contains(QStringLiteral("Ctrl+A")));
    selectAll->trigger();
    QCOMPARE(w->txtK3Command->selectedText(), QStringLiteral("fa00014060000"));

    // A fresh menu, because the standard menu enables its entries from the box's state when it is
    // built; only now, with text selected, is Copy enabled.
    const std::unique_ptr<QMenu> again(w->txtK3Command->createStandardContextMenu());
    QAction* copy = entry(*again, QStringLiteral("Copy"));
    QVERIFY(copy && copy->isEnabled());
    QVERIFY(!copy->text().contains(QStringLiteral("Ctrl+C")));
    copy->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("fa00014060000"));
}

void FrmMainKeyboardTest::commandBoxesTakeOnlyLatin1_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("pasted");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<int>("rejected");
    // U+20AC lies above Latin-1's range of 0 to 255, while every character of latin1 lies within
    // it.
    const QString euro = QString(QChar(0x20AC));
    const QString latin1 = QStringLiteral("fa\u00e9\u00ff\u00a0");
    // The same five rows for both command boxes, each named by box and case.
    for (const char* box : {"txtK3Command", "txtToK3"}) {
        const QByteArray name(box);
        QTest::newRow(name + ", Latin-1 typed") << box << latin1 << false << latin1 << 0;
        QTest::newRow(name + ", euro typed between")
            << box << "a" + euro + "b" << false << "ab" << 1;
        QTest::newRow(name + ", Latin-1 pasted") << box << latin1 << true << latin1 << 0;
        // A paste is judged as a whole: one character outside Latin-1 refuses all of it, leaving
        // the box empty after a single rejection.
        QTest::newRow(name + ", paste with a euro") << box << "fa" + euro << true << "" << 1;
        QTest::newRow(name + ", paste with a CJK sign") << box << "md\u6c34" << true << "" << 1;
    }
}

void FrmMainKeyboardTest::commandBoxesTakeOnlyLatin1()
{
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(bool, pasted);
    QFETCH(QString, kept);
    QFETCH(int, rejected);
    showPage(box == QLatin1String("txtToK3") ? 3 : 2);
    QVERIFY(tabTo(box));
    auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(edit);
    // inputRejected fires each time the line edit refuses input, so its count is the number of
    // refusals.
    QSignalSpy refused(edit, &QLineEdit::inputRejected);
    if (pasted) {
        QApplication::clipboard()->setText(typed);
        edit->paste();
    } else {
        // Each character goes as key text with Key_unknown, so characters that no key code names
        // still reach the box as typed input.
        for (const QChar c : typed)
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    QCOMPARE(edit->text(), kept);
    QCOMPARE(refused.count(), rejected);
}

void FrmMainKeyboardTest::latin1CommandReachesTheRadioAsItsBytes()
{
    // Open Port and the exchange are the command tester's: here only the bytes matter.
    w->cmdOpenPort_Click();
    QVERIFY(w->MSComm1->PortOpen());
    // Drops what the radio received while the port opened, so only the bytes of the command sent
    // below are compared.
    m_station->radio->clearReceived();
    showPage(3);
    QVERIFY(tabTo(QStringLiteral("txtToK3")));
    for (const QChar c : QStringLiteral("db\u00e9\u00b0\u20ac"))
        QTest::sendKeyEvent(QTest::Click, w->txtToK3, Qt::Key_unknown, QString(c), Qt::NoModifier);
    // The euro, typed last, was refused; the other four characters stay.
    QCOMPARE(w->txtToK3->text(), QStringLiteral("db\u00e9\u00b0"));
    press(Qt::Key_Tab);
    QCOMPARE(focusedControl(), QStringLiteral("cmdSendToK3"));
    // Space on the focused Send button presses it.
    press(Qt::Key_Space);
    QVERIFY(m_station->radio->waitForCommands(1));
    // Each kept character arrives as its single Latin-1 byte, é as 0xE9 and ° as 0xB0, and the
    // ';', which is not in the box, follows them.
    QCOMPARE(m_station->radio->received(), QByteArray("db\xe9\xb0;"));
}

void FrmMainKeyboardTest::typedBaudRateCompletesToItsEntry_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // listIndex is the entry the typed text ends up on, or -1 for none; the rows show the list
    // holding 4800, 9600 and 19200 at indices 0, 1 and 2.
    QTest::addColumn<int>("listIndex");
    QTest::newRow("beginning of an entry") << "96"
                                           << "9600" << 1;
    QTest::newRow("one digit") << "4"
                               << "4800" << 0;
    QTest::newRow("a whole entry") << "19200"
                                   << "19200" << 2;
    QTest::newRow("no entry begins so") << "12345"
                                        << "12345" << -1;
    // Text running past an entry is kept as typed and chooses no entry.
    QTest::newRow("more than an entry") << "4800x"
                                        << "4800x" << -1;
}

void FrmMainKeyboardTest::typedBaudRateCompletesToItsEntry()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, listIndex);
    QVERIFY(tabTo(QStringLiteral("cboBaudRate")));
    // Selects whatever the box showed, so the typed text replaces it instead of being added to it.
    w->cboBaudRate->lineEdit()->selectAll();
    QTest::keyClicks(QApplication::focusWidget(), typed);
    // The text and index are read only after Tab has moved the focus on, as an operator would.
    press(Qt::Key_Tab);
    QCOMPARE(w->cboBaudRate->currentText(), shown);
    QCOMPARE(w->cboBaudRate->ListIndex(), listIndex);
}

QTEST_MAIN(FrmMainKeyboardTest)
#include "tst_frmmain_keyboard.moc"
