/*
 * Shows a blocking QMessageBox over the active window. The style's icon bits choose the icon, and
 * its question flag chooses between an OK box and a Yes/No box; the answer comes back as a
 * platform code.
 */
#include "window/widgets/ModalMessageBox.h"

#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace widgets
{

int showModalMessageBox(const QString& text, int style, const QString& title)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Only the icon bits are read; an unknown icon value shows no icon.
    switch (style & platform::kMsgBoxIconMask) {
    case platform::vbCritical:
        icon = QMessageBox::Critical;
        break;
    case platform::vbExclamation:
        icon = QMessageBox::Warning;
        break;
    case platform::vbInformation:
        icon = QMessageBox::Information;
        break;
    default:
        break;
    }
    // Without the question flag, the box has one OK button, and OK is returned however the box was
    // closed.
    if (!platform::isQuestion(style)) {
        QMessageBox box(icon, title, text, QMessageBox::Ok, QApplication::activeWindow());
        box.exec();
        return platform::vbOK;
    }
    QMessageBox box(icon, title, text, QMessageBox::Yes | QMessageBox::No,
                    QApplication::activeWindow());
    // Enter or a careless click does not take what was asked about.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // Escape answers No.
    return box.exec() == QMessageBox::Yes ? platform::vbYes : platform::vbNo;
}

} // namespace widgets
