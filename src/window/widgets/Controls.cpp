/*
 * Provides the fixed-layout building blocks of the forms: twip-to-pixel conversion, a narrow font
 * shrunk until captions fit, a Latin-1-only validator, and wrappers over Qt's combo box, group box
 * and tab bar. Page frames and the tab strip work together. The strip only reports a new selection
 * through Click. The handler raises the chosen sibling Frame. That frame's ZOrderChange then moves
 * the keyboard focus and covers the text boxes of the pages beneath it.
 */
#include "window/widgets/Controls.h"

#include "platform/Error.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStyleOptionTabWidgetFrame>
#include <QStylePainter>
#include <QTabBar>
#include <algorithm>

namespace widgets
{

int twips(int value)
{
    // Adding 7 before dividing rounds to the nearest pixel for non-negative values: 1440 twips
    // give 1447/15 = 96, 7 gives 0 and 8 gives 1.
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
    // Steps down by half a point, for example 9, 8.5, 8, 7.5, 7. If no size fits, the font keeps
    // the last size tried. A font sized in pixels reports -1 points, so the loop does not run and
    // the font comes back unchanged.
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
    // A single character above 0xFF rejects the whole edit.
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
    // Writing the entry's text over anything the operator typed makes ListIndex return this index
    // again, even when the index was already current.
    if (index >= 0 && lineEdit()) lineEdit()->setText(itemText(index));
}

int ComboBox::ItemData(int index) const
{
    // Rejected before QComboBox sees it, so a bad index is an error and not a silent no-op.
    if (index < 0 || index >= count())
        throw platform::Error(platform::kErrInvalidArrayIndex,
                              QStringLiteral("Invalid property array index"));
    return itemData(index).toInt();
}

void ComboBox::setItemData(int index, int data)
{
    if (index < 0 || index >= count())
        throw platform::Error(platform::kErrInvalidArrayIndex,
                              QStringLiteral("Invalid property array index"));
    QComboBox::setItemData(index, data);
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
        // children() lists siblings in stacking order. `this` is itself a Frame child of the
        // parent, so top is never null here.
        for (QObject* child : parentWidget()->children())
            if (auto* page = qobject_cast<Frame*>(child)) top = page;
        QWidget* focus = QApplication::focusWidget();
        // The focus is buried only when it sits inside a page frame other than the one now on top.
        const bool focusBuried = focus && focus != top && !top->isAncestorOf(focus) &&
                                 std::any_of(pages.begin(), pages.end(), [focus](Frame* page) {
                                     return page->isAncestorOf(focus);
                                 });
        for (Frame* page : pages) {
            page->setReachable(page == top);
            // The pages share one area, so the one on top covers the boxes of the others.
            for (TextBox* box : page->findChildren<TextBox*>())
                box->setCovered(page != top);
        }
        if (focusBuried) {
            // Where the keyboard goes on is where the operator looks: the page now shown.
            QWidget* first = nullptr;
            // Walks the window's focus chain once around and takes the first enabled,
            // tab-reachable control inside the top page.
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
            // Only controls recorded when the frame went under get their policy back; the rest
            // keep what they have.
            if (policy != m_focusPolicies.cend()) control->setFocusPolicy(*policy);
        }
        m_focusPolicies.clear();
        return;
    }
    for (QWidget* control : controls) {
        // Skipping controls that already take no focus keeps a second call while buried from
        // overwriting the saved policies with NoFocus.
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
        // The index is -1 when the last tab is removed, and no Click is sent then.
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
        // The shortcuts act anywhere in the strip's window, not only while the strip has focus.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this,
                [this, direction = keys.direction] { step(direction); });
    }
}

void TabStrip::step(int direction)
{
    const int count = m_tabs->count();
    // Adding count keeps the sum non-negative before the modulo. With 3 tabs, going back from tab
    // 0 gives (0 - 1 + 3) % 3 = 2.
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
    // Returns 0 when there are no tabs.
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
    // For tabs 24 pixels high on a 400×300 strip, the inner rectangle is (2, 26, 396, 272), which
    // is then shifted by the strip's own position.
    return inner.translated(pos());
}

void TabStrip::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    // The frame starts one pixel above the bottom of the tabs so that the selected tab joins the
    // border.
    frame.rect = QRect(0, m_tabs->sizeHint().height() - 1, width(),
                       height() - m_tabs->sizeHint().height() + 1);
    frame.tabBarSize = m_tabs->sizeHint();
    frame.shape = QTabBar::RoundedNorth;
    painter.drawPrimitive(QStyle::PE_FrameTabWidget, frame);
}

void TabStrip::resizeEvent(QResizeEvent*)
{
    // The tab bar keeps its natural width but is cut to the strip's width.
    m_tabs->setGeometry(0, 0, qMin(width(), m_tabs->sizeHint().width()),
                        m_tabs->sizeHint().height());
}

} // namespace widgets
