// The message-box seam: a box that is already showing is not shown again, and boxes never nest
// more than a few deep, whatever the events handled inside a box's loop ask for.
#include "Recorders.h"
#include "platform/MessageBox.h"

#include <QtTest>

using namespace platform;

class tst_MessageBox : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void boxesShowOneAfterAnother();
    void sameBoxIsNotShownInsideItself();
    void emptyTitleIsTheApplicationTitle();
    void differentBoxesNestOnlyAFewDeep();
    void floodInsideABoxStaysBounded();
    void sameBoxShowsAgainOnceClosed();
    void questionReturnsTheAnswer_data();
    void questionReturnsTheAnswer();
    void questionIsAskedWhateverIsOpen();
    void handlerThatOnlyLogsAnswersNo();

private:
    std::unique_ptr<MessageRecorder> m_recorder;
};

void tst_MessageBox::init()
{
    m_recorder = std::make_unique<MessageRecorder>();
}

void tst_MessageBox::cleanup()
{
    m_recorder.reset();
    QCOMPARE(openMessageBoxes(), 0);
    QCOMPARE(waitingMessageBoxes(), 0);
}

void tst_MessageBox::boxesShowOneAfterAnother()
{
    MsgBox(QStringLiteral("one"), vbCritical, QStringLiteral("T"));
    MsgBox(QStringLiteral("one"), vbCritical, QStringLiteral("T"));
    MsgBox(QStringLiteral("two"), vbInformation, QStringLiteral("T"));
    QCOMPARE(m_recorder->texts(), QStringList({"one", "one", "two"}));
    QCOMPARE(m_recorder->messages[0].style, int(vbCritical));
    QCOMPARE(m_recorder->messages[2].style, int(vbInformation));
}

void tst_MessageBox::sameBoxIsNotShownInsideItself()
{
    int returnedWhileOpen = 0;
    m_recorder->onShow = [&](const MessageRecorder::Message&) {
        QCOMPARE(openMessageBoxes(), 1);
        // What events handled inside the box's loop would ask for: the same box again.
        for (int i = 0; i < 1000; ++i) {
            MsgBox(QStringLiteral("iPhone Client has closed TCP connection."), vbOKOnly,
                   QStringLiteral("Disconnected"));
            ++returnedWhileOpen;
        }
    };
    MsgBox(QStringLiteral("iPhone Client has closed TCP connection."), vbOKOnly,
           QStringLiteral("Disconnected"));
    QCOMPARE(m_recorder->messages.size(), 1);
    QCOMPARE(returnedWhileOpen, 1000);
    QCOMPARE(openMessageBoxes(), 0);
}

void tst_MessageBox::emptyTitleIsTheApplicationTitle()
{
    m_recorder->onShow = [&](const MessageRecorder::Message&) {
        MsgBox(QStringLiteral("Socket Error 10050: down"), vbOKOnly,
               QStringLiteral("QuarrowServer"));
    };
    MsgBox(QStringLiteral("Socket Error 10050: down"));
    QCOMPARE(m_recorder->messages.size(), 1);
    QCOMPARE(m_recorder->messages[0].title, QStringLiteral("QuarrowServer"));
}

void tst_MessageBox::differentBoxesNestOnlyAFewDeep()
{
    // Each box, while open, asks for the next one: a chain of different events.
    int deepest = 0;
    int next = 1;
    m_recorder->onShow = [&](const MessageRecorder::Message&) {
        deepest = qMax(deepest, openMessageBoxes());
        if (next < 6) MsgBox(QStringLiteral("box %1").arg(next++));
    };
    MsgBox(QStringLiteral("box 0"));
    QCOMPARE(deepest, kMaxOpenMessageBoxes);
    // The ones that waited are shown once there is room again, in order, and none is lost.
    QCOMPARE(m_recorder->texts(),
             QStringList({"box 0", "box 1", "box 2", "box 3", "box 4", "box 5"}));
}

void tst_MessageBox::floodInsideABoxStaysBounded()
{
    // Every box, while it is open, handles events that ask for three new boxes of their own, as
    // a modal loop would while a phone, a radio and the network keep talking.
    int deepest = 0;
    int mostWaiting = 0;
    int asked = 1;
    m_recorder->onShow = [&](const MessageRecorder::Message&) {
        deepest = qMax(deepest, openMessageBoxes());
        for (int k = 0; k < 3 && asked < 5000; ++k) {
            MsgBox(QStringLiteral("Socket Error %1: failure").arg(asked++));
            mostWaiting = qMax(mostWaiting, waitingMessageBoxes());
        }
    };
    MsgBox(QStringLiteral("Socket Error 0: failure"));
    QCOMPARE(asked, 5000);
    QCOMPARE(deepest, kMaxOpenMessageBoxes);
    QVERIFY(mostWaiting <= kMaxWaitingMessageBoxes);
}

void tst_MessageBox::sameBoxShowsAgainOnceClosed()
{
    int shownInside = 0;
    m_recorder->onShow = [&](const MessageRecorder::Message& message) {
        if (message.text != QLatin1String("outer")) return;
        MsgBox(QStringLiteral("inner"));
        MsgBox(QStringLiteral("inner"));
        ++shownInside;
    };
    MsgBox(QStringLiteral("outer"));
    QCOMPARE(shownInside, 1);
    // "inner" closed before it was asked for again, so it showed twice.
    QCOMPARE(m_recorder->texts(), QStringList({"outer", "inner", "inner"}));
}

void tst_MessageBox::questionReturnsTheAnswer_data()
{
    QTest::addColumn<int>("style");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("result");
    QTest::newRow("OK box") << int(vbCritical) << int(vbYes) << int(vbOK);
    QTest::newRow("yes") << (vbYesNo | vbExclamation) << int(vbYes) << int(vbYes);
    QTest::newRow("no") << (vbYesNo | vbExclamation) << int(vbNo) << int(vbNo);
}

void tst_MessageBox::questionReturnsTheAnswer()
{
    QFETCH(int, style);
    QFETCH(int, answer);
    QFETCH(int, result);
    m_recorder->answer = answer;
    QCOMPARE(MsgBox(QStringLiteral("Take it?"), style, QStringLiteral("T")), result);
    QCOMPARE(m_recorder->messages.size(), 1);
    QCOMPARE(m_recorder->messages[0].style, style);
}

void tst_MessageBox::questionIsAskedWhateverIsOpen()
{
    // The caller waits for the answer: a question never waits behind the open boxes, and the
    // same question asked again inside itself takes nothing.
    m_recorder->answer = vbYes;
    QList<int> answers;
    int next = 1;
    m_recorder->onShow = [&](const MessageRecorder::Message& message) {
        if (message.text == QLatin1String("Take it?")) {
            answers << MsgBox(QStringLiteral("Take it?"), vbYesNo, QStringLiteral("T"));
            return;
        }
        if (next < kMaxOpenMessageBoxes) {
            MsgBox(QStringLiteral("box %1").arg(next++));
            return;
        }
        answers << MsgBox(QStringLiteral("Take it?"), vbYesNo, QStringLiteral("T"));
    };
    MsgBox(QStringLiteral("box 0"));
    QCOMPARE(answers, QList<int>({vbNo, vbYes}));
    QCOMPARE(m_recorder->texts(), QStringList({"box 0", "box 1", "box 2", "Take it?"}));
}

void tst_MessageBox::handlerThatOnlyLogsAnswersNo()
{
    QStringList logged;
    const MessageBoxHandler previous =
        setMessageBoxHandler([&](const QString& text, int, const QString&) { logged << text; });
    const int question = MsgBox(QStringLiteral("Take it?"), vbYesNo, QStringLiteral("T"));
    const int told = MsgBox(QStringLiteral("Done."), vbInformation, QStringLiteral("T"));
    setMessageBoxHandler(previous);
    QCOMPARE(question, int(vbNo));
    QCOMPARE(told, int(vbOK));
    QCOMPARE(logged, QStringList({"Take it?", "Done."}));
}

QTEST_GUILESS_MAIN(tst_MessageBox)
#include "tst_messagebox.moc"
