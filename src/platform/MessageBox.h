#pragma once

#include <QString>
#include <functional>

namespace platform
{

// Message box styles the program uses: OK only, OK with the critical-stop icon, OK with the
// information icon.
enum MsgBoxStyle { vbOKOnly = 0, vbCritical = 16, vbInformation = 64 };

// Receives every message box the program shows; `title` is already resolved (an empty title
// becomes the application title). The handler returns when the operator has closed the box.
using MessageBoxHandler = std::function<void(const QString& text, int style, const QString& title)>;

// Shows a message box through the installed handler and returns when it has been closed.
//
// A modal box runs an event loop, and events handled inside it may show boxes of their own: a
// phone reconnecting or a chatty radio would stack one box inside another without end while
// nobody is at the screen. So a box whose title and text are already showing (or waiting) is
// not shown again, and at most kMaxOpenMessageBoxes are open at once: a further box waits, and
// is shown once one of the open boxes has been closed. Either way the call returns at once, as if
// the operator had closed the box, so the caller goes on with its remaining steps.
void MsgBox(const QString& text, int style = vbOKOnly, const QString& title = QString());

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

} // namespace platform
