#include "window/widgets/ModalMessageBox.h"

#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace widgets
{

void showModalMessageBox(const QString& text, int style, const QString& title)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (style == platform::vbCritical)
        icon = QMessageBox::Critical;
    else if (style == platform::vbInformation)
        icon = QMessageBox::Information;
    QMessageBox box(icon, title, text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

} // namespace widgets
