#include "window/widgets/TextBox.h"

#include <QAccessibleWidget>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <cstring>

namespace widgets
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

// Every box draws on the one thread that also relays the traffic, so the pacing of display
// updates is shared: two boxes under the same flood take no larger share than one.
struct DisplayPacing {
    DisplayPacing() { sinceUpdate.start(); }
    QElapsedTimer sinceUpdate; // since the end of the last update of any box
    qint64 updateCostNs = 0;   // what it took, the first drawing after it included
};

DisplayPacing& pacing()
{
    static DisplayPacing shared;
    return shared;
}

QAccessibleInterface* accessibleTextBox(const QString&, QObject* object);
} // namespace

// The box as a screen reader sees it: its value and text are Text(), exactly as received, and
// positions count characters of Text(), not of the display lines.
class AccessibleTextBox : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit AccessibleTextBox(TextBox* box) : QAccessibleWidget(box, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value) return box()->Text();
        return QAccessibleWidget::text(kind);
    }

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        const QTextCursor cursor = shownCursor();
        if (selectionIndex != 0 || !cursor.hasSelection()) return;
        *startOffset = box()->textPosition(cursor.selectionStart());
        *endOffset = box()->textPosition(cursor.selectionEnd());
    }
    int selectionCount() const override { return shownCursor().hasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int) override
    {
        QTextCursor cursor = shownCursor();
        cursor.clearSelection();
        box()->QPlainTextEdit::setTextCursor(cursor);
    }
    void setSelection(int, int startOffset, int endOffset) override
    {
        QTextCursor cursor = shownCursor();
        cursor.setPosition(box()->documentPosition(startOffset));
        cursor.setPosition(box()->documentPosition(endOffset), QTextCursor::KeepAnchor);
        box()->QPlainTextEdit::setTextCursor(cursor);
    }
    int cursorPosition() const override
    {
        const QTextCursor cursor = shownCursor();
        if (cursor.atEnd()) return characterCount();
        return box()->textPosition(cursor.position());
    }
    void setCursorPosition(int position) override { setSelection(0, position, position); }
    QString text(int startOffset, int endOffset) const override
    {
        return box()->Text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(box()->Text().size()); }
    QRect characterRect(int offset) const override
    {
        QTextCursor cursor = shownCursor();
        cursor.setPosition(box()->documentPosition(offset));
        const QRect rect = box()->cursorRect(cursor);
        return QRect(box()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        const QPoint local = box()->viewport()->mapFromGlobal(point);
        if (!box()->viewport()->rect().contains(local)) return -1;
        return box()->textPosition(box()->cursorForPosition(local).position());
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        setSelection(0, startIndex, endIndex);
        box()->ensureCursorVisible();
    }
    // In the form Qt's own text boxes give them. The box shows all its text in one format, so
    // the run is the whole text.
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = -1;
        if (offset < 0 || offset >= characterCount()) return {};
        *startOffset = 0;
        *endOffset = characterCount();
        // The font as drawn: the family found and the size in points, whether the box's font
        // was given in points or in pixels.
        const QFontInfo font(box()->document()->defaultFont());
        QString family = font.family();
        for (const QChar special : {u'\\', u':', u',', u'=', u';', u'"'})
            family.replace(special, QLatin1Char('\\') + special);
        const char* style = "normal";
        if (font.style() == QFont::StyleItalic)
            style = "italic";
        else if (font.style() == QFont::StyleOblique)
            style = "oblique";
        const Qt::Alignment alignment =
            box()->document()->defaultTextOption().alignment() & Qt::AlignHorizontal_Mask;
        const char* align = "left";
        if (alignment & Qt::AlignRight)
            align = "right";
        else if (alignment & Qt::AlignHCenter)
            align = "center";
        else if (alignment & Qt::AlignJustify)
            align = "justify";
        return QStringLiteral("font-family:\"%1\";font-size:%2pt;font-weight:%3;font-style:%4;"
                              "text-position:baseline;text-align:%5;")
            .arg(family, QString::number(font.pointSizeF()),
                 QLatin1String(font.weight() > QFont::Normal ? "bold" : "normal"),
                 QLatin1String(style), QLatin1String(align));
    }

private:
    TextBox* box() const { return static_cast<TextBox*>(widget()); }
    // The display brought up to date, so that its positions match Text().
    QTextCursor shownCursor() const
    {
        box()->showText();
        box()->updateDisplay();
        return box()->QPlainTextEdit::textCursor();
    }
};

namespace
{
QAccessibleInterface* accessibleTextBox(const QString&, QObject* object)
{
    if (auto* box = qobject_cast<TextBox*>(object)) return new AccessibleTextBox(box);
    return nullptr;
}
} // namespace

TextBox::TextBox(QWidget* parent) : QPlainTextEdit(parent), m_frameTimer(new QTimer(this))
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Radio text is Latin-1 and needs no shaping; shaping every append cost more than half of
    // its time.
    QFont unshaped = font();
    unshaped.setStyleStrategy(QFont::PreferNoShaping);
    setFont(unshaped);
    m_frameTimer->setSingleShot(true);
    m_frameTimer->setInterval(kFrameInterval);
    connect(m_frameTimer, &QTimer::timeout, this, &TextBox::frameDue);
    static const bool accessible = [] {
        QAccessible::installFactory(accessibleTextBox);
        return true;
    }();
    Q_UNUSED(accessible);
}

const QString& TextBox::Text() const
{
    takePending();
    return m_text;
}

void TextBox::takePending() const
{
    if (m_pending.isEmpty()) return;
    // Radio bytes one to one; bit 7 of a display byte must survive.
    m_text.append(QLatin1String(m_pending));
    if (!m_displayStale) m_undisplayed += m_pending.size();
    m_pending.truncate(0);
}

QChar TextBox::at(qsizetype position) const
{
    if (position < m_text.size()) return m_text.at(position);
    return QLatin1Char(m_pending.at(position - m_text.size()));
}

qsizetype TextBox::indexOfLineFeed(qsizetype from, qsizetype count) const
{
    const qsizetype end = qMin(from + count, length());
    if (from < m_text.size()) {
        const qsizetype found =
            QStringView(m_text).sliced(from, qMin(end, m_text.size()) - from).indexOf(u'\n');
        if (found >= 0) return from + found;
        from = m_text.size();
    }
    if (from >= end) return -1;
    const char* bytes = m_pending.constData();
    const void* found = std::memchr(bytes + (from - m_text.size()), '\n', end - from);
    return found ? m_text.size() + (static_cast<const char*>(found) - bytes) : -1;
}

void TextBox::setText(const QString& text)
{
    m_frameTimer->stop();
    m_pending.clear();
    m_appendWaiting = false;
    m_undisplayed = 0;
    m_droppedShown = 0;
    QPlainTextEdit::clear();
    m_text.clear();
    m_displayStale = false;
    m_chunkEnds.clear();
    m_dropped = 0;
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

int TextBox::documentPosition(int position) const
{
    int start = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const int shown = block.length() - 1;
        const int span = shown + endingLength(block);
        if (position < start + span || !block.next().isValid())
            return block.position() + qBound(0, position - start, shown);
        start += span;
    }
    return 0;
}

int TextBox::SelStart() const
{
    // A waiting append puts the caret at the end.
    if (m_displayStale || m_appendWaiting) return int(length());
    const QTextCursor cursor = QPlainTextEdit::textCursor();
    if (cursor.position() == document()->characterCount() - 1) return int(length());
    return textPosition(cursor.selectionStart());
}

void TextBox::breakDisplayLine(QTextCursor& cursor, int ending)
{
    const int followingEnding = cursor.block().userState();
    cursor.insertBlock();
    cursor.block().setUserState(followingEnding);
    cursor.block().previous().setUserState(ending);
}

void TextBox::insertDisplayed(QTextCursor& cursor, QStringView text)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const QChar c = end ? QChar() : text.at(i);
        if (!end && c != QLatin1Char('\r') && c != QLatin1Char('\n')) continue;
        // Show a long run in display lines of their own, but only at the end of a line, where
        // splitting costs nothing.
        QStringView run = text.mid(start, i - start);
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

bool TextBox::caretAtEnd() const
{
    const QTextCursor cursor = QPlainTextEdit::textCursor();
    return !cursor.hasSelection() && cursor.atEnd();
}

bool TextBox::keepsTextOnly() const
{
    // A bounded box that nobody can see (the service without a window, a page under another,
    // a minimised window): nobody can place its caret either, so laying its text out would be
    // work for nothing.
    return m_maximumLength > 0 && (m_covered || m_unmapped || !isVisible());
}

void TextBox::keepTextOnly()
{
    if (m_displayStale) return;
    m_frameTimer->stop();
    m_appendWaiting = false;
    m_undisplayed = 0;
    m_droppedShown = 0;
    m_displayStale = true;
    // The text is all in m_text and m_pending; the display is laid out anew when shown.
    QPlainTextEdit::clear();
}

void TextBox::appendAtEnd(const QByteArray& bytes)
{
    if (keepsTextOnly()) {
        // The caret goes to the end, where a box that keeps only its text has it anyway.
        keepTextOnly();
    } else {
        m_appendWaiting = true;
        if (!m_frameTimer->isActive()) m_frameTimer->start(kFrameInterval);
    }
    m_pending.append(bytes);
    noteChunkEnd();
    if (m_maximumLength > 0 && length() > m_maximumLength) dropOldest();
}

void TextBox::frameDue()
{
    if (!m_appendWaiting) return;
    if (keepsTextOnly()) {
        // Covered or minimised since the append.
        keepTextOnly();
        return;
    }
    // Each update lays out what came since the last; under a flood that grows with the spacing,
    // until the bound replaces the display wholesale. Spacing updates by what the last one took
    // bounds the share of the time they take.
    const DisplayPacing& shared = pacing();
    const qint64 waitMs =
        (kUpdateSpacing * shared.updateCostNs - shared.sinceUpdate.nsecsElapsed() + 999999) /
        1000000;
    if (waitMs > 0) {
        m_frameTimer->start(int(waitMs));
        return;
    }
    updateDisplay();
}

void TextBox::noteUpdateCost(const QElapsedTimer& started)
{
    DisplayPacing& shared = pacing();
    shared.updateCostNs = started.nsecsElapsed();
    shared.sinceUpdate.start();
    m_timingPaint = true;
}

void TextBox::updateDisplay()
{
    if (!m_appendWaiting) return;
    m_frameTimer->stop();
    m_appendWaiting = false;
    if (m_displayStale) {
        // Shown again after keeping only its text: the whole text is laid out, caret at the end.
        showText();
        return;
    }
    QElapsedTimer started;
    started.start();
    if (m_droppedShown > 0) {
        removeDisplayed(m_droppedShown);
        m_droppedShown = 0;
    }
    takePending();
    QTextCursor cursor = QPlainTextEdit::textCursor();
    if (cursor.hasSelection() || !cursor.atEnd()) {
        cursor.movePosition(QTextCursor::End);
        QPlainTextEdit::setTextCursor(cursor);
    }
    if (m_undisplayed > 0) {
        // One edit: the display lines are laid out once, at its end, not after each piece.
        cursor.beginEditBlock();
        insertDisplayed(cursor, QStringView(m_text).right(m_undisplayed));
        cursor.endEditBlock();
        m_undisplayed = 0;
    }
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    noteUpdateCost(started);
}

void TextBox::SelText(const QString& text)
{
    updateDisplay();
    if (keepsTextOnly() && (m_displayStale || caretAtEnd())) {
        keepTextOnly();
        takePending();
        m_text.append(text);
        noteChunkEnd();
        if (m_text.size() > m_maximumLength) dropOldest();
        return;
    }
    showText();
    QTextCursor cursor = QPlainTextEdit::textCursor();
    const bool atEnd = !cursor.hasSelection() && cursor.atEnd();
    if (atEnd) {
        m_text.append(text);
        noteChunkEnd();
    } else {
        const int from = textPosition(cursor.selectionStart());
        const int to = textPosition(cursor.selectionEnd());
        m_text.replace(from, to - from, text);
        moveChunkEnds(from, to, text.size());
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
    if (!atEnd) QPlainTextEdit::setTextCursor(cursor);
    if (m_maximumLength > 0 && m_text.size() > m_maximumLength) dropOldest();
    if (atEnd) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TextBox::setMaximumLength(int characters)
{
    m_maximumLength = characters;
}

void TextBox::setCovered(bool covered)
{
    if (covered == m_covered) return;
    m_covered = covered;
    // The display is dropped by the next append, not here: until then the operator's caret and
    // selection stay as they were.
    if (!covered && !keepsTextOnly()) {
        showText();
        updateDisplay();
    }
}

void TextBox::noteChunkEnd()
{
    if (m_maximumLength <= 0) return;
    const qint64 end = m_dropped + length();
    // A cut needs an end near its point, not every one: ends closer together than this are kept
    // as one, the newest, so that the list stays short however small the pieces.
    const qint64 gap = qMax(1, m_maximumLength / 64);
    const auto count = m_chunkEnds.size();
    if (count >= 2 && m_chunkEnds[count - 1] - m_chunkEnds[count - 2] < gap)
        m_chunkEnds.back() = end;
    else if (count == 0 || m_chunkEnds.back() != end)
        m_chunkEnds.push_back(end);
}

void TextBox::moveChunkEnds(qsizetype from, qsizetype to, qsizetype inserted)
{
    for (qint64& end : m_chunkEnds) {
        const qint64 at = end - m_dropped;
        if (at > to)
            end += inserted - (to - from);
        else if (at > from)
            end = m_dropped + from + inserted;
    }
}

void TextBox::dropOldest()
{
    // Keep between three quarters of the limit and the limit, so that a cut, which costs about
    // as much as the text it drops, comes about once per quarter of the limit appended.
    const qsizetype size = length();
    const qsizetype least = size - m_maximumLength;
    const qsizetype most = size - (m_maximumLength - m_maximumLength / 4);
    // Dropping further than this to reach the end of a piece would leave the box half empty.
    const qsizetype slack = m_maximumLength / 4;
    qsizetype cut = -1;
    for (const qint64 end : m_chunkEnds) {
        const qsizetype at = end - m_dropped;
        if (at < least) continue;
        if (at <= most) {
            cut = at; // a later one may still be in range
            continue;
        }
        if (cut < 0 && at <= most + slack) cut = at;
        break;
    }
    if (cut < 0) {
        // One piece spans the cut: end at a line in it, or else where needed.
        const qsizetype lineEnd = indexOfLineFeed(most, slack);
        cut = lineEnd >= 0 ? lineEnd + 1 : most;
    }
    // Never between the two characters of a line end: the display holds them as one.
    if (cut > 0 && cut < size && at(cut - 1) == u'\r' && at(cut) == u'\n') ++cut;

    if (!m_displayStale) {
        const qsizetype displayed = m_text.size() - m_undisplayed;
        if (!m_appendWaiting) {
            removeDisplayed(qMin(cut, displayed));
        } else if (cut < displayed) {
            // The caret goes to the end at the next update, which takes these off the display
            // too, in one piece with any that drop off before then.
            m_droppedShown += cut;
        } else {
            // All that is shown drops off: the next update lays out what is kept afresh, and
            // text that drops off before then never is.
            QPlainTextEdit::clear();
            m_undisplayed = 0;
            m_droppedShown = 0;
            m_displayStale = true;
        }
    }
    const qsizetype fromText = qMin(cut, m_text.size());
    m_text.remove(0, fromText);
    m_pending.remove(0, cut - fromText);
    m_undisplayed = qMin(m_undisplayed, m_text.size());
    m_dropped += cut;
    while (!m_chunkEnds.empty() && m_chunkEnds.front() <= m_dropped)
        m_chunkEnds.pop_front();
}

void TextBox::removeDisplayed(qsizetype count)
{
    // Find where the first `count` characters of the text end on display.
    QTextBlock block = document()->begin();
    qsizetype position = 0;
    for (;;) {
        const qsizetype length = block.length() - 1;
        const int ending = endingLength(block);
        const QTextBlock next = block.next();
        if (!next.isValid() || count < position + length ||
            (count == position + length && ending > 0))
            break;
        position += length + ending;
        block = next;
    }
    const int documentPosition =
        block.position() + int(qMin(count - position, qsizetype(block.length() - 1)));
    if (documentPosition == 0) return;
    // The operator's caret and selection move with the characters they stand on.
    const int ending = block.userState();
    QTextCursor cursor(document());
    cursor.setPosition(documentPosition, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    document()->firstBlock().setUserState(ending);
}

void TextBox::showText()
{
    if (!m_displayStale) return;
    QElapsedTimer started;
    started.start();
    takePending();
    m_displayStale = false;
    m_appendWaiting = false;
    m_undisplayed = 0;
    m_droppedShown = 0;
    QPlainTextEdit::clear();
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    insertDisplayed(cursor, m_text);
    cursor.endEditBlock();
    QPlainTextEdit::setTextCursor(cursor);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    noteUpdateCost(started);
}

void TextBox::showEvent(QShowEvent* event)
{
    m_unmapped = false;
    if (!keepsTextOnly()) {
        showText();
        updateDisplay();
    }
    QPlainTextEdit::showEvent(event);
}

void TextBox::hideEvent(QHideEvent* event)
{
    // A spontaneous hide: the window was minimised; Qt still counts the box as visible.
    if (event->spontaneous()) m_unmapped = true;
    QPlainTextEdit::hideEvent(event);
}

void TextBox::paintEvent(QPaintEvent* event)
{
    if (!m_timingPaint) {
        QPlainTextEdit::paintEvent(event);
        return;
    }
    // Drawing what an update laid out is part of its cost.
    QElapsedTimer started;
    started.start();
    QPlainTextEdit::paintEvent(event);
    pacing().updateCostNs += started.nsecsElapsed();
    m_timingPaint = false;
}

bool TextBox::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::FocusIn:
    case QEvent::ContextMenu:
        updateDisplay();
        break;
    default:
        break;
    }
    return QPlainTextEdit::event(event);
}

bool TextBox::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::ContextMenu:
        updateDisplay();
        break;
    case QEvent::MouseMove:
        // Only a drag selects; a pointer passing over the box changes nothing.
        if (static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton) updateDisplay();
        break;
    default:
        break;
    }
    return QPlainTextEdit::viewportEvent(event);
}

QMimeData* TextBox::createMimeDataFromSelection() const
{
    auto* data = new QMimeData;
    // A box that keeps only its text has no selection to speak of.
    if (m_displayStale) return data;
    // The display shows the start of the text, all of it but what waits for the next frame,
    // behind what has dropped off since the last.
    const QTextCursor cursor = QPlainTextEdit::textCursor();
    const qsizetype from = qMax(0, textPosition(cursor.selectionStart()) - m_droppedShown);
    const qsizetype to = qMax(0, textPosition(cursor.selectionEnd()) - m_droppedShown);
    data->setText(m_text.mid(from, to - from));
    return data;
}

void TextBox::moveCaretToEnd()
{
    if (m_displayStale) return;
    updateDisplay();
    QTextCursor cursor = QPlainTextEdit::textCursor();
    if (!cursor.hasSelection() && cursor.atEnd()) return;
    cursor.movePosition(QTextCursor::End);
    QPlainTextEdit::setTextCursor(cursor);
}

QTextCursor TextBox::textCursor()
{
    showText();
    updateDisplay();
    return QPlainTextEdit::textCursor();
}

void TextBox::setTextCursor(const QTextCursor& cursor)
{
    updateDisplay();
    QPlainTextEdit::setTextCursor(cursor);
}

} // namespace widgets
