#pragma once

#include <QByteArray>
#include <QList>
#include <QListWidget>

// A list box as the settings listings need it: unsorted lines of bytes shown as Latin-1, and TAB
// characters drawn as jumps to the next default tab stop (every eight average character widths
// of the list's font), so that TAB-separated columns line up.
class ListBox : public QListWidget
{
    Q_OBJECT
public:
    explicit ListBox(QWidget* parent = nullptr);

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
    // Where each TAB-separated field of `line` starts, in pixels from the text's left edge.
    QList<qreal> fieldPositions(const QString& line) const;
};
