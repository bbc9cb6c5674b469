#include "platform/TextBox.h"

#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace platform
{

// Each display line (block) records in its user state how many characters of Text() its end
// stands for: 0 for a break made only for display, 1 for "\r" or "\n", 2 for "\r\n". The last
// block has no end of its own.
namespace
{
int endingLength(const QTextBlock& block)
{
    return qMax(0, block.userState());
}
} // namespace

TextBox::TextBox(QWidget* parent) : QPlainTextEdit(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Radio text is Latin-1 and needs no shaping; shaping every append cost more than half of
    // its time.
    QFont unshaped = font();
    unshaped.setStyleStrategy(QFont::PreferNoShaping);
    setFont(unshaped);
}

void TextBox::setText(const QString& text)
{
    clear();
    m_text.clear();
    m_displayStale = false;
    SelText(text);
}

int TextBox::textPosition(int documentPosition) const
{
    const QTextBlock target = document()->findBlock(documentPosition);
    int position = 0;
    for (QTextBlock block = document()->begin(); block != target; block = block.next())
        position += block.length() - 1 + endingLength(block);
    return position + documentPosition - target.position();
}

int TextBox::SelStart() const
{
    if (m_displayStale) return m_text.size();
    const QTextCursor cursor = textCursor();
    if (cursor.position() == document()->characterCount() - 1) return m_text.size();
    return textPosition(cursor.selectionStart());
}

void TextBox::breakDisplayLine(QTextCursor& cursor, int ending)
{
    const int followingEnding = cursor.block().userState();
    cursor.insertBlock();
    cursor.block().setUserState(followingEnding);
    cursor.block().previous().setUserState(ending);
}

void TextBox::insertDisplayed(QTextCursor& cursor, const QString& text)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const QChar c = end ? QChar() : text.at(i);
        if (!end && c != QLatin1Char('\r') && c != QLatin1Char('\n')) continue;
        // Show a long run in display lines of their own, but only at the end of a line, where
        // splitting costs nothing.
        QStringView run = QStringView(text).mid(start, i - start);
        while (!run.isEmpty()) {
            const int room = kDisplayLineLength - (cursor.position() - cursor.block().position());
            const bool atLineEnd = cursor.atBlockEnd();
            if (!atLineEnd || run.size() <= room) {
                cursor.insertText(run.toString());
                break;
            }
            if (room > 0) cursor.insertText(run.left(room).toString());
            run = run.mid(qMax(room, 0));
            breakDisplayLine(cursor, 0);
        }
        if (end) break;
        int ending = 1;
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) {
            ending = 2;
            ++i;
        }
        breakDisplayLine(cursor, ending);
        start = i + 1;
    }
}

bool TextBox::keepsTextOnly() const
{
    // A bounded box in a window that is not shown (the service without a window): nobody can
    // see it or place its caret, so laying its text out would be work for nothing.
    return m_maximumLength > 0 && !isVisible();
}

void TextBox::SelText(const QString& text)
{
    if (keepsTextOnly() &&
        (m_displayStale || (textCursor().atEnd() && !textCursor().hasSelection()))) {
        m_displayStale = true;
        m_text.append(text);
        if (m_text.size() > m_maximumLength)
            m_text.remove(0, m_text.size() - m_maximumLength * 3 / 4);
        return;
    }
    showText();
    QTextCursor cursor = textCursor();
    const bool atEnd = !cursor.hasSelection() && cursor.atEnd();
    if (atEnd) {
        m_text.append(text);
    } else {
        const int from = textPosition(cursor.selectionStart());
        const int to = textPosition(cursor.selectionEnd());
        m_text.replace(from, to - from, text);
        if (cursor.hasSelection()) {
            // The merged line ends where the selection's last line ended.
            const int ending = document()->findBlock(cursor.selectionEnd()).userState();
            cursor.removeSelectedText();
            cursor.block().setUserState(ending);
        }
    }
    // One edit: the display lines are laid out once, at its end, not after each piece.
    cursor.beginEditBlock();
    insertDisplayed(cursor, text);
    cursor.endEditBlock();
    // The box's own caret stood at the end and moved on with the inserted text; setting it again
    // would lay the last line out once more for nothing.
    if (atEnd)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    else
        setTextCursor(cursor);
    if (m_maximumLength > 0 && m_text.size() > m_maximumLength) dropOldest();
}

void TextBox::setMaximumLength(int characters)
{
    m_maximumLength = characters;
}

void TextBox::dropOldest()
{
    // Drop whole display lines down to three quarters of the limit, so that this runs rarely.
    const int excess = m_text.size() - m_maximumLength * 3 / 4;
    int removed = 0;
    QTextBlock block = document()->begin();
    while (removed < excess && block.next().isValid()) {
        removed += block.length() - 1 + endingLength(block);
        block = block.next();
    }
    QTextCursor cursor(document());
    cursor.setPosition(block.position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    m_text.remove(0, removed);
}

void TextBox::showText()
{
    if (!m_displayStale) return;
    m_displayStale = false;
    QPlainTextEdit::clear();
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    insertDisplayed(cursor, m_text);
    cursor.endEditBlock();
    setTextCursor(cursor);
}

void TextBox::showEvent(QShowEvent* event)
{
    showText();
    QPlainTextEdit::showEvent(event);
}

QMimeData* TextBox::createMimeDataFromSelection() const
{
    auto* data = new QMimeData;
    // A box that keeps only its text has no selection to speak of.
    if (m_displayStale) return data;
    const QTextCursor cursor = textCursor();
    const int from = textPosition(cursor.selectionStart());
    const int to = textPosition(cursor.selectionEnd());
    data->setText(m_text.mid(from, to - from));
    return data;
}

void TextBox::moveCaretToEnd()
{
    if (m_displayStale) return;
    QTextCursor cursor = textCursor();
    if (!cursor.hasSelection() && cursor.atEnd()) return;
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

} // namespace platform
