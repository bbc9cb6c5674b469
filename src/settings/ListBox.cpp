/*
 * Draws each line's TAB-separated fields at computed tab stops instead of as one string. The
 * delegate first lets the style paint the row with its text removed, then draws every field itself
 * at the positions `layoutFields` returns. `sizeHint` measures with that same function, so the
 * measured width matches what `paint` draws. `ListBox` wraps `QListWidget` with byte-oriented
 * calls and exposes the same layout through `tabStopDistance` and `fieldPositions`.
 */
#include "settings/ListBox.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <cmath>

namespace
{

// A tab jumps to the first stop beyond the current position, as in a classic list box.
QList<qreal> layoutFields(const QString& line, const QFont& font, qreal tabDistance)
{
    const QFontMetricsF metrics(font);
    QList<qreal> positions;
    qreal x = 0;
    const QStringList fields = line.split(QLatin1Char('\t'));
    for (qsizetype i = 0; i < fields.size(); ++i) {
        // A tab always moves strictly past x, even when x already sits on a stop. With a stop
        // distance of 64, x=70 goes to 128, and x=64 also goes to 128.
        if (i > 0) x = (std::floor(x / tabDistance) + 1) * tabDistance;
        positions.append(x);
        x += metrics.horizontalAdvance(fields[i]);
    }
    // Holds one position per field. An empty line still splits into one field, so the list holds
    // just 0, and `positions.last()` in `sizeHint` has an entry to read.
    return positions;
}

qreal defaultTabDistance(const QFont& font)
{
    // With an average character width of 7 px, stops fall every 56 px.
    return 8.0 * QFontMetrics(font).averageCharWidth();
}

class TabStopDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString line = opt.text;
        // With the text cleared, the style paints only the background, selection and focus, so the
        // fields are not drawn twice.
        opt.text.clear();
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
        const QPalette::ColorGroup group =
            opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        const QPalette::ColorRole role =
            opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
        painter->save();
        painter->setClipRect(textRect);
        painter->setFont(opt.font);
        painter->setPen(opt.palette.color(group, role));
        const QFontMetricsF metrics(opt.font);
        // Centres the font's line height vertically in the text rectangle, then adds the ascent to
        // reach the baseline.
        const qreal baseline =
            textRect.top() + (textRect.height() - metrics.height()) / 2 + metrics.ascent();
        const QStringList fields = line.split(QLatin1Char('\t'));
        const QList<qreal> positions = layoutFields(line, opt.font, defaultTabDistance(opt.font));
        for (qsizetype i = 0; i < fields.size(); ++i)
            painter->drawText(QPointF(textRect.left() + positions[i], baseline), fields[i]);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString line = opt.text;
        const QList<qreal> positions = layoutFields(line, opt.font, defaultTabDistance(opt.font));
        const QFontMetricsF metrics(opt.font);
        const qreal width =
            positions.last() + metrics.horizontalAdvance(line.section(QLatin1Char('\t'), -1));
        return QSize(static_cast<int>(std::ceil(width)) + 4, QFontMetrics(opt.font).height());
    }
};

} // namespace

ListBox::ListBox(QWidget* parent) : QListWidget(parent)
{
    setItemDelegate(new TabStopDelegate(this));
    setSortingEnabled(false);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void ListBox::Clear()
{
    clear();
}

void ListBox::AddItem(const QByteArray& line)
{
    addItem(QString::fromLatin1(line));
}

int ListBox::ListCount() const
{
    return count();
}

QByteArray ListBox::List(int index) const
{
    const QListWidgetItem* line = item(index);
    // An index out of range yields empty bytes. Lines added through `fromLatin1` come back
    // unchanged through `toLatin1`.
    return line ? line->text().toLatin1() : QByteArray();
}

void ListBox::showLatestNow()
{
    // Lays the items out first so the newly added item has a geometry to scroll to. `repaint` then
    // draws immediately instead of queuing a paint event.
    doItemsLayout();
    if (count() > 0) scrollToItem(item(count() - 1));
    repaint();
}

qreal ListBox::tabStopDistance() const
{
    return defaultTabDistance(font());
}

QList<qreal> ListBox::fieldPositions(const QString& line) const
{
    return layoutFields(line, font(), tabStopDistance());
}
