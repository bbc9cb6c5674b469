#pragma once

#include <QByteArray>
#include <QList>
#include <QListWidget>
#include <array>

// A list box as the settings listings need it: unsorted lines of bytes shown as Latin-1, their
// TAB-separated fields lined up in columns. A line's first field stands in the first column, its
// last field in the list's last column, and the fields between in the columns between: one TAB or
// two between fields make no difference, since no font puts the stops where the TAB counts expect
// them. A column starts where its furthest field would, clear of the widest field before it, and
// never before the default tab stop (every eight average character widths) that the field's TABs
// reach, as in a classic list box.
class ListBox : public QListWidget
{
    Q_OBJECT
public:
    explicit ListBox(QWidget* parent = nullptr);
    ~ListBox() override;

    void Clear();
    void AddItem(const QByteArray& line);
    int ListCount() const;
    // The line at `index` as it was added.
    QByteArray List(int index) const;

    // Shows the newest line now: lays the list out, scrolls the line into view and repaints,
    // without dispatching events, so that no other handler runs meanwhile.
    void showLatestNow();

    // Distance between default tab stops in the list's font.
    qreal tabStopDistance() const;
    // Where each TAB-separated field of `line` starts, in pixels from the text's left edge, with
    // `line` in the list (as it stands there, or as it would if it were added).
    QList<qreal> fieldPositions(const QString& line) const;
    // The same for a line of the list, from the list's columns as they stand.
    QList<qreal> drawnPositions(const QString& line) const;

protected:
    void changeEvent(QEvent* event) override;

private:
    const QList<qreal>& columnStarts() const;

    mutable QList<qreal> m_columnStarts;
    mutable bool m_columnsStale = true;
    std::array<QMetaObject::Connection, 4> m_modelConnections;
};
