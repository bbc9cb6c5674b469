/*
 * Keeps every box shown through MsgBox in two process-wide lists: openBoxes holds those whose
 * handler has not returned yet, innermost last, and waitingBoxes holds those held back because the
 * open limit was reached. MsgBox drops a box whose title and text are already in either list,
 * holds back a non-question when too many are open, and otherwise hands the box to the installed
 * handler, then the fallback, then standard error. When its own box closes, it shows held-back
 * boxes oldest first while there is room.
 */
#include "platform/MessageBox.h"

#include "AppInfo.h"

#include <QList>
#include <cstdio>

namespace platform
{

namespace
{

struct Box {
    QString text;
    int style;
    QString title;
    bool sameAs(const QString& otherText, const QString& otherTitle) const
    {
        return text == otherText && title == otherTitle;
    }
};

MessageBoxHandler& currentHandler()
{
    static MessageBoxHandler handler;
    return handler;
}

MessageBoxHandler& fallbackHandler()
{
    static MessageBoxHandler handler;
    return handler;
}

QList<Box>& openBoxes()
{
    static QList<Box> boxes;
    return boxes;
}

QList<Box>& waitingBoxes()
{
    static QList<Box> boxes;
    return boxes;
}

bool listed(const QList<Box>& boxes, const QString& text, const QString& title)
{
    return std::any_of(boxes.begin(), boxes.end(),
                       [&](const Box& box) { return box.sameAs(text, title); });
}

// Removing the last entry is right because nested boxes close in reverse order: an inner show
// returns before the outer one, so the last entry is always this box, even when the handler
// throws.
int show(const Box& box)
{
    openBoxes().append(box);
    // Whatever the handler does, the box counts as closed when it returns.
    struct Closer {
        ~Closer() { openBoxes().removeLast(); }
    } closer;
    if (currentHandler()) return currentHandler()(box.text, box.style, box.title);
    if (fallbackHandler()) return fallbackHandler()(box.text, box.style, box.title);
    std::fprintf(stderr, "%s: %s\n", qPrintable(box.title), qPrintable(box.text));
    return unansweredResult(box.style);
}

} // namespace

int MsgBox(const QString& text, int style, const QString& title)
{
    // The title is resolved before the duplicate check, so an untitled box and one given the
    // application title count as the same box.
    const QString shownTitle = title.isEmpty() ? QString::fromLatin1(appinfo::kTitle) : title;
    if (listed(openBoxes(), text, shownTitle) || listed(waitingBoxes(), text, shownTitle))
        return unansweredResult(style);
    // Questions skip the limit, so the open count can exceed kMaxOpenMessageBoxes while a question
    // is showing.
    if (!isQuestion(style) && openBoxes().size() >= kMaxOpenMessageBoxes) {
        // With eight already waiting, a ninth box is dropped without trace but still answered as
        // closed.
        if (waitingBoxes().size() < kMaxWaitingMessageBoxes)
            waitingBoxes().append({text, style, shownTitle});
        return unansweredResult(style);
    }
    const int result = show({text, style, shownTitle});
    // A box has closed: there is room for one that waited.
    while (!waitingBoxes().isEmpty() && openBoxes().size() < kMaxOpenMessageBoxes)
        show(waitingBoxes().takeFirst());
    return result;
}

int openMessageBoxes()
{
    return static_cast<int>(openBoxes().size());
}

int waitingMessageBoxes()
{
    return static_cast<int>(waitingBoxes().size());
}

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler)
{
    MessageBoxHandler previous = std::move(currentHandler());
    currentHandler() = std::move(handler);
    return previous;
}

void setFallbackMessageBoxHandler(MessageBoxHandler handler)
{
    fallbackHandler() = std::move(handler);
}

} // namespace platform
