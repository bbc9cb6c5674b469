#pragma once

#include <QPlainTextEdit>
#include <QString>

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
    // Keep at most about this many characters, dropping the oldest (0 = no limit). The desktop
    // keeps everything; a service nobody watches must not grow without end. Such a box keeps
    // only its text while its window is not shown, and lays it out when it is.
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
    void dropOldest();

    QString m_text;
    int m_maximumLength = 0;
    bool m_displayStale = false; // the text has moved on without the display
};

} // namespace platform
