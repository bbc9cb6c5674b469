// The multi-line box keeps exactly what was inserted, wherever the caret stands, however long
// the text grows and whatever bytes it holds.
#include "Recorders.h"
#include "window/widgets/Controls.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

namespace
{
// Places the caret (and an optional selection) by position in the box's own text.
void placeCaret(widgets::TextBox& box, int from, int to)
{
    // Builds a cursor on the box's display document, whose positions differ from positions in
    // Text() in two ways that the helpers below correct for.
    QTextCursor cursor(box.document());
    int position = 0;
    auto documentPosition = [&](int textPos) {
        // Walk the text: every character is one document position except "\r\n", which is one.
        int doc = 0;
        const QString& text = box.Text();
        // Example: in "ab\r\ncd", text position 4 ('c') steps a, b, then the pair "\r\n" as one,
        // giving document position 3, the start of the "cd" block.
        for (position = 0; position < textPos; ++position, ++doc)
            if (text.at(position) == QLatin1Char('\r') && position + 1 < text.size() &&
                text.at(position + 1) == QLatin1Char('\n'))
                ++position;
        return doc;
    };
    Q_UNUSED(position);
    // Display-only breaks add document positions; find them by walking blocks.
    auto withBreaks = [&](int doc) {
        int extra = 0;
        for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) {
            // The block's closing paragraph end sits at position + length - 1; once that reaches
            // the shifted target, the target lies in this block and later breaks do not move it.
            if (b.position() + b.length() - 1 >= doc + extra) break;
            // A block with user state 0 ends in a break absent from the text, so it shifts every
            // later document position by one.
            if (b.userState() == 0) ++extra;
        }
        return doc + extra;
    };
    cursor.setPosition(withBreaks(documentPosition(from)));
    // The anchor goes at `from` and KeepAnchor extends to `to`, so from < to selects forward and
    // from == to leaves a bare caret.
    cursor.setPosition(withBreaks(documentPosition(to)), QTextCursor::KeepAnchor);
    box.setTextCursor(cursor);
}
} // namespace

class TextBoxTest : public QObject
{
    Q_OBJECT
private slots:
    void insertsAtCaretReplacingSelection_data();
    void insertsAtCaretReplacingSelection();
    void everyLatin1CharacterSurvives();
    void longRunsStayExactAcrossDisplayLines();
    void caretAtEndAfterInsert();
    void copyGivesExactlyTheTextReceived_data();
    void copyGivesExactlyTheTextReceived();
};

// Each row gives the starting text, a selection in text positions, the text inserted there and the
// whole text expected afterwards.
void TextBoxTest::insertsAtCaretReplacingSelection_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<QString>("expected");
    QTest::newRow("append") << "ab\r\n"
                            << 4 << 4 << "cd\r\n"
                            << "ab\r\ncd\r\n";
    QTest::newRow("front") << "ab\r\n"
                           << 0 << 0 << "x"
                           << "xab\r\n";
    QTest::newRow("middle of line") << "abc" << 1 << 1 << "XY"
                                    << "aXYbc";
    QTest::newRow("after line end") << "ab\r\ncd" << 4 << 4 << "-"
                                    << "ab\r\n-cd";
    QTest::newRow("replace selection") << "hello world" << 0 << 5 << "bye"
                                       << "bye world";
    // Characters 1 to 5 are "b\r\ncd", so the selection spans a line end and the replacement joins
    // "a" to "\r\nef".
    QTest::newRow("selection over line end") << "ab\r\ncd\r\nef" << 1 << 6 << "Z"
                                             << "aZ\r\nef";
    // A lone '\r' or '\n' stays a single character, and the appended pair lands after all five
    // characters.
    QTest::newRow("lone cr and lf") << "a\rb\nc" << 5 << 5 << "\r\n"
                                    << "a\rb\nc\r\n";
    QTest::newRow("insert line end mid-line") << "abcd" << 2 << 2 << "\r\n"
                                              << "ab\r\ncd";
}

void TextBoxTest::insertsAtCaretReplacingSelection()
{
    QFETCH(QString, initial);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, inserted);
    QFETCH(QString, expected);
    widgets::TextBox box;
    box.setText(initial);
    QCOMPARE(box.Text(), initial);
    placeCaret(box, from, to);
    // SelStart reports text positions, so it must equal `from` even after "\r\n" pairs.
    QCOMPARE(box.SelStart(), from);
    box.SelText(inserted);
    QCOMPARE(box.Text(), expected);
    // The caret ends behind the inserted text, with "\r\n" counted as two characters: in "append",
    // 4 + 4 = 8.
    QCOMPARE(box.SelStart(), from + inserted.size());
    // A second insertion follows the first.
    box.SelText(QStringLiteral("#"));
    // Appending "#" at that caret proves SelStart and the real insertion point agree.
    QCOMPARE(box.Text(), QString(expected).insert(from + inserted.size(), QLatin1Char('#')));
}

void TextBoxTest::everyLatin1CharacterSurvives()
{
    const QByteArray bytes = everyByteValue();
    widgets::TextBox box;
    // Inserting into a fresh box with no prior caret placement must still keep each byte, NULs and
    // line-end bytes included.
    box.SelText(QString::fromLatin1(bytes));
    QCOMPARE(box.Text().toLatin1(), bytes);
}

void TextBoxTest::longRunsStayExactAcrossDisplayLines()
{
    widgets::TextBox box;
    QString expected;
    for (int i = 0; i < 2000; ++i) {
        // Each chunk is "FA", an 11-digit zero-padded number and ';', 14 characters with no line
        // end, so 2000 of them make a 28000-character run that the box must split for display.
        const QString chunk = QStringLiteral("FA%1;").arg(14060000 + i, 11, 10, QLatin1Char('0'));
        box.moveCaretToEnd();
        box.SelText(chunk);
        expected += chunk;
    }
    QCOMPARE(box.Text(), expected);
    // Short display lines, not one long one.
    QVERIFY(box.document()->blockCount() > expected.size() / widgets::TextBox::kDisplayLineLength);
    for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next())
        QVERIFY(b.length() - 1 <= widgets::TextBox::kDisplayLineLength);

    // Inserting in the middle still lands at the right place in the text.
    placeCaret(box, 1000, 1000);
    box.SelText(QStringLiteral("<here>"));
    expected.insert(1000, QStringLiteral("<here>"));
    QCOMPARE(box.Text(), expected);
    // The 20 removed characters may span a display break, which placeCaret has to skip.
    placeCaret(box, 250, 270);
    box.SelText(QString());
    expected.remove(250, 20);
    QCOMPARE(box.Text(), expected);
}

void TextBoxTest::caretAtEndAfterInsert()
{
    widgets::TextBox box;
    box.SelText(QStringLiteral("one\r\n"));
    box.SelText(QStringLiteral("two\r\n"));
    QCOMPARE(box.Text(), QStringLiteral("one\r\ntwo\r\n"));
    // An insertion into a fresh box leaves the caret at the end, so the second piece follows the
    // first without moving it.
    QVERIFY(box.textCursor().atEnd());
    box.setText(QStringLiteral("Not connected"));
    QCOMPARE(box.Text(), QStringLiteral("Not connected"));
    // An empty text must read back empty, not as leftover text.
    box.setText(QString());
    QCOMPARE(box.Text(), QString());
}

void TextBoxTest::copyGivesExactlyTheTextReceived_data()
{
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<int>("from"); // -1: the operator selects all
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("byKey");
    QString digits;
    // 700 digits cycling 0 to 9, long enough to span several display lines.
    for (int i = 0; i < 700; ++i)
        digits += QChar(u'0' + i % 10);
    QTest::newRow("700 characters in one piece") << QStringList{digits} << -1 << -1 << false;
    QTest::newRow("700 characters by Ctrl+C") << QStringList{digits} << -1 << -1 << true;
    // 50 replies of 14 characters each also make 700.
    QTest::newRow("700 characters in radio replies")
        << QStringList(50, QStringLiteral("FA00014060000;")) << -1 << -1 << false;
    QTest::newRow("part across display lines") << QStringList{digits} << 200 << 600 << false;
    QTest::newRow("lines keep CR LF")
        << QStringList{"Port Open? True\r\n", "K3 Connected\r\n", "ID017;"} << -1 << -1 << true;
    // Characters 0 to 3 are "ab\r\n", so the copy must include both line-end characters.
    QTest::newRow("part ending at a line end") << QStringList{"ab\r\ncd\r\n"} << 0 << 4 << false;
    // Characters 1 to 8 give "b\r\ncd\r\ne".
    QTest::newRow("part starting inside a line")
        << QStringList{"ab\r\ncd\r\nef"} << 1 << 9 << false;
    QTest::newRow("lone CR and LF") << QStringList{"a\rb", "\nc\r", "\n"} << -1 << -1 << false;
    QTest::newRow("every Latin-1 character")
        << QStringList{QString::fromLatin1(everyByteValue())} << -1 << -1 << false;
}

void TextBoxTest::copyGivesExactlyTheTextReceived()
{
    QFETCH(QStringList, pieces);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, byKey);
    widgets::TextBox box;
    // Shown and exposed, so the Ctrl+C key click reaches a visible widget.
    box.resize(300, 120);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    for (const QString& piece : pieces) {
        box.moveCaretToEnd();
        box.SelText(piece);
    }
    // Text() must equal the plain concatenation of every piece, with no separator between pieces.
    const QString received = pieces.join(QString());
    QCOMPARE(box.Text(), received);
    if (from < 0) {
        box.selectAll();
        from = 0;
        // Select all is compared with the whole received text.
        to = received.size();
    } else {
        placeCaret(box, from, to);
    }
    // Cleared first so that a stale clipboard cannot pass the comparison.
    QGuiApplication::clipboard()->clear();
    if (byKey)
        QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
    else
        box.copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), received.mid(from, to - from));
}

QTEST_MAIN(TextBoxTest)
#include "tst_textbox.moc"
