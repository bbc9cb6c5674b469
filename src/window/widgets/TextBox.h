#pragma once

#include <QByteArray>
#include <QPlainTextEdit>
#include <QString>

#include <deque>

class QElapsedTimer;
class QTimer;

namespace widgets
{

// Multi-line text box. Text is kept exactly as inserted ("\r\n" line ends, any Latin-1 byte);
// new text goes in at the caret, replacing a selection, and the caret then stands behind it.
// The operator can place the caret and select, not type. Long runs without a line end (radio
// output) are shown in short display lines, so that appending stays cheap however large the box
// grows; Text() and a copy of a selection are unaffected by that.
//
// Text appended with appendAtEnd() reaches the display once per frame, in one batch. Text() is
// exact at once, and whatever depends on the display (an insertion at the caret, a caret query,
// the operator's mouse, keys, focus and context menu) brings it up to date first, so that the
// batching cannot be told apart from appending at once. Under a flood the batches are spaced
// further apart, so that drawing never takes more than a bounded share of the time.
class TextBox : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit TextBox(QWidget* parent = nullptr);
    const QString& Text() const;
    void setText(const QString& text);
    // Inserts at the caret, replacing the selection.
    void SelText(const QString& text);
    // The same as moveCaretToEnd() followed by SelText() of the bytes read as Latin-1, with the
    // display following within a frame.
    void appendAtEnd(const QByteArray& bytes);
    // Moves the caret behind the last character.
    void moveCaretToEnd();
    // Position of the caret in Text().
    int SelStart() const;
    // Keep at most this many characters (0 = no limit). Past it the oldest text drops off, down
    // to between three quarters of the limit and the limit, at the end of a piece that went in
    // as one (a line, a chunk of radio output); a piece that alone spans the cut is cut after a
    // line end in it or, if it has none, where needed. The caret and a selection stay on the
    // characters they stood on. A bounded box that nobody can see (its window not shown or
    // minimised, or the box covered) keeps only its text, and lays out what it keeps once it can
    // be seen again.
    void setMaximumLength(int characters);
    // Another widget covers the whole box (a page frame stacked above the box's own page).
    void setCovered(bool covered);
    // Shows now what appendAtEnd() left for the next frame.
    void updateDisplay();
    // The caret as the display has it, brought up to date first.
    QTextCursor textCursor();
    void setTextCursor(const QTextCursor& cursor);

    // Characters shown per display line when the text has no line end of its own.
    static constexpr int kDisplayLineLength = 256;
    // Milliseconds between display updates for appended text: under two screen refreshes, so
    // that radio traffic looks live, however many chunks arrive in between.
    static constexpr int kFrameInterval = 25;
    // A display update for appended text waits at least this many times as long as the last
    // update of any box took (laying out and drawing), so that under a flood drawing takes at
    // most about a fifth of the time and the relay keeps the rest.
    static constexpr int kUpdateSpacing = 4;

protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Copy and drag give the selected part of Text(), not the display lines.
    QMimeData* createMimeDataFromSelection() const override;

private:
    // A screen reader reads Text(), not the display lines.
    friend class AccessibleTextBox;

    qsizetype length() const { return m_text.size() + m_pending.size(); }
    QChar at(qsizetype position) const;
    qsizetype indexOfLineFeed(qsizetype from, qsizetype count) const;
    void takePending() const;
    bool caretAtEnd() const;
    bool keepsTextOnly() const;
    void keepTextOnly();
    void showText();
    void frameDue();
    void noteUpdateCost(const QElapsedTimer& started);
    int textPosition(int documentPosition) const;
    int documentPosition(int textPosition) const;
    void insertDisplayed(QTextCursor& cursor, QStringView text);
    void breakDisplayLine(QTextCursor& cursor, int endingLength);
    void noteChunkEnd();
    void moveChunkEnds(qsizetype from, qsizetype to, qsizetype inserted);
    void dropOldest();
    void removeDisplayed(qsizetype count);

    // The text is m_text followed by m_pending read as Latin-1: appended bytes are converted
    // when the text or the display needs them, and not at all if they drop off before.
    mutable QString m_text;
    mutable QByteArray m_pending;
    // Characters at the end of m_text that the display does not show yet.
    mutable qsizetype m_undisplayed = 0;
    // Characters at the start of the display that have dropped off the text while an append
    // waited; the next update takes them off the display.
    qsizetype m_droppedShown = 0;
    // An append waits for the display: the caret goes to the end before it is shown.
    bool m_appendWaiting = false;
    QTimer* m_frameTimer;
    int m_maximumLength = 0;
    // Where pieces ended, as positions counted from the first character ever held (m_dropped
    // characters have dropped off since); some close together are left out.
    std::deque<qint64> m_chunkEnds;
    qint64 m_dropped = 0;
    bool m_displayStale = false; // the display is not kept at all; the caret is at the end
    bool m_covered = false;
    // The window system took the window off the screen (minimised); still "visible" to Qt.
    bool m_unmapped = false;
    // The next drawing shows this box's last update and counts towards its cost.
    bool m_timingPaint = false;
};

} // namespace widgets
