// A monitor box that the operator watches: appended text stays exact, the caret stays at the
// end and the view follows the newest line, also when the appends come in many small pieces.
#include "window/widgets/Controls.h"

#include <QScrollBar>
#include <QSet>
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
    void boundedBoxDropsWholePieces_data();
    void boundedBoxDropsWholePieces();
    void pieceLongerThanTheBound_data();
    void pieceLongerThanTheBound();
    void caretStaysOnItsCharactersWhenOldTextDrops_data();
    void caretStaysOnItsCharactersWhenOldTextDrops();
};

namespace
{
constexpr int kLimit = 1000;

// The display shows the text's characters line by line, and its line ends stand for exactly
// the line-end characters of the text.
void verifyDisplayMatchesText(widgets::TextBox& box)
{
    QString characters;
    qsizetype length = 0;
    for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) {
        characters += b.text();
        length += b.length() - 1 + (b.next().isValid() ? qMax(0, b.userState()) : 0);
    }
    QString expected = box.Text();
    expected.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    QCOMPARE(characters, expected);
    QCOMPARE(length, box.Text().size());
}

QString numberedPiece(const QString& pattern, int i)
{
    if (pattern == QLatin1String("sizes")) return QString((i * 37) % 300 + 1, QChar(u'a' + i % 26));
    return pattern.arg(i);
}

// A box with a small bound, on screen or not.
bool setUpBoundedBox(widgets::TextBox& box, bool shown)
{
    box.resize(300, 120);
    box.setMaximumLength(kLimit);
    if (!shown) return true;
    box.show();
    return QTest::qWaitForWindowExposed(&box);
}

} // namespace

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
    widgets::TextBox box;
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
    widgets::TextBox box;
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
    widgets::TextBox box;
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

void TextBoxFollowTest::boundedBoxDropsWholePieces_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("shown");
    for (const bool shown : {true, false}) {
        const char* const where = shown ? ", shown" : ", not shown";
        QTest::addRow("radio replies%s", where) << "FA000140%1;" << 3000 << shown;
        QTest::addRow("status lines%s", where) << "Port Open? True %1\r\n" << 1000 << shown;
        QTest::addRow("single characters%s", where) << "x" << 3000 << shown;
        QTest::addRow("pieces of many sizes%s", where) << "sizes" << 300 << shown;
    }
}

void TextBoxFollowTest::boundedBoxDropsWholePieces()
{
    QFETCH(QString, pattern);
    QFETCH(int, count);
    QFETCH(bool, shown);
    widgets::TextBox box;
    QVERIFY(setUpBoundedBox(box, shown));
    QString all;
    QSet<qsizetype> pieceEnds{0};
    for (int i = 0; i < count; ++i) {
        const QString piece = numberedPiece(pattern, i);
        box.moveCaretToEnd();
        box.SelText(piece);
        all += piece;
        pieceEnds.insert(all.size());
        const QString& text = box.Text();
        QVERIFY2(text.size() <= kLimit, qPrintable(QString::number(text.size())));
        QVERIFY(all.endsWith(text));
        // What dropped off is a run of whole pieces.
        QVERIFY2(
            pieceEnds.contains(all.size() - text.size()),
            qPrintable(QStringLiteral("cut after %1 characters").arg(all.size() - text.size())));
        if (all.size() >= kLimit) QVERIFY(text.size() >= kLimit / 2);
    }
    QVERIFY(all.size() > 2 * kLimit);
    QCOMPARE(box.SelStart(), box.Text().size());
    if (shown) {
        verifyDisplayMatchesText(box);
        QVERIFY(box.textCursor().atEnd());
        QCOMPARE(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());
    }
}

void TextBoxFollowTest::pieceLongerThanTheBound_data()
{
    QTest::addColumn<QString>("piece");
    QTest::addColumn<bool>("shown");
    QString lines;
    for (int i = 0; lines.size() < 3 * kLimit; ++i)
        lines += QStringLiteral("line %1\r\n").arg(i);
    for (const bool shown : {true, false}) {
        const char* const where = shown ? ", shown" : ", not shown";
        QTest::addRow("no line end%s", where) << QString(3 * kLimit, QLatin1Char('k')) << shown;
        QTest::addRow("lines%s", where) << lines << shown;
    }
}

void TextBoxFollowTest::pieceLongerThanTheBound()
{
    // One read can return far more than a box keeps (the port's buffer after a long pause).
    QFETCH(QString, piece);
    QFETCH(bool, shown);
    widgets::TextBox box;
    QVERIFY(setUpBoundedBox(box, shown));
    box.SelText(QStringLiteral("ID017;"));
    box.SelText(piece);
    const QString all = QStringLiteral("ID017;") + piece;
    const QString& text = box.Text();
    QVERIFY(text.size() <= kLimit);
    QVERIFY(text.size() >= kLimit / 2);
    QVERIFY(all.endsWith(text));
    // Cut after a line end when the piece has one.
    if (piece.contains(QLatin1Char('\n'))) QVERIFY(all.chopped(text.size()).endsWith(u"\r\n"));
    if (shown) verifyDisplayMatchesText(box);
}

void TextBoxFollowTest::caretStaysOnItsCharactersWhenOldTextDrops_data()
{
    // Display positions, counted back from the end.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::newRow("caret in the last line") << 4 << 4;
    QTest::newRow("caret at a line start") << 9 << 9;
    QTest::newRow("selection in a line") << 8 << 4;
    QTest::newRow("selection over a line end") << 14 << 4;
}

void TextBoxFollowTest::caretStaysOnItsCharactersWhenOldTextDrops()
{
    // The operator has clicked into a full box; a Send Command exchange goes in at the caret
    // and pushes the oldest lines out.
    QFETCH(int, from);
    QFETCH(int, to);
    widgets::TextBox box;
    box.resize(300, 120);
    box.setMaximumLength(kLimit);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    int line = 0;
    while (box.Text().size() < kLimit - 10) {
        box.moveCaretToEnd();
        box.SelText(QStringLiteral("line %1\r\n").arg(line++, 3, 10, QLatin1Char('0')));
    }
    QString expected = box.Text();
    QTextCursor cursor = box.textCursor();
    cursor.setPosition(box.document()->characterCount() - 1 - from);
    cursor.setPosition(box.document()->characterCount() - 1 - to, QTextCursor::KeepAnchor);
    box.setTextCursor(cursor);
    const int start = box.SelStart();
    // Every line end here is "\r\n": one display position, two characters.
    const QString selected = box.textCursor().selectedText();
    const int end = start + int(selected.size() + selected.count(QChar::ParagraphSeparator));
    const QString exchange = QStringLiteral("fa; FA00014060000;IF00014060000;\r\n");
    expected.replace(start, end - start, exchange);
    QVERIFY(expected.size() > kLimit);
    box.SelText(exchange);

    const QString& text = box.Text();
    QVERIFY(text.size() <= kLimit);
    QVERIFY(expected.endsWith(text));
    const int dropped = int(expected.size() - text.size());
    QCOMPARE(box.SelStart(), start + int(exchange.size()) - dropped);
    box.SelText(QStringLiteral("#"));
    QCOMPARE(box.Text(), expected.mid(dropped).insert(start + exchange.size() - dropped, u'#'));
    verifyDisplayMatchesText(box);
}

QTEST_MAIN(TextBoxFollowTest)
#include "tst_textbox_follow.moc"
