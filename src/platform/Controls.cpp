/*
 * Widget wrappers that give Qt controls indexing and events in the manner the forms expect, plus
 * helpers that turn twip coordinates into pixels and pick a font that fits a fixed layout.
 * ComboBox treats typed text as no selection and checks tag indexes; TabStrip draws its own tab
 * frame and reports 1-based selections, leaving the raising of pages to its owner.
 */
#include "platform/Controls.h"

#include "platform/Error.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionTabWidgetFrame>
#include <QStylePainter>
#include <QTabBar>
#include <algorithm>

namespace platform
{

int twips(int value)
{
    // Rounds to the nearest pixel: 7 gives 0, 8 gives 1, 22 gives 1 and 23 gives 2.
    return (value + 7) / 15;
}

QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

QFont fontFittingCaptions(const QWidget* container)
{
    QFont font = QApplication::font();
    const QList<QWidget*> captioned = container->findChildren<QWidget*>();
    // Steps down by half a point from the application font and stops at the first size where
    // everything fits; when none fits, the font comes back at the last size tried, 7 pt or just
    // above. A starting size below 7, or a pixel-sized font, skips the loop and returns the font
    // unchanged.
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
    // Setting the text as well makes ListIndex report the new entry; an index of -1 only clears
    // the current index.
    if (index >= 0 && lineEdit()) lineEdit()->setText(itemText(index));
}

int ComboBox::ItemData(int index) const
{
    // Out-of-range indexes raise the error instead of returning an empty tag.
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

Frame::Frame(const QString& caption, QWidget* parent) : QGroupBox(caption, parent)
{
    setAutoFillBackground(true);
}

TabStrip::TabStrip(QWidget* parent) : QWidget(parent), m_tabs(new QTabBar(this))
{
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    connect(m_tabs, &QTabBar::tabBarClicked, this, [this](int index) {
        // The click event follows the selection the click made.
        if (index >= 0) {
            m_tabs->setCurrentIndex(index);
            emit Click();
        }
    });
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
    // With no tabs the current index is -1, so this gives 0.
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
    // For a 200 by 100 strip at (10, 10) with 20-pixel tabs, the result is (12, 32) with size 196
    // by 76.
    QRect inner(border, top + border, width() - 2 * border, height() - top - 2 * border);
    return inner.translated(pos());
}

void TabStrip::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    // The frame starts one pixel above the bottom of the tabs, so the tabs overlap its top border.
    frame.rect = QRect(0, m_tabs->sizeHint().height() - 1, width(),
                       height() - m_tabs->sizeHint().height() + 1);
    frame.tabBarSize = m_tabs->sizeHint();
    frame.shape = QTabBar::RoundedNorth;
    painter.drawPrimitive(QStyle::PE_FrameTabWidget, frame);
}

void TabStrip::resizeEvent(QResizeEvent*)
{
    // The tab bar keeps its preferred width, narrowed to the strip, and sits at the top left.
    m_tabs->setGeometry(0, 0, qMin(width(), m_tabs->sizeHint().width()),
                        m_tabs->sizeHint().height());
}

} // namespace platform
