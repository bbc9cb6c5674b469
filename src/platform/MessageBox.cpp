#include "platform/MessageBox.h"

#include "AppInfo.h"

#include <QApplication>
#include <QMessageBox>

namespace platform {

namespace {
MessageBoxHandler& currentHandler()
{
    static MessageBoxHandler handler;
    return handler;
}
} // namespace

void showModalMessageBox(const QString& text, int style, const QString& title)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (style == vbCritical)
        icon = QMessageBox::Critical;
    else if (style == vbInformation)
        icon = QMessageBox::Information;
    QMessageBox box(icon, title, text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void MsgBox(const QString& text, int style, const QString& title)
{
    const QString shownTitle = title.isEmpty() ? QString::fromLatin1(appinfo::kTitle) : title;
    if (currentHandler())
        currentHandler()(text, style, shownTitle);
    else
        showModalMessageBox(text, style, shownTitle);
}

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler)
{
    MessageBoxHandler previous = std::move(currentHandler());
    currentHandler() = std::move(handler);
    return previous;
}

} // namespace platform
