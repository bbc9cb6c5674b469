#pragma once

#include <QString>
#include <functional>

namespace platform {

// Message box styles the program uses: OK only, OK with the critical-stop icon, OK with the
// information icon.
enum MsgBoxStyle { vbOKOnly = 0, vbCritical = 16, vbInformation = 64 };

// Receives every message box the program shows; `title` is already resolved (an empty title
// becomes the application title). The handler returns when the operator has closed the box.
using MessageBoxHandler =
    std::function<void(const QString& text, int style, const QString& title)>;

// Shows a modal message box through the installed handler.
void MsgBox(const QString& text, int style = vbOKOnly, const QString& title = QString());

// Replaces the handler (tests record, the headless service logs); returns the previous one.
// An empty handler restores the modal QMessageBox.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

// The handler used when none is installed: a real modal QMessageBox.
void showModalMessageBox(const QString& text, int style, const QString& title);

} // namespace platform
