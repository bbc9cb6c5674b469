/*
 * Shows a message box as a Qt modal dialog on the active window, with an OK button only, and
 * returns when it is closed.
 */
#include "platform/ModalMessageBox.h"

#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace platform
{

void showModalMessageBox(const QString& text, int style, const QString& title)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Only the exact styles 16 and 64 get an icon; any other style shows none.
    if (style == vbCritical)
        icon = QMessageBox::Critical;
    else if (style == vbInformation)
        icon = QMessageBox::Information;
    QMessageBox box(icon, title, text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

} // namespace platform
