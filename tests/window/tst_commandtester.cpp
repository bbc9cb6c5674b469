// The operator sends single commands by hand and reads the radio's answers, on the Command
// Tester page and on the Monitor page, against the simulated radio on a real pseudo-terminal.
#include "Station.h"
#include "platform/MSComm.h"
#include "sim/SimRadio.h"
#include "window/frmMain.h"

#include <QLineEdit>
#include <QTest>
#include <QTextCursor>

// Each test gets a fresh station from init and drops it in cleanup; the fixture supplies the
// window, the simulated radio, and the recorders of message boxes and pauses that the checks read.
class CommandTesterTest : public QObject, protected StationFixture
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void exchangeLineShowsCommandAndReply_data();
    void exchangeLineShowsCommandAndReply();
    void monitorSendWritesIntoDataFromK3();
    void lateReplyIsNotShown();
    void insertsAtTheCaretOfTheOutputBox();
    void closedPortReportsAndChangesNothing_data();
    void closedPortReportsAndChangesNothing();

private:
    void openPort();
};

void CommandTesterTest::init()
{
    makeStation();
}

void CommandTesterTest::cleanup()
{
    dropStation();
}

// Opens the port the way the operator does, then empties the radio's received bytes and the
// message and pause recorders, so a test sees only what its own send causes.
void CommandTesterTest::openPort()
{
    m_window->cmdOpenPort_Click();
    QVERIFY(m_window->MSComm1->PortOpen());
    m_radio->clearReceived();
    m_messages->messages.clear();
    m_pauses->pauses.clear();
}

// Each row gives the typed text, the bytes the radio must get, and the line added to the output:
// the command as sent, a blank, the reply, and CRLF.
void CommandTesterTest::exchangeLineShowsCommandAndReply_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("line");
    // An empty box falls back to the id query, so "" sends "id;" and the radio answers "ID017;".
    QTest::newRow("empty box asks for the id") << "" << QByteArray("id;") << "id; ID017;\r\n";
    QTest::newRow("frequency") << "fa" << QByteArray("fa;") << "fa; FA00014060000;\r\n";
    // A semicolon is always appended, so "ai;" goes out as "ai;;": the radio answers "AI0;" for
    // the command and "?;" for the empty one after it.
    QTest::newRow("own semicolon sent with a second")
        << "ai;" << QByteArray("ai;;") << "ai;; AI0;?;\r\n";
    QTest::newRow("blanks are sent as typed") << "  " << QByteArray("  ;") << "  ; ?;\r\n";
    QTest::newRow("case kept") << "ID" << QByteArray("ID;") << "ID; ID017;\r\n";
}

// The window is shown and made active first, so the check that focus returns to the command box
// tests a real focus change.
void CommandTesterTest::exchangeLineShowsCommandAndReply()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, sent);
    QFETCH(QString, line);
    openPort();
    frmMain& w = *m_window;
    w.show();
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    const QString before = w.txtK3Response->Text();
    w.txtK3Command->setText(typed);
    w.cmdSendCommand_Click();
    QCOMPARE(m_radio->received(), sent);
    // Exactly one pause of 400 is taken between writing the command and reading the answer.
    QCOMPARE(m_pauses->pauses, QList<int>{400});
    QCOMPARE(w.txtK3Response->Text(), before + line);
    QCOMPARE(w.txtK3Command->text(), QString());
    QCOMPARE(QApplication::focusWidget(), w.txtK3Command);
    QVERIFY(m_messages->messages.isEmpty());
    // The next exchange follows the first.
    w.cmdSendCommand_Click();
    QCOMPARE(w.txtK3Response->Text(), before + line + QStringLiteral("id; ID017;\r\n"));
}

// The Monitor send leaves its own box empty here, so it sends the id query and appends the
// exchange at the caret of the received-data box. The Command Tester output stays untouched.
void CommandTesterTest::monitorSendWritesIntoDataFromK3()
{
    openPort();
    frmMain& w = *m_window;
    w.txtFromK3->setText(QStringLiteral("FA00014060000;"));
    w.txtFromK3->moveCaretToEnd();
    w.cmdSendToK3_Click();
    QCOMPARE(m_radio->received(), QByteArray("id;"));
    QCOMPARE(w.txtFromK3->Text(), QStringLiteral("FA00014060000;id; ID017;\r\n"));
    QCOMPARE(w.txtToK3->text(), QString());
    QCOMPARE(w.txtK3Response->Text(), QString());
}

// The reply delay of 700 outlasts the 400 pause, so the read finds nothing and the line is only
// the command and a blank.
void CommandTesterTest::lateReplyIsNotShown()
{
    openPort();
    frmMain& w = *m_window;
    m_radio->setReplyDelay(700);
    w.cmdSendCommand_Click();
    QCOMPARE(w.txtK3Response->Text(), QStringLiteral("id; \r\n"));
    // The late answer waits in the receive buffer for the next reader, not this box.
    QTest::qWait(500);
    QCOMPARE(w.txtK3Response->Text(), QStringLiteral("id; \r\n"));
    QCOMPARE(w.MSComm1->Input(), QByteArray("ID017;"));
}

// The exchange goes in at the caret, not at the end, so text after the caret is pushed down.
void CommandTesterTest::insertsAtTheCaretOfTheOutputBox()
{
    openPort();
    frmMain& w = *m_window;
    w.txtK3Response->setText(QStringLiteral("first\r\nsecond\r\n"));
    QTextCursor cursor = w.txtK3Response->textCursor();
    cursor.setPosition(6); // start of "second"
    w.txtK3Response->setTextCursor(cursor);
    w.cmdSendCommand_Click();
    QCOMPARE(w.txtK3Response->Text(), QStringLiteral("first\r\nid; ID017;\r\nsecond\r\n"));
}

// With the port never opened, both pages must refuse in the same way.
void CommandTesterTest::closedPortReportsAndChangesNothing_data()
{
    QTest::addColumn<bool>("monitor");
    QTest::newRow("command tester") << false;
    QTest::newRow("monitor") << true;
}

// The closed-port refusal shows one critical box (style 16). It still fills an empty command box
// with "id", but it writes nothing, takes no pause and leaves the output as it was.
void CommandTesterTest::closedPortReportsAndChangesNothing()
{
    QFETCH(bool, monitor);
    frmMain& w = *m_window;
    QLineEdit* box = monitor ? w.txtToK3 : w.txtK3Command;
    widgets::TextBox* output = monitor ? w.txtFromK3 : w.txtK3Response;
    output->setText(QStringLiteral("kept"));
    monitor ? w.cmdSendToK3_Click() : w.cmdSendCommand_Click();
    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_messages->messages[0].text,
             QStringLiteral("Port is closed. Be sure you are connected to the K3"));
    QCOMPARE(m_messages->messages[0].title, QStringLiteral("Serial Port Error"));
    QCOMPARE(m_messages->messages[0].style, 16);
    QCOMPARE(box->text(), QStringLiteral("id"));
    QCOMPARE(output->Text(), QStringLiteral("kept"));
    QVERIFY(m_pauses->pauses.isEmpty());
    QVERIFY(m_radio->received().isEmpty());
}

QTEST_MAIN(CommandTesterTest)
#include "tst_commandtester.moc"
