// The settings window: its opening from the main window, its controls, and the preparation of
// the radio (TECH MD switched on once per window), against the simulated radio.
#include "SettingsBench.h"
#include "window/frmConfigSettings.h"
#include "window/widgets/ListBox.h"

#include <QAccessible>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>

using widgets::twipsRect;

namespace
{
// The four commands of a preparation that finds TECH MD off. kPrepareWhenOn below is the same list
// without "up;", and it is expected whenever the display is not read as "OFF".
const QList<QByteArray> kPrepareFromOff = {"mn072;", "ds;", "up;", "mn255;"};
const QList<QByteArray> kPrepareWhenOn = {"mn072;", "ds;", "mn255;"};
} // namespace

// Each test gets a fresh SettingsBench with its port open (see init). It opens the settings window
// through the main window's menu handler, as the operator would.
class tst_frmConfigSettings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void windowShape();
    void readableAndLabelled();
    void closedPortShowsMessageOnly();
    void firstOpeningPreparesRadio_data();
    void firstOpeningPreparesRadio();
    void openingAgainOnlyBringsToFront();
    void closeHidesAndKeepsLists();
    void titleBarCloseDiscards();
    void failedWriteDuringPreparation();
    void goesWithTheMainWindow();

private:
    frmConfigSettings* openWindow();
    std::unique_ptr<SettingsBench> bench;
};

void tst_frmConfigSettings::init()
{
    // A new bench for every test keeps the simulated radio's menu state and the recorded commands
    // and pauses from carrying over. The port must open, or each test fails at once.
    bench = std::make_unique<SettingsBench>();
    QVERIFY(bench->openPort());
}

void tst_frmConfigSettings::cleanup()
{
    // The window is deleted through the main window's pointer before the bench goes. The pointer
    // is checked first because a closed port or a title-bar close leaves it empty.
    if (bench->main && bench->main->configSettings) delete bench->main->configSettings.data();
    bench.reset();
}

frmConfigSettings* tst_frmConfigSettings::openWindow()
{
    // Runs the same handler as the menu entry. The result is null when the handler refused to open
    // the window, as it does with a closed port.
    bench->main->mnuConfig_Click();
    return bench->main->configSettings.data();
}

void tst_frmConfigSettings::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("rect");
    // Rectangles are written in twips and compared after passing through twipsRect. The list rows
    // have no caption, so their text column is empty.
    QTest::newRow("lstMain") << "lstMain" << QString() << twipsRect(240, 600, 4100, 5130);
    QTest::newRow("cmdMainMenu") << "cmdMainMenu"
                                 << "Main Menu Settings" << twipsRect(1560, 6000, 1575, 375);
    QTest::newRow("cmdClose") << "cmdClose"
                              << "Close" << twipsRect(7440, 6600, 1215, 375);
    QTest::newRow("lblMainMenu") << "lblMainMenu"
                                 << "K3 Main Menu Settings" << twipsRect(240, 240, 2175, 270);
    QTest::newRow("lstConfig") << "lstConfig" << QString() << twipsRect(4560, 600, 4335, 5130);
    QTest::newRow("cmdConfigMenu") << "cmdConfigMenu"
                                   << "Config Menu Settings" << twipsRect(5880, 6000, 1695, 375);
    QTest::newRow("lblConfigMenu")
        << "lblConfigMenu"
        << "K3 Configuration Menu Settings" << twipsRect(4560, 240, 2775, 270);
}

void tst_frmConfigSettings::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, rect);
    frmConfigSettings* window = openWindow();
    QVERIFY(window);
    auto* control = window->findChild<QWidget*>(name);
    QVERIFY(control);
    // Every control must be a direct child of the window, so its geometry is measured from the
    // window itself.
    QCOMPARE(control->parentWidget(), window);
    QCOMPARE(control->geometry(), rect);
    if (auto* button = qobject_cast<QPushButton*>(control)) {
        QCOMPARE(button->text(), text);
        // The caption fits its button in the font the window chose.
        QVERIFY(button->fontMetrics().horizontalAdvance(text) <= button->width() - 8);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        QCOMPARE(label->text(), text);
        QVERIFY(label->fontMetrics().horizontalAdvance(text) <= label->width());
    } else {
        // Anything that is neither a button nor a label must be a ListBox. It starts empty and
        // unsorted, so items keep the order they are added in.
        auto* list = qobject_cast<ListBox*>(control);
        QVERIFY(list);
        QCOMPARE(list->ListCount(), 0);
        QVERIFY(!list->isSortingEnabled());
    }
}

void tst_frmConfigSettings::windowShape()
{
    frmConfigSettings* window = openWindow();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("K3 Configuration Settings"));
    QVERIFY(window->isWindow());
    QCOMPARE(window->parentWidget(), nullptr);
    QCOMPARE(window->windowModality(), Qt::NonModal);
    QVERIFY(window->isVisible());
    QCOMPARE(window->size(), QSize(613, 477));
    QVERIFY(bench->main->isEnabled());

    // Keyboard order: the lists and buttons in the order given, labels in between.
    const QList<QWidget*> order = {window->lstMain,      window->cmdMainMenu, window->cmdClose,
                                   window->lblMainMenu,  window->lstConfig,   window->cmdConfigMenu,
                                   window->lblConfigMenu};
    QList<QWidget*> chain;
    QWidget* widget = window->lstMain;
    // Walks the focus chain from lstMain and keeps only the seven listed widgets, in the order
    // met. It stops on coming back round to lstMain or on having seven, so a chain that misses a
    // widget still ends and the comparison shows the gap.
    do {
        if (order.contains(widget)) chain << widget;
        widget = widget->nextInFocusChain();
    } while (widget != window->lstMain && chain.size() < order.size());
    QCOMPARE(chain, order);
    // Being in the chain is not enough: these two must also take focus from the Tab key.
    QVERIFY(window->lstMain->focusPolicy() & Qt::TabFocus);
    QVERIFY(window->cmdClose->focusPolicy() & Qt::TabFocus);
}

void tst_frmConfigSettings::readableAndLabelled()
{
    frmConfigSettings* window = openWindow();
    QVERIFY(window);
    // Text at 8 pt or more, in the font in which every caption fits (see controls()).
    for (QWidget* widget : window->findChildren<QWidget*>())
        QVERIFY2(QFontInfo(widget->font()).pointSizeF() >= 8.0, qPrintable(widget->objectName()));
    // A screen reader names each list after its label, and finds the list through the label.
    for (auto [list, label] : {std::pair{window->lstMain, window->lblMainMenu},
                               {window->lstConfig, window->lblConfigMenu}}) {
        // Each list must take its accessible name from its label's text, not from its object name.
        QAccessibleInterface* control = QAccessible::queryAccessibleInterface(list);
        QAccessibleInterface* caption = QAccessible::queryAccessibleInterface(label);
        QCOMPARE(control->text(QAccessible::Name), label->text());
        // Qt's list views report no relations of their own; the label reports the one it has.
        QList<QAccessibleInterface*> labelled;
        for (const auto& [other, relation] : caption->relations(QAccessible::Labelled))
            labelled << other;
        // The label must report exactly one labelled object, the list it stands for.
        QCOMPARE(labelled, QList<QAccessibleInterface*>{control});
    }
}

void tst_frmConfigSettings::closedPortShowsMessageOnly()
{
    // The port is closed first. forget() then comes before the menu click, so the checks that
    // commands and pauses are empty cover only this click.
    bench->main->cmdClosePort_Click();
    QVERIFY(!bench->main->MSComm1->PortOpen());
    bench->forget();
    bench->main->mnuConfig_Click();
    // Exactly one message box appears, with the connection hint, a title and a numeric style
    // compared as recorded.
    QCOMPARE(bench->messages.messages.size(), 1);
    const MessageRecorder::Message& message = bench->messages.messages.first();
    QCOMPARE(message.text, QStringLiteral("Please connect to the K3 before loading this form."));
    QCOMPARE(message.title, QStringLiteral("Serial Port Status"));
    QCOMPARE(message.style, 64);
    // No window is created at all: the main window keeps none, and none is left among the
    // top-level widgets.
    QVERIFY(bench->main->configSettings.isNull());
    for (QWidget* window : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<frmConfigSettings*>(window));
    QVERIFY(bench->commands().isEmpty());
    QVERIFY(bench->pauses.pauses.isEmpty());
}

void tst_frmConfigSettings::firstOpeningPreparesRadio_data()
{
    // display is what the simulated radio shows for TECH MD. earlier is text put in the input
    // buffer before opening. sent lists the commands the radio must receive.
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("earlier");
    QTest::addColumn<QList<QByteArray>>("sent");
    // Only this row, an upper-case "OFF" where the reader looks for it, adds "up;". Every other
    // row is read as not off and gets kPrepareWhenOn.
    QTest::newRow("off") << QByteArray("@@@@@OFF") << QByteArray() << kPrepareFromOff;
    QTest::newRow("already on") << QByteArray("@@@@@@ON") << QByteArray() << kPrepareWhenOn;
    QTest::newRow("on with a leading blank")
        << QByteArray("@@@@@ ON") << QByteArray() << kPrepareWhenOn;
    QTest::newRow("lower case") << QByteArray("@@@@@off") << QByteArray() << kPrepareWhenOn;
    QTest::newRow("point on the last F")
        << QByteArray("@@@@@OF\xC6") << QByteArray() << kPrepareWhenOn;
    QTest::newRow("short display") << QByteArray("OFF") << QByteArray() << kPrepareWhenOn;
    // Text waiting in the buffer moves the window: "OFF" is no longer at 8 to 10.
    QTest::newRow("earlier text") << QByteArray("@@@@@OFF") << QByteArray("X") << kPrepareWhenOn;
}

void tst_frmConfigSettings::firstOpeningPreparesRadio()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, earlier);
    QFETCH(QList<QByteArray>, sent);
    // The second value is the display after the change. openingAgainOnlyBringsToFront waits for it
    // to appear.
    bench->menu.setValues(sim::SimMenu::kTechMode, {display, "@@@@@@ON"});
    // The bench replies with this many bytes, so the waiting byte is read together with the
    // display text. For "off": 5 + 8 + 0 = 13. For "earlier text": 5 + 8 + 1 = 14.
    bench->displayReplyLength = 5 + int(display.size()) + int(earlier.size());
    if (!earlier.isEmpty()) {
        bench->radio.send(earlier);
        // The byte must already sit in the port's input buffer before the window opens, so that it
        // comes ahead of the display reply.
        QVERIFY(waitUntil([&] { return bench->main->MSComm1->InBufferCount() == 1; }));
    }
    frmConfigSettings* window = openWindow();
    QVERIFY(window);
    // Waits until the simulated radio holds all the expected commands before comparing them.
    QVERIFY(bench->received(int(sent.size())));
    QCOMPARE(bench->commands(), sent);
    // One pause of 100 follows each command: four for the "off" row, three for every other row.
    QCOMPARE(bench->pauses.pauses, QList<int>(sent.size(), 100));
    QVERIFY(window->isVisible());
    // Preparing the radio fills neither list.
    QCOMPARE(window->lstMain->ListCount(), 0);
    QCOMPARE(window->lstConfig->ListCount(), 0);
    QVERIFY(bench->messages.messages.isEmpty());
    // The radio is out of its menu again.
    QTRY_COMPARE(bench->menu.selected(), -1);
}

void tst_frmConfigSettings::openingAgainOnlyBringsToFront()
{
    frmConfigSettings* window = openWindow();
    // Waits until the first preparation has left TECH MD at ON, so that no late command from it is
    // counted after forget().
    QTRY_COMPARE(bench->menu.display(sim::SimMenu::kTechMode), QByteArray("@@@@@@ON"));
    bench->forget();
    // Lowered behind other windows, the same object must come back visible from a second menu
    // click. No command or pause may be recorded, and there must still be only one settings window
    // among the top-level widgets.
    window->lower();
    QCOMPARE(openWindow(), window);
    QVERIFY(window->isVisible());
    QVERIFY(bench->commands().isEmpty());
    QVERIFY(bench->pauses.pauses.isEmpty());
    const QWidgetList windows = QApplication::topLevelWidgets();
    QCOMPARE(std::count_if(windows.begin(), windows.end(),
                           [](QWidget* w) { return qobject_cast<frmConfigSettings*>(w); }),
             1);
}

void tst_frmConfigSettings::closeHidesAndKeepsLists()
{
    frmConfigSettings* window = openWindow();
    window->lstMain->AddItem("K3 Main Menu Settings");
    window->lstConfig->AddItem("K3 Configuration Menu Settings");
    bench->forget();

    QTest::mouseClick(window->cmdClose, Qt::LeftButton);
    QVERIFY(!window->isVisible());
    // Had the Close button scheduled a deletion, flushing deferred deletes would have emptied the
    // main window's pointer. It still equals the window, so the button only hides it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(bench->main->configSettings.data(), window);

    // Reopening returns the hidden window with its added items and sends nothing, because
    // preparation runs once per window.
    QCOMPARE(openWindow(), window);
    QVERIFY(window->isVisible());
    QCOMPARE(window->lstMain->List(0), QByteArray("K3 Main Menu Settings"));
    QCOMPARE(window->lstConfig->List(0), QByteArray("K3 Configuration Menu Settings"));
    QVERIFY(bench->commands().isEmpty());
}

void tst_frmConfigSettings::titleBarCloseDiscards()
{
    QPointer<frmConfigSettings> first = openWindow();
    first->lstMain->AddItem("K3 Main Menu Settings");
    // close(), as from the title bar: the main window forgets the window at once, and the object
    // is gone once deferred deletes run.
    QVERIFY(first->close());
    QVERIFY(bench->main->configSettings.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());

    // TECH MD is still ON from the first preparation; the preparation runs all the same.
    bench->forget();
    // A new window starts with empty lists and prepares the radio again. It sends three commands
    // because TECH MD already reads ON.
    frmConfigSettings* second = openWindow();
    QVERIFY(second);
    QVERIFY(second->isVisible());
    QCOMPARE(second->lstMain->ListCount(), 0);
    QVERIFY(bench->received(3));
    QCOMPARE(bench->commands(), kPrepareWhenOn);
}

void tst_frmConfigSettings::failedWriteDuringPreparation()
{
    // The port is lost after the menu selection: "ds;" cannot be written.
    bench->onPause = [this](int pause) {
        // The callback closes the port when given 1. Since only "mn072;" reaches the radio, the
        // loss falls between that command and "ds;".
        if (pause == 1) bench->main->MSComm1->setPortOpen(false);
    };
    frmConfigSettings* window = openWindow();
    QCOMPARE(bench->commands(), QList<QByteArray>{"mn072;"});
    // A single error message is shown, with its own title and style number. The wait cursor has
    // been taken off despite the failure.
    QCOMPARE(bench->messages.texts(),
             QStringList{QStringLiteral("Port is closed. Be sure you are connected to the K3")});
    QCOMPARE(bench->messages.messages.first().title, QStringLiteral("Serial Port Error"));
    QCOMPARE(bench->messages.messages.first().style, 16);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // The window opens all the same and stays usable.
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QTest::mouseClick(window->cmdClose, Qt::LeftButton);
    QVERIFY(!window->isVisible());
}

void tst_frmConfigSettings::goesWithTheMainWindow()
{
    // The settings window has no parent, yet destroying the main window destroys it too, as the
    // guarded pointer shows.
    QPointer<frmConfigSettings> window = openWindow();
    QVERIFY(window);
    bench->main.reset();
    QVERIFY(window.isNull());
}

QTEST_MAIN(tst_frmConfigSettings)
#include "tst_frmconfigsettings.moc"
