#include "window/EventLoop.h"

#include <QCoreApplication>
#include <QtGlobal>

namespace window
{

namespace
{
const char kNoGlib[] = "QT_NO_GLIB";
}

void preferQtEventLoop()
{
    if (qEnvironmentVariableIsSet(kNoGlib)) return;
    qputenv(kNoGlib, "1");
    // Runs in the application object's constructor, after its event loop has been made.
    qAddPreRoutine([] { qunsetenv(kNoGlib); });
}

} // namespace window
