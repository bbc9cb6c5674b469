// Compiled with the core's flags by the layers test, which expects the build to fail: a widget
// header reached by its module path would otherwise slip past the missing include folder.
#include <QtWidgets/QMessageBox>

int probe()
{
    return sizeof(QMessageBox);
}
