#pragma once

#include <QString>
#include <concepts>
#include <functional>

namespace platform
{

// Message box styles the program uses: the buttons (OK only, or Yes and No for a question) added
// to the icon (none, critical stop, exclamation, information).
enum MsgBoxStyle {
    vbOKOnly = 0,
    vbYesNo = 4,
    vbCritical = 16,
    vbExclamation = 48,
    vbInformation = 64,
};
// What the operator answered.
enum MsgBoxResult { vbOK = 1, vbYes = 6, vbNo = 7 };

inline constexpr int kMsgBoxButtonsMask = 0x0f;
inline constexpr int kMsgBoxIconMask = 0x70;

// Whether a box asks Yes or No, rather than telling.
constexpr bool isQuestion(int style)
{
    return (style & kMsgBoxButtonsMask) == vbYesNo;
}

// The answer given when nobody answered: a question not asked takes nothing.
constexpr int unansweredResult(int style)
{
    return isQuestion(style) ? vbNo : vbOK;
}

// Receives every message box the program shows; `title` is already resolved (an empty title
// becomes the application title). The handler returns, with the operator's answer, when the
// operator has closed the box.
using MessageBoxHandler = std::function<int(const QString& text, int style, const QString& title)>;

// Shows a message box through the installed handler and returns, when it has been closed, what
// the operator answered (vbOK, or vbYes or vbNo for a question).
//
// A modal box runs an event loop, and events handled inside it may show boxes of their own: a
// phone reconnecting or a chatty radio would stack one box inside another without end while
// nobody is at the screen. So a box whose title and text are already showing (or waiting) is
// not shown again, and at most kMaxOpenMessageBoxes are open at once: a further box waits, and
// is shown once one of the open boxes has been closed. Either way the call returns at once, as if
// the operator had closed the box, so the caller goes on with its remaining steps. A question
// comes only from the operator's own click, and the caller waits for its answer: it never waits,
// whatever is open; the same question asked again while it is open is answered No.
int MsgBox(const QString& text, int style = vbOKOnly, const QString& title = QString());

// Most boxes open inside one another.
inline constexpr int kMaxOpenMessageBoxes = 3;
// Most boxes waiting for one of the open ones to close; beyond that, more are dropped.
inline constexpr int kMaxWaitingMessageBoxes = 8;

// Boxes open now (shown and not yet closed), and boxes waiting to be shown.
int openMessageBoxes();
int waitingMessageBoxes();

// Replaces the handler (tests record, the service logs); returns the previous one. An empty
// handler restores the fallback.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

// What shows a box while no handler is installed: a modal box in the window's face; without one,
// a line on standard error.
void setFallbackMessageBoxHandler(MessageBoxHandler handler);

// A handler that only shows or logs the box, answering nothing (the service's log): it is taken
// as closing every box unanswered.
template <typename Handler>
requires std::invocable<Handler&, const QString&, int, const QString&> &&
    std::same_as < std::invoke_result_t<Handler&, const QString&, int, const QString&>,
void > MessageBoxHandler setMessageBoxHandler(Handler handler)
{
    return setMessageBoxHandler(
        MessageBoxHandler([handler = std::move(handler)](const QString& text, int style,
                                                         const QString& title) mutable {
            handler(text, style, title);
            return unansweredResult(style);
        }));
}

} // namespace platform
