#pragma once

#include "platform/TextBox.h"

#include <QComboBox>
#include <QGroupBox>
#include <QRect>
#include <QWidget>

class QTabBar;

namespace platform
{

// Positions and sizes in the description are twips; 15 twips are one pixel at 96 DPI.
int twips(int value);
QRect twipsRect(int left, int top, int width, int height);

// The layout is fixed in twips: the largest application font, down to 7 pt, at which every
// label and button caption inside `container` fits its box.
QFont fontFittingCaptions(const QWidget* container);

// Editable drop-down list whose entries carry an integer tag. ListIndex is -1 when no entry is
// selected, which includes the operator having typed text of their own into the box.
class ComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);
    void AddItem(const QString& text);
    void Clear();
    int ListCount() const;
    int ListIndex() const;
    void setListIndex(int index);
    // The tag of entry `index`; raises error 381 for an index that names no entry.
    int ItemData(int index) const;
    void setItemData(int index, int data);
};

// Page frame: a captioned frame that the tab strip brings to the top.
class Frame : public QGroupBox
{
    Q_OBJECT
public:
    explicit Frame(const QString& caption, QWidget* parent = nullptr);
};

// Tab strip: captioned tabs above a bordered client area. It only reports the selection; the
// pages are sibling frames placed on the client area and raised by the handler.
class TabStrip : public QWidget
{
    Q_OBJECT
public:
    explicit TabStrip(QWidget* parent = nullptr);
    void addTab(const QString& caption);
    int TabCount() const;
    // Index of the selected tab, 1 to TabCount().
    int SelectedItem() const;
    void setSelectedItem(int index);
    // The area inside the tabs and the border, in the parent's coordinates.
    QRect clientRect() const;
    QTabBar* tabBar() const { return m_tabs; }

signals:
    void Click();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTabBar* m_tabs;
};

} // namespace platform
