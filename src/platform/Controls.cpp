#include "platform/Controls.h"

#include "platform/Error.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyleOptionTabWidgetFrame>
#include <QStylePainter>
#include <QTabBar>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>

namespace platform
{

int twips(int value)
{
    return (value + 7) / 15;
}

QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

QFont layoutFont()
{
    QFont font = QApplication::font();
    // Liberation Sans Narrow has the widths of the narrow sans that such layouts expect;
    // Nimbus Sans Narrow is its twin in the PostScript fonts. DejaVu Sans Condensed, always
    // installed with the program, is the fallback: at 8 pt its longest captions do not fit.
    font.setFamilies({QStringLiteral("Liberation Sans Narrow"),
                      QStringLiteral("Nimbus Sans Narrow"), QStringLiteral("DejaVu Sans Condensed"),
                      font.family()});
    return font;
}

QFont fontFittingCaptions(const QWidget* container)
{
    QFont font = layoutFont();
    const QList<QWidget*> captioned = container->findChildren<QWidget*>();
    for (qreal size = font.pointSizeF(); size >= 7.0; size -= 0.5) {
        font.setPointSizeF(size);
        const QFontMetrics metrics(font);
        const bool fits = std::all_of(captioned.begin(), captioned.end(), [&](QWidget* widget) {
            if (auto* label = qobject_cast<QLabel*>(widget))
                return metrics.horizontalAdvance(label->text()) <= label->width();
            if (auto* button = qobject_cast<QPushButton*>(widget))
                return metrics.horizontalAdvance(button->text()) <= button->width() - 8;
            return true;
        });
        if (fits) break;
    }
    return font;
}

QValidator::State Latin1Validator::validate(QString& input, int&) const
{
    for (const QChar c : std::as_const(input))
        if (c.unicode() > 0xFF) return Invalid;
    return Acceptable;
}

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(20);
}

void ComboBox::AddItem(const QString& text)
{
    addItem(text);
}

void ComboBox::Clear()
{
    clear();
}

int ComboBox::ListCount() const
{
    return count();
}

int ComboBox::ListIndex() const
{
    const int index = currentIndex();
    if (index < 0) return -1;
    // Text typed by the operator that is not the entry's own text means no entry is chosen.
    if (lineEdit() && lineEdit()->text() != itemText(index)) return -1;
    return index;
}

void ComboBox::setListIndex(int index)
{
    setCurrentIndex(index);
    if (index >= 0 && lineEdit()) lineEdit()->setText(itemText(index));
}

int ComboBox::ItemData(int index) const
{
    if (index < 0 || index >= count())
        throw Error(kErrInvalidArrayIndex, QStringLiteral("Invalid property array index"));
    return itemData(index).toInt();
}

void ComboBox::setItemData(int index, int data)
{
    if (index < 0 || index >= count())
        throw Error(kErrInvalidArrayIndex, QStringLiteral("Invalid property array index"));
    QComboBox::setItemData(index, data);
}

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

void TextBox::moveCaretToEnd()
{
    if (m_displayStale) return;
    QTextCursor cursor = textCursor();
    if (!cursor.hasSelection() && cursor.atEnd()) return;
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

Frame::Frame(const QString& caption, QWidget* parent) : QGroupBox(caption, parent)
{
    setAutoFillBackground(true);
}

bool Frame::event(QEvent* event)
{
    if (event->type() == QEvent::ZOrderChange && parentWidget()) {
        // The last page frame among the parent's children is the one on top.
        Frame* top = nullptr;
        const QList<Frame*> pages =
            parentWidget()->findChildren<Frame*>(Qt::FindDirectChildrenOnly);
        for (QObject* child : parentWidget()->children())
            if (auto* page = qobject_cast<Frame*>(child)) top = page;
        QWidget* focus = QApplication::focusWidget();
        const bool focusBuried = focus && focus != top && !top->isAncestorOf(focus) &&
                                 std::any_of(pages.begin(), pages.end(), [focus](Frame* page) {
                                     return page->isAncestorOf(focus);
                                 });
        for (Frame* page : pages)
            page->setReachable(page == top);
        if (focusBuried) {
            // Where the keyboard goes on is where the operator looks: the page now shown.
            QWidget* first = nullptr;
            for (QWidget* w = window()->nextInFocusChain(); w != window() && !first;
                 w = w->nextInFocusChain())
                if (top->isAncestorOf(w) && w->focusPolicy() & Qt::TabFocus && w->isEnabled())
                    first = w;
            if (first)
                first->setFocus(Qt::TabFocusReason);
            else
                focus->clearFocus();
        }
    }
    return QGroupBox::event(event);
}

void Frame::setReachable(bool reachable)
{
    const QList<QWidget*> controls = findChildren<QWidget*>();
    if (reachable) {
        for (QWidget* control : controls) {
            const auto policy = m_focusPolicies.constFind(control);
            if (policy != m_focusPolicies.cend()) control->setFocusPolicy(*policy);
        }
        m_focusPolicies.clear();
        return;
    }
    for (QWidget* control : controls) {
        if (control->focusPolicy() == Qt::NoFocus) continue;
        m_focusPolicies.insert(control, control->focusPolicy());
        control->setFocusPolicy(Qt::NoFocus);
    }
}

TabStrip::TabStrip(QWidget* parent) : QWidget(parent), m_tabs(new QTabBar(this))
{
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    // However the selection changes, the click event follows it.
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0) emit Click();
    });
    const struct {
        QKeySequence keys;
        int direction;
    } steps[] = {{QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
                 {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1},
                 {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
                 {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1}};
    for (const auto& keys : steps) {
        auto* shortcut = new QShortcut(keys.keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this,
                [this, direction = keys.direction] { step(direction); });
    }
}

void TabStrip::step(int direction)
{
    const int count = m_tabs->count();
    if (count > 0) m_tabs->setCurrentIndex((m_tabs->currentIndex() + direction + count) % count);
}

void TabStrip::addTab(const QString& caption)
{
    m_tabs->addTab(caption);
    m_tabs->adjustSize();
}

int TabStrip::TabCount() const
{
    return m_tabs->count();
}

int TabStrip::SelectedItem() const
{
    return m_tabs->currentIndex() + 1;
}

void TabStrip::setSelectedItem(int index)
{
    m_tabs->setCurrentIndex(index - 1);
}

QRect TabStrip::clientRect() const
{
    const int border = 2;
    const int top = m_tabs->sizeHint().height();
    QRect inner(border, top + border, width() - 2 * border, height() - top - 2 * border);
    return inner.translated(pos());
}

void TabStrip::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    frame.rect = QRect(0, m_tabs->sizeHint().height() - 1, width(),
                       height() - m_tabs->sizeHint().height() + 1);
    frame.tabBarSize = m_tabs->sizeHint();
    frame.shape = QTabBar::RoundedNorth;
    painter.drawPrimitive(QStyle::PE_FrameTabWidget, frame);
}

void TabStrip::resizeEvent(QResizeEvent*)
{
    m_tabs->setGeometry(0, 0, qMin(width(), m_tabs->sizeHint().width()),
                        m_tabs->sizeHint().height());
}

} // namespace platform
