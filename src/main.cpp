/*
 * A non-negative code from option parsing ends the program with that code; otherwise the options
 * choose between running as a service and running the window, which needs a display and lives in a
 * Qt event loop until frmMain reports programEnded.
 */
#include "app/Options.h"
#include "app/frmMain.h"
#include "platform/EventLoop.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    app::Options options;
    const int exitCode =
        app::parseOptions(app::argumentList(argc, argv), app::Face::Window, options);
    if (exitCode >= 0) return exitCode;
    if (options.headless) return app::execService(argc, argv);
    if (!app::hasDisplay()) return app::reportNoDisplay();
    platform::preferQtEventLoop();
    QApplication application(argc, argv);
    // Lets desktops match the window to its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("quarrow-server"));
    // Held in a local so the simulated radio lasts as long as the window's event loop.
    const auto radio = app::startSimulatedRadio(options);
    frmMain window;
    // Queued, so quit runs only after the handler that ended the program has returned to the loop.
    QObject::connect(&window, &frmMain::programEnded, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    window.show();
    return application.exec();
}
