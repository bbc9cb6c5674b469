#include "window/widgets/ListBox.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cmath>

namespace
{

qreal defaultTabDistance(const QFont& font)
{
    return 8.0 * QFontMetrics(font).averageCharWidth();
}

// A line cut at its TABs. Its fields are the first cell and every cell with text; the empty
// cells between two TABs are not fields.
class Line
{
public:
    Line(const QString& text, const QFontMetricsF& metrics) : cells(text.split(QLatin1Char('\t')))
    {
        for (qsizetype i = 0; i < cells.size(); ++i) {
            widths.append(metrics.horizontalAdvance(cells[i]));
            if (i == 0 || !cells[i].isEmpty()) fields.append(i);
        }
    }

    // The column of the field at `index` in `fields`, in a list of `columnCount` columns.
    int column(qsizetype index, int columnCount) const
    {
        if (index > 0 && index == fields.size() - 1) return columnCount - 1;
        return int(index);
    }

    QStringList cells;
    QList<qreal> widths;
    QList<qsizetype> fields; // indexes into cells
};

// The first tab stop beyond `x`.
qreal nextStop(qreal x, qreal tabDistance)
{
    return (std::floor(x / tabDistance) + 1) * tabDistance;
}

struct Layout {
    qreal tabDistance;
    qreal gap; // the least room between a field and the next column
};

// Where the field at fields[index] of `line` would start if the field before it stood at `from`:
// at the stop its TABs reach, and clear of that field.
qreal reach(const Line& line, qsizetype index, qreal from, const Layout& layout)
{
    const qsizetype previous = line.fields[index - 1];
    const qreal end = from + line.widths[previous];
    qreal x = end;
    for (qsizetype cell = previous + 1; cell <= line.fields[index]; ++cell)
        x = nextStop(x, layout.tabDistance) + (cell < line.fields[index] ? line.widths[cell] : 0);
    return std::max(x, end + layout.gap);
}

QList<qreal> columnStartsOf(const QList<Line>& lines, const Layout& layout)
{
    int columnCount = 1;
    for (const Line& line : lines)
        columnCount = std::max(columnCount, int(line.fields.size()));
    QList<qreal> starts(columnCount, 0.0);
    // Columns left to right: each field's place depends only on the column before it.
    for (int column = 1; column < columnCount; ++column) {
        starts[column] = starts[column - 1];
        for (const Line& line : lines)
            for (qsizetype index = 1; index < line.fields.size(); ++index)
                if (line.column(index, columnCount) == column) {
                    const qreal from = starts[line.column(index - 1, columnCount)];
                    starts[column] = std::max(starts[column], reach(line, index, from, layout));
                }
    }
    return starts;
}

// Where each cell of `line` starts: a field at its column, an empty cell at the stop after the
// cell before it.
QList<qreal> cellPositions(const Line& line, const QList<qreal>& starts, const Layout& layout)
{
    const int columnCount = int(starts.size());
    QList<qreal> positions;
    qsizetype field = 0;
    for (qsizetype cell = 0; cell < line.cells.size(); ++cell) {
        if (field < line.fields.size() && line.fields[field] == cell) {
            positions.append(starts[std::min(line.column(field, columnCount), columnCount - 1)]);
            ++field;
        } else {
            positions.append(
                nextStop(positions.last() + line.widths[cell - 1], layout.tabDistance));
        }
    }
    return positions;
}

Layout layoutFor(const QFont& font)
{
    return {defaultTabDistance(font), QFontMetricsF(font).horizontalAdvance(QLatin1Char(' '))};
}

class ColumnDelegate : public QStyledItemDelegate
{
public:
    explicit ColumnDelegate(ListBox* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString line = opt.text;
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
        const qreal baseline =
            textRect.top() + (textRect.height() - metrics.height()) / 2 + metrics.ascent();
        const QStringList fields = line.split(QLatin1Char('\t'));
        const QList<qreal> positions = m_list->drawnPositions(line);
        for (qsizetype i = 0; i < fields.size(); ++i)
            painter->drawText(QPointF(textRect.left() + positions[i], baseline), fields[i]);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QList<qreal> positions = m_list->drawnPositions(opt.text);
        const QFontMetricsF metrics(opt.font);
        const qreal width =
            positions.last() + metrics.horizontalAdvance(opt.text.section(QLatin1Char('\t'), -1));
        return QSize(static_cast<int>(std::ceil(width)) + 4, QFontMetrics(opt.font).height());
    }

private:
    const ListBox* m_list;
};

} // namespace

ListBox::ListBox(QWidget* parent) : QListWidget(parent)
{
    setItemDelegate(new ColumnDelegate(this));
    setSortingEnabled(false);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A line added, removed or changed may move the columns of all the others.
    const auto stale = [this] { m_columnsStale = true; };
    m_modelConnections = {
        connect(model(), &QAbstractItemModel::rowsInserted, this, stale),
        connect(model(), &QAbstractItemModel::rowsRemoved, this, stale),
        connect(model(), &QAbstractItemModel::dataChanged, this, stale),
        connect(model(), &QAbstractItemModel::modelReset, this, stale),
    };
}

ListBox::~ListBox()
{
    // The model is a child of the list: ~QWidget deletes it, and it resets itself as it goes,
    // after this destructor has run but before ~QObject would drop these connections.
    for (const QMetaObject::Connection& connection : m_modelConnections)
        disconnect(connection);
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
    return line ? line->text().toLatin1() : QByteArray();
}

void ListBox::showLatestNow()
{
    doItemsLayout();
    if (count() > 0) scrollToItem(item(count() - 1));
    // Every line, not only the newest: the new line may have moved the columns.
    viewport()->repaint();
}

qreal ListBox::tabStopDistance() const
{
    return defaultTabDistance(font());
}

QList<qreal> ListBox::fieldPositions(const QString& line) const
{
    const QFontMetricsF metrics(font());
    const Layout layout = layoutFor(font());
    QList<Line> lines;
    for (int i = 0; i < count(); ++i)
        lines.append(Line(item(i)->text(), metrics));
    const Line own(line, metrics);
    lines.append(own);
    return cellPositions(own, columnStartsOf(lines, layout), layout);
}

QList<qreal> ListBox::drawnPositions(const QString& line) const
{
    return cellPositions(Line(line, QFontMetricsF(font())), columnStarts(), layoutFor(font()));
}

const QList<qreal>& ListBox::columnStarts() const
{
    if (m_columnsStale) {
        const QFontMetricsF metrics(font());
        QList<Line> lines;
        for (int i = 0; i < count(); ++i)
            lines.append(Line(item(i)->text(), metrics));
        m_columnStarts = columnStartsOf(lines, layoutFor(font()));
        m_columnsStale = false;
    }
    return m_columnStarts;
}

void ListBox::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) m_columnsStale = true;
    QListWidget::changeEvent(event);
}
