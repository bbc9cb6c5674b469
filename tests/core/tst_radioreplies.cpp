// Finding the radio's answer among what was read: its replies end in ";", and reports of a
// radio with automatic information on may come before, after or around the answer.
#include "core/radio/RadioReplies.h"

#include <QTest>

// Checks hasReply, which tells whether the expected reply stands in the received bytes as a whole
// unit ending in ';'.
class RadioRepliesTest : public QObject
{
    Q_OBJECT
private slots:
    void findsTheReply_data();
    void findsTheReply();
};

void RadioRepliesTest::findsTheReply_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("found");

    // A reply counts only where it starts the buffer or follows a ';', and only once its own ';'
    // has arrived. Reports around it do not hide it.
    QTest::newRow("the reply alone") << QByteArray("ID017;") << QByteArray("ID017;") << true;
    QTest::newRow("after a report")
        << QByteArray("FA00014060010;ID017;") << QByteArray("ID017;") << true;
    QTest::newRow("before a report")
        << QByteArray("ID017;FA00014060010;") << QByteArray("ID017;") << true;
    QTest::newRow("between reports")
        << QByteArray("FA00014060010;ID017;FA00014060020;FA000") << QByteArray("ID017;") << true;
    // The tail of a cut-off report still ends in ';', so the reply after it is found.
    QTest::newRow("after the end of a report cut off")
        << QByteArray("4060010;ID017;") << QByteArray("ID017;") << true;
    QTest::newRow("after an error reply") << QByteArray("?;ID017;") << QByteArray("ID017;") << true;
    QTest::newRow("twice") << QByteArray("ID017;ID017;") << QByteArray("ID017;") << true;
    QTest::newRow("nothing") << QByteArray() << QByteArray("ID017;") << false;
    QTest::newRow("another radio") << QByteArray("ID018;") << QByteArray("ID017;") << false;
    QTest::newRow("lower case") << QByteArray("id017;") << QByteArray("ID017;") << false;
    QTest::newRow("unfinished") << QByteArray("ID017") << QByteArray("ID017;") << false;
    QTest::newRow("unfinished after a report")
        << QByteArray("FA00014060010;ID01") << QByteArray("ID017;") << false;
    // Bytes before the reply with no ';' between make it part of a longer unit, so it is not
    // found.
    QTest::newRow("stray characters first")
        << QByteArray("xxID017;") << QByteArray("ID017;") << false;
    // The explicit length keeps the embedded NUL and everything after it. Without it the array
    // would stop at the NUL.
    QTest::newRow("line noise first")
        << QByteArray("\xe0\x00?ID017;", 9) << QByteArray("ID017;") << false;
    QTest::newRow("inside a longer reply")
        << QByteArray("FA0001ID017;") << QByteArray("ID017;") << false;
    // The whole unit must match: ID0170; is not ID017;.
    QTest::newRow("longer than the reply")
        << QByteArray("ID0170;") << QByteArray("ID017;") << false;
    QTest::newRow("only the separator") << QByteArray(";") << QByteArray("ID017;") << false;

    // The same rule finds the AI1; acknowledgement, while AI0; and AI2; are other replies.
    QTest::newRow("auto info on") << QByteArray("AI1;") << QByteArray("AI1;") << true;
    QTest::newRow("auto info on among reports")
        << QByteArray("FA00014060030;AI1;FA00014060040;") << QByteArray("AI1;") << true;
    QTest::newRow("auto info off") << QByteArray("AI0;") << QByteArray("AI1;") << false;
    QTest::newRow("auto info 2") << QByteArray("FA00014060030;AI2;") << QByteArray("AI1;") << false;
    QTest::newRow("auto info cut off")
        << QByteArray("FA00014060030;AI1") << QByteArray("AI1;") << false;
}

void RadioRepliesTest::findsTheReply()
{
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, reply);
    QFETCH(bool, found);
    QCOMPARE(hasReply(received, reply), found);
}

QTEST_MAIN(RadioRepliesTest)
#include "tst_radioreplies.moc"
