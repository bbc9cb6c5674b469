#pragma once

#include "window/widgets/TextBox.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QRect>
#include <QValidator>
#include <QWidget>

class QTabBar;

namespace widgets
{

// Positions and sizes in the description are twips; 15 twips are one pixel at 96 DPI.
int twips(int value);
QRect twipsRect(int left, int top, int width, int height);

// The font of the fixed twip layouts: a narrow sans family, first of those installed, at the
// application's point size. The common sans families are too wide for captions laid out in twips.
QFont layoutFont();

// The layout is fixed in twips: layoutFont() at its size or smaller, down to 7 pt, the largest at
// which every label and button caption inside `container` fits its box.
QFont fontFittingCaptions(const QWidget* container);

// Accepts only text that the radio can receive: characters of Latin-1. Anything else is refused
// as typed or pasted, never replaced.
class Latin1Validator : public QValidator
{
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& position) const override;
};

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

// Page frame: a captioned frame that the tab strip brings to the top. Sibling page frames are
// stacked, never hidden, so only the controls of the frame on top take the keyboard focus: when a
// frame is raised, the controls of the others leave the tab order, and the focus, if it was on
// one of them, moves to the raised page's first control. The text boxes of the frames below are
// covered (TextBox::setCovered).
class Frame : public QGroupBox
{
    Q_OBJECT
public:
    explicit Frame(const QString& caption, QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;

private:
    void setReachable(bool reachable);

    // Focus policies of the controls while the frame is on top.
    QHash<const QWidget*, Qt::FocusPolicy> m_focusPolicies;
};

// Tab strip: captioned tabs above a bordered client area. It only reports the selection; the
// pages are sibling frames placed on the client area and raised by the handler. Click follows
// every change of the selection, by mouse, wheel or keys: the arrows on the focused strip, and
// Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PageDown and Ctrl+PageUp anywhere in the strip's window.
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
    // Selects the next (+1) or previous (-1) tab, from the last to the first and back.
    void step(int direction);

    QTabBar* m_tabs;
};

} // namespace widgets
