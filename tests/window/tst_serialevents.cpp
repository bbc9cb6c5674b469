// What the radio sends on its own reaches "Data from K3"; what the port reports otherwise is
// told to the operator.
#include "Station.h"
#include "core/radio/CommEventMessages.h"
#include "platform/MSComm.h"
#include "sim/SimRadio.h"
#include "window/frmMain.h"

#include <QTest>
#include <QTextCursor>

// Tests how the main window handles serial port events and the bytes the radio sends back. Each
// test builds a station in init and drops it in cleanup; openPort clicks Open Port and then clears
// the recorded messages, so startup traffic never counts toward a test's checks. The data-driven
// eventMessages test maps event and error codes to operator text, with the empty string meaning
// the code shows nothing. The other tests send chunks from the simulated radio and check the Data
// from K3 box: when text appears there, where it goes, how each byte comes through, and that an
// empty chunk adds nothing.
class SerialEventsTest : public QObject, protected StationFixture
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void eventMessages_data();
    void eventMessages();
    void radioOutputWaitsWithoutThreshold();
    void radioOutputReachesDataFromK3();
    void chunksGoToTheEndWhereverTheCaretIs();
    void displayBytesKeepBit7();
    void emptyChunkAddsNothing();

private:
    void openPort();
};

void SerialEventsTest::init()
{
    makeStation();
}

void SerialEventsTest::cleanup()
{
    dropStation();
}

// Opening must leave MSComm1 open and the simulated radio must report two commands. The 50 ms
// pause lets their replies and any messages arrive before the list is cleared, so each test starts
// with no recorded messages.
void SerialEventsTest::openPort()
{
    m_window->cmdOpenPort_Click();
    QVERIFY(m_window->MSComm1->PortOpen());
    QVERIFY(m_radio->waitForCommands(2));
    QTest::qWait(50);
    m_messages->messages.clear();
}

// Codes 1 and 2 and the unknown codes 0, 1002, 1012 and -2 all expect an empty string, so the
// function must return empty for anything outside its table rather than some default text.
void SerialEventsTest::eventMessages_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("send") << 1 << "";
    QTest::newRow("receive is no message") << 2 << "";
    QTest::newRow("CTS") << 3 << "Change detected in Clear To Send (CTS) line";
    QTest::newRow("DSR") << 4 << "Change detected in Data Set Ready (DSR) line";
    QTest::newRow("CD") << 5 << "Change detected in the Carrier Detect (CD) line";
    QTest::newRow("ring") << 6 << "Change in the Ring Indicator";
    QTest::newRow("EOF") << 7 << "EOF character detected in input stream (ASCII char 26)";
    QTest::newRow("break") << 1001 << "A Break was received";
    QTest::newRow("framing") << 1004 << "Framing error";
    QTest::newRow("overrun") << 1006 << "Data was lost";
    QTest::newRow("receive overflow") << 1008 << "Receive buffer overflow";
    QTest::newRow("parity") << 1009 << "Parity error";
    QTest::newRow("transmit full") << 1010 << "Transmit buffer full";
    QTest::newRow("DCB") << 1011 << "Unexpected error retrieving DCB";
    QTest::newRow("unknown 0") << 0 << "";
    QTest::newRow("unknown 1002") << 1002 << "";
    QTest::newRow("unknown 1012") << 1012 << "";
    QTest::newRow("negative") << -2 << "";
}

void SerialEventsTest::eventMessages()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    // The cast to short matches the event parameter type, so -2 reaches the function as a negative
    // value.
    QCOMPARE(commEventMessage(short(code)), text);
}

// RThreshold is still zero after openPort, so no receive event fires and the window never reads.
// All 14 bytes stay in the port's input buffer, which Input() then returns whole.
void SerialEventsTest::radioOutputWaitsWithoutThreshold()
{
    openPort();
    m_radio->send("FA00014060000;");
    QTest::qWait(200);
    QCOMPARE(m_window->txtFromK3->Text(), QString());
    QCOMPARE(m_window->MSComm1->Input(), QByteArray("FA00014060000;"));
}

void SerialEventsTest::radioOutputReachesDataFromK3()
{
    openPort();
    // A threshold of 1 raises the receive event for every arriving character, which is what lets
    // chunks reach the box.
    m_window->MSComm1->setRThreshold(1);
    // Pieces as the line delivers them: no separator is added between chunks.
    m_radio->send("FA000");
    // Wait for the first chunk on its own, so the later check proves that chunks are joined
    // directly, FA000 + 14060000; + MD3; giving 18 characters with nothing in between.
    QVERIFY(waitUntil([&] { return m_window->txtFromK3->Text() == QLatin1String("FA000"); }));
    m_radio->send("14060000;");
    m_radio->send("MD3;");
    QVERIFY(waitUntil(
        [&] { return m_window->txtFromK3->Text() == QLatin1String("FA00014060000;MD3;"); }));
    // Normal radio output must not raise any message box.
    QVERIFY(m_messages->messages.isEmpty());
}

void SerialEventsTest::chunksGoToTheEndWhereverTheCaretIs()
{
    openPort();
    m_window->MSComm1->setRThreshold(1);
    m_radio->send("IF00014060000;");
    // 14 is the length of IF00014060000; so this waits for the whole first reply.
    QVERIFY(waitUntil([&] { return m_window->txtFromK3->Text().size() == 14; }));
    QTextCursor cursor = m_window->txtFromK3->textCursor();
    cursor.setPosition(2);
    cursor.setPosition(5, QTextCursor::KeepAnchor); // the operator selected some text
    m_window->txtFromK3->setTextCursor(cursor);
    m_radio->send("MD3;");
    // 18 = 14 + 4 for MD3;. The appended text must land after all existing text, not replace the
    // selection from 2 to 5 or go in at the caret.
    QVERIFY(waitUntil([&] { return m_window->txtFromK3->Text().size() == 18; }));
    QCOMPARE(m_window->txtFromK3->Text(), QStringLiteral("IF00014060000;MD3;"));
}

void SerialEventsTest::displayBytesKeepBit7()
{
    openPort();
    m_window->MSComm1->setRThreshold(1);
    // The explicit size of 9 (2 + 5 + 2) makes every byte count. The literal is split after the
    // last hex escape because a hex escape would otherwise absorb the A that follows.
    const QByteArray display("DS\xc3\xa9\xb1\xff\x80"
                             "A;",
                             9);
    m_radio->send(display);
    QVERIFY(waitUntil([&] { return m_window->txtFromK3->Text().size() == display.size(); }));
    // Each byte, including those above 127, must become exactly one character with the same
    // Latin-1 code.
    QCOMPARE(m_window->txtFromK3->Text(), QString::fromLatin1(display));
    // Converting back gives the original bytes, so no byte was replaced or widened on the way into
    // the box.
    QCOMPARE(m_window->txtFromK3->Text().toLatin1(), display);
}

// Calls HandleInput directly with no port open; an empty QByteArray must leave existing text
// untouched, and the next chunk is appended straight after it.
void SerialEventsTest::emptyChunkAddsNothing()
{
    m_window->txtFromK3->setText(QStringLiteral("MD3;"));
    m_window->HandleInput(QByteArray());
    QCOMPARE(m_window->txtFromK3->Text(), QStringLiteral("MD3;"));
    m_window->HandleInput("K30;");
    QCOMPARE(m_window->txtFromK3->Text(), QStringLiteral("MD3;K30;"));
}

QTEST_MAIN(SerialEventsTest)
#include "tst_serialevents.moc"
