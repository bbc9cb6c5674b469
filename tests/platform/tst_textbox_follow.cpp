// A monitor box that the operator watches: appended text stays exact, the caret stays at the
// end and the view follows the newest line, also when the appends come in many small pieces.
#include "platform/Controls.h"

#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

class TextBoxFollowTest : public QObject
{
    Q_OBJECT
private slots:
    void viewFollowsTheEnd_data();
    void viewFollowsTheEnd();
    void caretPlacedEarlierStillTakesTheInsert();
    void unwatchedBoundedBoxKeepsTheNewestText_data();
    void unwatchedBoundedBoxKeepsTheNewestText();
};

void TextBoxFollowTest::viewFollowsTheEnd_data()
{
    QTest::addColumn<QString>("piece");
    QTest::addColumn<int>("count");
    QTest::newRow("radio reports") << "FA00014060000;" << 3000;
    QTest::newRow("lines") << "Port Open? True\r\n" << 400;
    QTest::newRow("single bytes") << "x" << 5000;
    QTest::newRow("long run") << QString(1000, QLatin1Char('k')) << 40;
}

void TextBoxFollowTest::viewFollowsTheEnd()
{
    QFETCH(QString, piece);
    QFETCH(int, count);
    platform::TextBox box;
    box.resize(300, 120);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));

    QString expected;
    for (int i = 0; i < count; ++i) {
        box.moveCaretToEnd();
        box.SelText(piece);
        expected += piece;
    }
    QCOMPARE(box.Text(), expected);
    QVERIFY(box.textCursor().atEnd());
    QVERIFY(!box.textCursor().hasSelection());
    QCOMPARE(box.SelStart(), expected.size());
    QScrollBar* bar = box.verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // The newest line is on screen.
    const QRect caret = box.cursorRect();
    QVERIFY2(caret.bottom() <= box.viewport()->height() && caret.top() >= 0,
             qPrintable(QStringLiteral("caret at %1..%2 in a viewport of %3")
                            .arg(caret.top())
                            .arg(caret.bottom())
                            .arg(box.viewport()->height())));
}

void TextBoxFollowTest::caretPlacedEarlierStillTakesTheInsert()
{
    // An insert away from the end leaves the caret behind the inserted text, not at the end.
    platform::TextBox box;
    box.SelText(QStringLiteral("abcdef"));
    QTextCursor cursor = box.textCursor();
    cursor.setPosition(3);
    box.setTextCursor(cursor);
    box.SelText(QStringLiteral("XY"));
    QCOMPARE(box.Text(), QStringLiteral("abcXYdef"));
    QCOMPARE(box.SelStart(), 5);
    box.moveCaretToEnd();
    box.SelText(QStringLiteral("!"));
    QCOMPARE(box.Text(), QStringLiteral("abcXYdef!"));
    QCOMPARE(box.SelStart(), 9);
}

void TextBoxFollowTest::unwatchedBoundedBoxKeepsTheNewestText_data()
{
    QTest::addColumn<QString>("piece");
    QTest::newRow("radio reports") << "FA00014060000;";
    QTest::newRow("lines") << "Connected with iPhone client\r\n";
    QTest::newRow("latin-1 bytes") << QString::fromLatin1("\x01\xff\xb0;\x00");
}

void TextBoxFollowTest::unwatchedBoundedBoxKeepsTheNewestText()
{
    // The service without a window bounds its traffic boxes; nobody sees them until (if ever)
    // the window is shown.
    QFETCH(QString, piece);
    platform::TextBox box;
    box.resize(300, 120);
    box.setMaximumLength(1000);
    QString all;
    for (int i = 0; i < 3000; ++i) {
        box.moveCaretToEnd();
        const QString numbered = piece + QString::number(i);
        box.SelText(numbered);
        all += numbered;
        QVERIFY(box.Text().size() <= 1000);
    }
    QVERIFY(box.Text().size() >= 750);
    QCOMPARE(box.Text(), all.right(box.Text().size()));
    QCOMPARE(box.SelStart(), box.Text().size());

    // Shown, it displays what it keeps, with the caret at the end, and goes on as any box.
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QString shown;
    for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) {
        shown += b.text();
        if (b.userState() == 1) shown += box.Text().contains(QLatin1Char('\r')) ? "\r" : "\n";
        if (b.userState() == 2) shown += "\r\n";
    }
    QCOMPARE(shown, box.Text());
    QVERIFY(box.textCursor().atEnd());
    box.moveCaretToEnd();
    box.SelText(QStringLiteral("end;"));
    QVERIFY(box.Text().endsWith(QStringLiteral("end;")));
    QVERIFY(box.document()->lastBlock().text().endsWith(QStringLiteral("end;")));
}

QTEST_MAIN(TextBoxFollowTest)
#include "tst_textbox_follow.moc"
