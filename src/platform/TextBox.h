#pragma once

#include <QPlainTextEdit>
#include <QString>

#include <deque>

namespace platform
{

// Multi-line text box. Text is kept exactly as inserted ("\r\n" line ends, any Latin-1 byte);
// new text goes in at the caret, replacing a selection, and the caret then stands behind it.
// The operator can place the caret and select, not type. Long runs without a line end (radio
// output) are shown in short display lines, so that appending stays cheap however large the box
// grows; Text() and a copy of a selection are unaffected by that.
class TextBox : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit TextBox(QWidget* parent = nullptr);
    const QString& Text() const { return m_text; }
    void setText(const QString& text);
    // Inserts at the caret, replacing the selection.
    void SelText(const QString& text);
    // Moves the caret behind the last character.
    void moveCaretToEnd();
    // Position of the caret in Text().
    int SelStart() const;
    // Keep at most this many characters (0 = no limit). Past it the oldest text drops off, down
    // to between three quarters of the limit and the limit, at the end of a piece that went in
    // as one (a line, a chunk of radio output); a piece that alone spans the cut is cut after a
    // line end in it or, if it has none, where needed. The caret and a selection stay on the
    // characters they stood on. A bounded box keeps only its text while its window is not
    // shown, and lays it out when it is.
    void setMaximumLength(int characters);

    // Characters shown per display line when the text has no line end of its own.
    static constexpr int kDisplayLineLength = 256;

protected:
    void showEvent(QShowEvent* event) override;
    // Copy and drag give the selected part of Text(), not the display lines.
    QMimeData* createMimeDataFromSelection() const override;

private:
    bool keepsTextOnly() const;
    void showText();
    int textPosition(int documentPosition) const;
    void insertDisplayed(QTextCursor& cursor, const QString& text);
    void breakDisplayLine(QTextCursor& cursor, int endingLength);
    void noteChunkEnd();
    void moveChunkEnds(qsizetype from, qsizetype to, qsizetype inserted);
    void dropOldest();
    void removeDisplayed(qsizetype count);

    QString m_text;
    int m_maximumLength = 0;
    // Where pieces ended, as positions counted from the first character ever held (m_dropped
    // characters have dropped off since); some close together are left out.
    std::deque<qint64> m_chunkEnds;
    qint64 m_dropped = 0;
    bool m_displayStale = false; // the text has moved on without the display
};

} // namespace platform
