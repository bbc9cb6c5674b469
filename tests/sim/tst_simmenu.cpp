// The simulated radio's menu and display, spoken to over its pseudo-terminal.
#include "RawPort.h"
#include "core/settings/modK3Settings.h"
#include "sim/SimMenu.h"
#include "sim/SimRadio.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTest>
#include <memory>
#include <unistd.h>

using sim::SimMenu;
using sim::SimRadio;

namespace
{

QByteArray displayReply(const QByteArray& display)
{
    // The reply is "DS", the display bytes, two fixed bytes and ';'. An 8-byte display therefore
    // gives 13 bytes, the count used in upStepsTheSelectedEntryOnly.
    return "DS" + display + "\x8C\x80;";
}

int menuNumber(const char* selector)
{
    // Reads the three characters after the first two as the number, so "mn053" gives 53.
    // Non-digits give whatever toInt returns on failure.
    return QByteArray(selector).mid(2, 3).toInt();
}

} // namespace

// init makes a fresh menu, radio and port for every test, and installs the menu on the radio
// before the port opens.
class tst_SimMenu : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void exchanges_data();
    void exchanges();
    void upStepsTheSelectedEntryOnly();
    void shortDisplayMakesShortReply();
    void otherCommandsStayTheRadios();
    void listingsMeetEveryDecoderPath();

private:
    std::unique_ptr<SimMenu> menu;
    std::unique_ptr<SimRadio> radio;
    std::unique_ptr<RawPort> port;
};

void tst_SimMenu::init()
{
    menu = std::make_unique<SimMenu>();
    radio = std::make_unique<SimRadio>();
    menu->install(*radio);
    port = std::make_unique<RawPort>(radio->devicePath());
    QVERIFY(port->isOpen());
}

void tst_SimMenu::cleanup()
{
    // Releases in the reverse of the order init created them.
    port.reset();
    radio.reset();
    menu.reset();
}

void tst_SimMenu::exchanges_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("reply");
    // With no entry selected, "ds;" answers with the radio's ordinary display rather than a menu
    // entry.
    QTest::newRow("frequency outside the menu") << QByteArray("ds;")
                                                << displayReply(QByteArray("@14\xB2"
                                                                           "00\xB0"
                                                                           "0"));
    QTest::newRow("tech mode off") << QByteArray("mn072;ds;") << displayReply("@@@@@OFF");
    QTest::newRow("stepped on") << QByteArray("mn072;up;ds;") << displayReply("@@@@@@ON");
    QTest::newRow("stepped round") << QByteArray("mn072;up;up;ds;") << displayReply("@@@@@OFF");
    QTest::newRow("decimal point") << QByteArray("mn024;ds;") << displayReply("     11\xB0");
    QTest::newRow("upper case") << QByteArray("MN053;DS;") << displayReply("FP\xCC@BIAS");
    // Selecting 255 leaves the menu, so the display is the same as with nothing selected.
    QTest::newRow("left again") << QByteArray("mn053;mn255;ds;")
                                << displayReply(QByteArray("@14\xB2"
                                                           "00\xB0"
                                                           "0"));
    QTest::newRow("entry without value") << QByteArray("mn200;ds;") << displayReply("@@@@@@@@");
    QTest::newRow("number asked") << QByteArray("mn008;mn;") << QByteArray("MN008;");
    // With no entry selected, asking for the number answers 255.
    QTest::newRow("number outside") << QByteArray("mn;") << QByteArray("MN255;");
    QTest::newRow("selector not digits") << QByteArray("mn0x8;") << QByteArray("?;");
}

void tst_SimMenu::exchanges()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, reply);
    // The expected reply's length is the byte count handed to exchange.
    QCOMPARE(port->exchange(sent, reply.size()), reply);
}

void tst_SimMenu::upStepsTheSelectedEntryOnly()
{
    // The leading "up;" comes before any entry is selected. Tech mode still showing OFF afterwards
    // shows that it stepped no entry.
    QCOMPARE(port->exchange("up;mn013;up;ds;", 13), displayReply("@@@@@QFF"));
    QCOMPARE(menu->display(SimMenu::kTechMode), QByteArray("@@@@@OFF"));
    // Entry 13's first value is its current display, so the next "up;" moves on to the second.
    menu->setValues(13, {"@@@@@QFF", "@@@@@@QM"});
    QCOMPARE(port->exchange("up;ds;", 13), displayReply("@@@@@@QM"));
    QCOMPARE(menu->selected(), 13);
}

void tst_SimMenu::shortDisplayMakesShortReply()
{
    // A 2-byte display makes the reply 2 + 2 + 2 + 1 = 7 bytes.
    menu->setDisplay(2, "@8");
    QCOMPARE(port->exchange("mn002;ds;", 7), displayReply("@8"));
}

void tst_SimMenu::otherCommandsStayTheRadios()
{
    // With a menu entry selected, other commands still get the radio's own answers.
    QCOMPARE(port->exchange("mn072;id;", 6), QByteArray("ID017;"));
    QCOMPARE(port->exchange("xyz;", 2), QByteArray("?;"));
}

// A listing against the simulated radio is to reach every decoder and each of their paths.
void tst_SimMenu::listingsMeetEveryDecoderPath()
{
    using namespace modK3Settings;
    QByteArray everything;
    // Every configuration entry must show 8 bytes and not the all-'@' display that entry 200,
    // which has no value, shows.
    for (const ConfigMenuEntry& entry : kConfigMenu) {
        const QByteArray display = menu->display(menuNumber(entry.selector));
        QCOMPARE(display.size(), 8);
        QVERIFY2(display != "@@@@@@@@", entry.label);
        everything += display;
    }
    for (const MainMenuEntry& entry : kMainMenu) {
        const QByteArray display = menu->display(menuNumber(entry.selector));
        QCOMPARE(display.size(), 8);
        // Every main-menu entry must be 8 bytes, but only those decoded as display text add to the
        // gathered bytes.
        if (entry.decode == DecodeDisplayText) everything += display;
    }
    // Between them, the gathered displays must hold each of these bytes and 0xB0.
    for (char code : QByteArray("@<>KMWQVZ"))
        QVERIFY2(everything.contains(code), QByteArray(1, code));
    QVERIFY(everything.contains('\xB0'));

    // Menu 8's display must contain each of these bar characters, and decoding it must give text
    // containing "-2".
    const QByteArray rxBars = menu->display(8);
    for (char bar : QByteArray(">=]^"))
        QVERIFY(rxBars.contains(bar));
    QVERIFY(DecodeEqualizerBars(rxBars).contains("-2"));
    QCOMPARE(DecodeAlarmText(menu->display(0)), QByteArray("ON 07.30"));
    QCOMPARE(DecodeMicSelectText(menu->display(53)), QByteArray("FP.L BIAS"));
    QCOMPARE(DecodeMicLineText(menu->display(15)), QByteArray("    OFF"));
}

QTEST_APPLESS_MAIN(tst_SimMenu)
#include "tst_simmenu.moc"
