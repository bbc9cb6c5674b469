// The two listings of the settings window and the exchange under them, against the simulated
// radio on a real pseudo-terminal.
#include "SettingsBench.h"
#include "core/radio/RadioLink.h"
#include "core/settings/modK3Settings.h"
#include "window/frmConfigSettings.h"
#include "window/widgets/ListBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPushButton>
#include <QTimer>

using namespace modK3Settings;

namespace
{

const QList<QByteArray> kMainCommands = {
    "mn105;", "ds;",    "mn000;", "ds;",    "mn011;", "ds;",    "mn002;", "ds;",    "mn003;",
    "ds;",    "mn004;", "ds;",    "mn053;", "ds;",    "mn015;", "ds;",    "mn005;", "ds;",
    "mn007;", "ds;",    "mn008;", "ds;",    "mn009;", "ds;",    "mn010;", "ds;",    "mn255;"};

const QList<QByteArray> kMainLines = {
    "K3 Main Menu Settings",
    "Menu Item\tSetting\t\tDefault",
    "=========\t=======\t\t=======",
    "AFX MD   \t     OFF\t\tDELAY 5",
    "ALARM    \tON 07.30\tOFF",
    "ANTIVOX  \t       4\t\t0",
    "LCD ADJ  \t       8\t\t8",
    "LCD BRT  \t       6\t\t6",
    "LED BRT  \t       4\t\t4",
    "MIC SEL  \tFP.L BIAS\tFP.L, bias off",
    "MIC+LIN  \t    OFF\t\tOFF",
    "MSG RPT  \t       6\t\t6",
    "RPT OFS  \t     600\t\t600",
    "RX EQ    \t+1+0-1+0+2+0+0-2\t+0 dB/band",
    "TX EQ    \t+0+0+0+0+0+0+0+0\t+0 dB/band",
    "VOX GN   \t      12\t\t0",
};

// Copies every entry of a listing into one list, so a whole listing can be compared in a single
// QCOMPARE and a mismatch shows the first differing line.
QList<QByteArray> lines(const ListBox* list)
{
    QList<QByteArray> result;
    for (int i = 0; i < list->ListCount(); ++i)
        result << list->List(i);
    return result;
}

// Takes the three digits after the two-letter prefix of a menu selector, e.g. "mn105" gives mid(2,
// 3) = "105", so 105; the number keys the simulated radio's display table.
int menuNumber(const char* selector)
{
    return QByteArray(selector).mid(2, 3).toInt();
}

// Counts the paints of a widget.
class PaintCounter : public QObject
{
public:
    // Watches the widget through an event filter rather than a subclass, so any existing list or
    // viewport can be counted.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    // Returns false so each paint still reaches the widget; the filter only counts.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

} // namespace

class tst_SettingsListings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void readDisplayCharacters_data();
    void readDisplayCharacters();

    void mainMenuListing();
    void mainMenuListingRealPauses();
    void mainMenuWithoutAnswer();
    void mainMenuDecoderBranches_data();
    void mainMenuDecoderBranches();
    void mainMenuAfterEarlierText();
    void configMenuListing();
    void bothListingsLineUp();
    void busyAndVisibleWhileWalking_data();
    void busyAndVisibleWhileWalking();
    void failedWriteEndsListing_data();
    void failedWriteEndsListing();

private:
    void openWindow();
    std::unique_ptr<SettingsBench> bench;
    frmConfigSettings* window = nullptr;
};

void tst_SettingsListings::init()
{
    // Each test gets a fresh bench and an open settings window, so counts of commands, pauses and
    // messages start from that test alone.
    bench = std::make_unique<SettingsBench>();
    openWindow();
}

void tst_SettingsListings::cleanup()
{
    // Deletes the settings window while the bench and its main form still exist, and only if the
    // form still holds one; the window pointer is cleared so no test can reach a deleted window.
    if (bench && bench->main->configSettings) delete bench->main->configSettings.data();
    window = nullptr;
    bench.reset();
}

void tst_SettingsListings::openWindow()
{
    QVERIFY(bench->openPort());
    bench->main->mnuConfig_Click();
    window = bench->main->configSettings.data();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    // The operator sees the window before pressing its buttons.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Opening the window already talks to the radio (the configuration listing later finds TECH MD
    // switched on), so the recorded exchange and any messages are dropped here; the counts checked
    // by each test then start at zero.
    bench->forget();
    bench->messages.messages.clear();
}

void tst_SettingsListings::readDisplayCharacters_data()
{
    QTest::addColumn<QByteArray>("earlier");
    QTest::addColumn<bool>("answers");
    QTest::addColumn<QByteArray>("raw");
    // The 2-tone entry shows "@@@@@QFF".
    QTest::newRow("complete reply") << QByteArray() << true << QByteArray("@@@@@QFF");
    QTest::newRow("two earlier") << QByteArray("A;") << true << QByteArray("DS@@@@@Q");
    QTest::newRow("four earlier") << QByteArray("AI0;") << true << QByteArray("0;DS@@@@");
    QTest::newRow("nine characters") << QByteArray("DS1234567") << false << QByteArray("S1234567");
    QTest::newRow("eight characters") << QByteArray("DS123456") << false << QByteArray("DS123456");
    QTest::newRow("two characters") << QByteArray("DS") << false << QByteArray("DS");
    QTest::newRow("nothing") << QByteArray() << false << QByteArray();
}

void tst_SettingsListings::readDisplayCharacters()
{
    QFETCH(QByteArray, earlier);
    QFETCH(bool, answers);
    QFETCH(QByteArray, raw);
    // Rows marked not answering leave the radio silent, so the read sees only the bytes already
    // waiting in the buffer.
    bench->setSilent(!answers);
    if (!earlier.isEmpty()) {
        bench->radio.send(earlier);
        // Waits until every earlier byte has arrived, so they sit ahead of the reply rather than
        // racing it.
        QVERIFY(waitUntil([&] { return bench->main->MSComm1->InBufferCount() == earlier.size(); }));
    }
    // The bench reply grows by the earlier bytes waiting in the buffer; with "AI0;" that is 13 + 4
    // = 17, the same value mainMenuAfterEarlierText sets by hand.
    bench->displayReplyLength = 13 + int(earlier.size());
    core::RadioExchange& radio = bench->main->radioLink->exchange();
    // The rows show how the eight characters follow the buffer: two earlier bytes put "DS" in
    // front, four put "0;DS"; with no answer, nine waiting bytes give their last eight and two
    // give just those two.
    QCOMPARE(ReadDisplayCharacters(radio, "mn013"), raw);
    // The selector and the display request each wait 100 ms after being written, even when no
    // reply comes.
    QVERIFY(bench->received(2));
    QCOMPARE(bench->commands(), (QList<QByteArray>{"mn013;", "ds;"}));
    QCOMPARE(bench->pauses.pauses, (QList<int>{100, 100}));
    // The whole buffer was read: the next exchange starts clean.
    QCOMPARE(bench->main->MSComm1->InBufferCount(), 0);
}

void tst_SettingsListings::mainMenuListing()
{
    QTest::mouseClick(window->cmdMainMenu, Qt::LeftButton);
    // 13 menu entries, each a selector plus "ds;", and a final "mn255;" make 27 commands.
    QVERIFY(bench->received(27));
    QCOMPARE(bench->commands(), kMainCommands);
    // Two pauses per entry; none after the final "mn255;".
    QCOMPARE(bench->pauses.pauses, QList<int>(26, 100));
    // Three heading lines plus one line per entry give the 16 lines; the configuration list stays
    // untouched.
    QCOMPARE(lines(window->lstMain), kMainLines);
    QCOMPARE(window->lstConfig->ListCount(), 0);
    QVERIFY(bench->messages.messages.isEmpty());
    // After "mn255;" the simulated radio has no menu entry selected.
    QTRY_COMPARE(bench->menu.selected(), -1);

    // A second press replaces the listing instead of appending to it, while the radio sees the
    // whole walk again (27 + 27 = 54 commands).
    QTest::mouseClick(window->cmdMainMenu, Qt::LeftButton);
    QCOMPARE(lines(window->lstMain), kMainLines);
    QVERIFY(bench->received(54));
    QCOMPARE(bench->commands(), kMainCommands + kMainCommands);
}

void tst_SettingsListings::mainMenuListingRealPauses()
{
    // Rebuilds the bench with the 1.0 argument and times the same walk; because 26 pauses of 100
    // ms must take at least 2600 ms, this shows the pauses really elapse.
    cleanup();
    bench = std::make_unique<SettingsBench>(1.0);
    openWindow();
    QElapsedTimer clock;
    clock.start();
    window->cmdMainMenu_Click();
    QVERIFY(clock.elapsed() >= 2600);
    QCOMPARE(bench->pauses.pauses, QList<int>(26, 100));
    QVERIFY(bench->received(27));
    QCOMPARE(bench->commands(), kMainCommands);
    QCOMPARE(lines(window->lstMain), kMainLines);
}

void tst_SettingsListings::mainMenuWithoutAnswer()
{
    // A silent radio is not an error for this listing: every entry still gets a line, built from
    // whatever the decoder makes of an empty read, and no message is shown.
    bench->setSilent(true);
    window->cmdMainMenu_Click();
    const QList<QByteArray> expected = {
        "K3 Main Menu Settings",
        "Menu Item\tSetting\t\tDefault",
        "=========\t=======\t\t=======",
        "AFX MD   \t        \t\tDELAY 5",
        "ALARM    \tOFF . \tOFF",
        "ANTIVOX  \t        \t\t0",
        "LCD ADJ  \t        \t\t8",
        "LCD BRT  \t        \t\t6",
        "LED BRT  \t        \t\t4",
        "MIC SEL  \tLINE IN  \tFP.L, bias off",
        "MIC+LIN  \t    OFF\t\tOFF",
        "MSG RPT  \t        \t\t6",
        "RPT OFS  \t        \t\t600",
        "RX EQ    \t-2-2-2-2-2-2-2-2\t+0 dB/band",
        "TX EQ    \t-2-2-2-2-2-2-2-2\t+0 dB/band",
        "VOX GN   \t        \t\t0",
    };
    QCOMPARE(lines(window->lstMain), expected);
    QVERIFY(bench->received(27));
    QCOMPARE(bench->commands(), kMainCommands);
    QVERIFY(bench->messages.messages.isEmpty());
}

void tst_SettingsListings::mainMenuDecoderBranches_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("alarm off") << 0
                               << QByteArray("OFF@12\xB3"
                                             "0")
                               << 4 << QByteArray("ALARM    \tOFF 12.30\tOFF");
    QTest::newRow("alarm lower case") << 0
                                      << QByteArray("on@@07\xB3"
                                                    "0")
                                      << 4 << QByteArray("ALARM    \tOFF 07.30\tOFF");
    QTest::newRow("rear mic with bias") << 53 << QByteArray("RP\xC8@B@@@") << 9
                                        << QByteArray("MIC SEL  \tRP.H BIAS\tFP.L, bias off");
    QTest::newRow("front mic without bias") << 53 << QByteArray("FP\xCC@@@@@") << 9
                                            << QByteArray("MIC SEL  \tFP.L     \tFP.L, bias off");
    QTest::newRow("line in") << 53 << QByteArray("LINE@IN@") << 9
                             << QByteArray("MIC SEL  \tLINE IN  \tFP.L, bias off");
    QTest::newRow("mic+line not applicable")
        << 15 << QByteArray("N/A@ON@@") << 10 << QByteArray("MIC+LIN  \tNOT APPL\t\tOFF");
    QTest::newRow("mic+line on") << 15 << QByteArray("@@@@@ON@") << 10
                                 << QByteArray("MIC+LIN  \t     ON\t\tOFF");
    QTest::newRow("bars with points") << 9 << QByteArray("^\xBE]=>>>>") << 14
                                      << QByteArray("TX EQ    \t+2-2+1-1+0+0+0+0\t+0 dB/band");
    QTest::newRow("display text") << 105 << QByteArray("ZKW@\xB1@<V") << 3
                                  << QByteArray("AFX MD   \tCHI .1 LU\t\tDELAY 5");
}

void tst_SettingsListings::mainMenuDecoderBranches()
{
    QFETCH(int, number);
    QFETCH(QByteArray, display);
    QFETCH(int, line);
    QFETCH(QByteArray, text);
    // Only the chosen entry's display changes; all other entries answer as usual, so the listing
    // keeps its 16 lines.
    bench->menu.setDisplay(number, display);
    window->cmdMainMenu_Click();
    QCOMPARE(window->lstMain->ListCount(), 16);
    QCOMPARE(window->lstMain->List(line), text);
}

void tst_SettingsListings::mainMenuAfterEarlierText()
{
    // An unsolicited report lies in the buffer: the first entry reads a shifted window, the
    // second is clean again.
    bench->radio.send("AI0;");
    // "AI0;" is four bytes waiting before the walk starts.
    QVERIFY(waitUntil([&] { return bench->main->MSComm1->InBufferCount() == 4; }));
    // The first reply carries those four bytes in front, so its length is 13 + 4; pause 2 is the
    // one after the first "ds;", so from the second entry on the reply shrinks back to 13.
    bench->displayReplyLength = 17;
    bench->onPause = [this](int pause) {
        if (pause == 2) bench->displayReplyLength = 13;
    };
    window->cmdMainMenu_Click();
    // The first entry reads the shifted window of the "four earlier" row above, and the second
    // entry's line is again the normal one.
    QCOMPARE(window->lstMain->List(3), QByteArray("AFX MD   \t0;DS    \t\tDELAY 5"));
    QCOMPARE(window->lstMain->List(4), kMainLines[4]);
    QCOMPARE(window->lstMain->ListCount(), 16);
}

void tst_SettingsListings::configMenuListing()
{
    QTest::mouseClick(window->cmdConfigMenu, Qt::LeftButton);

    QList<QByteArray> expectedCommands;
    QList<QByteArray> expectedLines = {"K3 Configuration Menu Settings",
                                       "Menu Item\tSetting\t\tDefault",
                                       "=========\t=======\t\t======="};
    // Expected lines are built with the same table and formatting functions the window uses, so
    // this part checks the walk and its order; the spelled-out lines below check the formatting on
    // its own.
    for (const ConfigMenuEntry& entry : kConfigMenu) {
        expectedCommands << QByteArray(entry.selector) + ';' << "ds;";
        expectedLines << ConfigMenuLine(
            entry, DecodeDisplayText(bench->menu.display(menuNumber(entry.selector))));
    }
    expectedCommands << "mn255;";
    // 93 entries of two commands each plus "mn255;" make 187 commands and 186 pauses; 3 headings
    // plus 93 lines make 96.
    QVERIFY(bench->received(187));
    QCOMPARE(bench->commands(), expectedCommands);
    QCOMPARE(bench->pauses.pauses, QList<int>(186, 100));
    const QList<QByteArray> listed = lines(window->lstConfig);
    QCOMPARE(listed, expectedLines);
    QCOMPARE(listed.size(), 96);

    // A few lines spelled out: points, substitutes, one and two TABs.
    QVERIFY(listed.contains("2 Tone   \t\t     OFF\t\tOFF"));
    QVERIFY(listed.contains("AF GAIN  \t      HI\t\tHI"));
    QVERIFY(listed.contains("BAT MIN  \t     11.0\t\t11.0"));
    QVERIFY(listed.contains("REF CAL  \t49.380.000\t49.380.000"));
    QVERIFY(listed.contains("KRX3     \t\tNOT INST\tNOT INST"));
    QVERIFY(listed.contains("SYNC DT  \tFUNCTION\tFunction"));
    QVERIFY(listed.contains("XV1 PWR  \t     L.01\t\tL.01"));
    QVERIFY(listed.contains("KRC2     \t\t      --\t\t--"));
    // The window's preparation switched TECH MD on.
    QVERIFY(listed.contains("TECH MD  \t      ON\t\tOFF"));
    QCOMPARE(listed.last(), QByteArray("XV1 ADR  \t    TRN1\tTRNx"));
    QCOMPARE(window->lstMain->ListCount(), 0);

    // Repeating the press keeps 96 lines and sends another full walk, 2 × 187 = 374 commands.
    window->cmdConfigMenu_Click();
    QCOMPARE(window->lstConfig->ListCount(), 96);
    QVERIFY(bench->received(374));
    QCOMPARE(bench->commands().last(), QByteArray("mn255;"));
}

void tst_SettingsListings::bothListingsLineUp()
{
    QTest::mouseClick(window->cmdMainMenu, Qt::LeftButton);
    QVERIFY(bench->received(27));
    QTest::mouseClick(window->cmdConfigMenu, Qt::LeftButton);
    QVERIFY(bench->received(27 + 187));
    QCOMPARE(window->lstMain->ListCount(), 16);
    QCOMPARE(window->lstConfig->ListCount(), 96);
    for (ListBox* list : {window->lstMain, window->lstConfig}) {
        // Below the title, every line has three fields, each starting where the same field of
        // the column line starts, whatever its TABs and however wide the fields before it.
        const QFontMetricsF metrics(list->font());
        QList<qreal> columns;
        // Starts at 1 to skip the title; the column line at index 1 sets the column starts for
        // every line after it.
        for (int i = 1; i < list->ListCount(); ++i) {
            const QString line = QString::fromLatin1(list->List(i));
            const QList<qreal> positions = list->drawnPositions(line);
            const QStringList cells = line.split(QLatin1Char('\t'));
            QList<qreal> starts;
            qreal end = 0;
            for (qsizetype cell = 0; cell < cells.size(); ++cell) {
                // Empty cells are the second TAB of a double TAB; they draw nothing and are not a
                // field.
                if (cell > 0 && cells[cell].isEmpty()) continue;
                // Each field must start to the right of where the previous field's text ends, so
                // no field overlaps the one before it.
                QVERIFY2(positions[cell] > end || cell == 0, qPrintable(line));
                starts << positions[cell];
                end = positions[cell] + metrics.horizontalAdvance(cells[cell]);
            }
            if (columns.isEmpty()) columns = starts;
            QVERIFY2(starts == columns, qPrintable(line));
            // And the whole line shows within the list.
            QVERIFY2(end <= list->viewport()->width(), qPrintable(line));
        }
        QCOMPARE(columns.size(), 3);
    }
}

void tst_SettingsListings::busyAndVisibleWhileWalking_data()
{
    QTest::addColumn<bool>("configMenu");
    QTest::newRow("main menu") << false;
    QTest::newRow("configuration menu") << true;
}

void tst_SettingsListings::busyAndVisibleWhileWalking()
{
    QFETCH(bool, configMenu);
    ListBox* list = configMenu ? window->lstConfig : window->lstMain;
    // Paints are counted on the viewport, where the list's rows are drawn.
    PaintCounter painted(list->viewport());
    bool otherHandlerRan = false;
    // A zero-delay timer queued before the press fires only when the event loop runs, so it shows
    // whether the listing lets other handlers run during the walk.
    QTimer::singleShot(0, [&] { otherHandlerRan = true; });

    int lastPaints = -1;
    int checked = 0;
    bench->onPause = [&](int pause) {
        // Pauses are numbered from 1: odd ones follow an entry's selector, even ones its "ds;", so
        // only the odd ones are checked, e.g. pause 5 is entry 3.
        if (pause % 2 == 0) return;
        // At the selector of entry n the headings and entries 1 to n-1 are on screen.
        const int entry = (pause + 1) / 2;
        QCOMPARE(list->ListCount(), 3 + entry - 1);
        // Paints must grow at each entry while the queued timer stays unfired, so the list is
        // redrawn during the walk without other handlers running.
        QVERIFY(painted.paints > lastPaints);
        lastPaints = painted.paints;
        QVERIFY(QApplication::overrideCursor());
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        QVERIFY(!otherHandlerRan);
        // The newest line is in view.
        const QRect newest = list->visualItemRect(list->item(list->ListCount() - 1));
        QVERIFY(newest.top() >= 0 && newest.bottom() < list->viewport()->height());
        ++checked;
    };
    if (configMenu)
        window->cmdConfigMenu_Click();
    else
        window->cmdMainMenu_Click();
    // One check per entry: 93 for the configuration menu, 13 for the main menu.
    QCOMPARE(checked, configMenu ? 93 : 13);
    // The wait cursor is gone once the press returns; the queued handler runs only after control
    // returns to the event loop.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(!otherHandlerRan);
    QVERIFY(waitUntil([&] { return otherHandlerRan; }));
}

void tst_SettingsListings::failedWriteEndsListing_data()
{
    QTest::addColumn<bool>("configMenu");
    QTest::addColumn<int>("closeAtPause");
    QTest::addColumn<int>("listed");
    QTest::addColumn<int>("written");
    // An even pause p follows entry p/2's "ds;", so its reply fails and 3 + p/2 - 1 lines stay,
    // e.g. pause 26 gives 15; an odd pause p follows a selector, so pause 61 gives 3 + 30 = 33;
    // closing before the press writes nothing and leaves the headings.
    QTest::newRow("closed before the press") << false << 0 << 3 << 0;
    QTest::newRow("after the first selector") << false << 1 << 3 << 1;
    QTest::newRow("before the second reply") << false << 4 << 4 << 4;
    QTest::newRow("before the last reply") << false << 26 << 15 << 26;
    QTest::newRow("configuration menu") << true << 61 << 33 << 61;
}

void tst_SettingsListings::failedWriteEndsListing()
{
    QFETCH(bool, configMenu);
    QFETCH(int, closeAtPause);
    QFETCH(int, listed);
    QFETCH(int, written);
    ListBox* list = configMenu ? window->lstConfig : window->lstMain;
    // An old line that must be gone: List(0) being the heading shows the listing cleared the list
    // before the walk.
    list->AddItem("from before");
    // Closing before the press needs no pause; pause 0 never comes.
    if (closeAtPause == 0) bench->main->cmdClosePort_Click();
    bench->onPause = [&](int pause) {
        if (pause == closeAtPause) bench->main->cmdClosePort_Click();
    };
    bool cursorRestored = false;
    // Records whether the wait cursor was already removed when the error message appears.
    bench->messages.onShow = [&](const MessageRecorder::Message&) {
        cursorRestored = QApplication::overrideCursor() == nullptr;
    };
    if (configMenu)
        window->cmdConfigMenu_Click();
    else
        window->cmdMainMenu_Click();

    QCOMPARE(bench->messages.texts(),
             QStringList{QStringLiteral("Port is closed. Be sure you are connected to the K3")});
    QCOMPARE(bench->messages.messages.first().title, QStringLiteral("Serial Port Error"));
    // Compared as the value the window passes, together with the text and title.
    QCOMPARE(bench->messages.messages.first().style, 16);
    QVERIFY(cursorRestored);
    QCOMPARE(list->ListCount(), listed);
    QCOMPARE(list->List(0), QByteArray(configMenu ? kConfigMenuHeading[0] : kMainMenuHeading[0]));
    // Writes stop at the close: the command that failed is not counted among those the radio
    // received.
    QVERIFY(bench->received(written));
    QCOMPARE(bench->commands().size(), written);

    // The window and the program go on: with the port open again the listing works.
    bench->onPause = nullptr;
    bench->messages.onShow = nullptr;
    QVERIFY(bench->openPort());
    window->cmdMainMenu_Click();
    QCOMPARE(lines(window->lstMain), kMainLines);
    QVERIFY(bench->messages.messages.isEmpty());
}

QTEST_MAIN(tst_SettingsListings)
#include "tst_settingslistings.moc"
