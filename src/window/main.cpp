#include "core/options/Options.h"
#include "platform/SignalWatcher.h"
#include "sim/SimulatedRadio.h"
#include "window/EventLoop.h"
#include "window/Startup.h"
#include "window/frmMain.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    core::Options options;
    const int exitCode =
        core::parseOptions(core::argumentList(argc, argv), core::Face::Window, options);
    if (exitCode >= 0) return exitCode;
    if (options.headless) return window::execService(argc, argv);
    if (!window::hasDisplay()) return window::reportNoDisplay();
    window::preferQtEventLoop();
    window::provideRuntimeDirectory();
    QApplication application(argc, argv);
    // Lets desktops match the window to its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("quarrow-server"));
    const auto radio = options.simulateRadio ? sim::startSimulatedRadio() : nullptr;
    frmMain window;
    QObject::connect(&window, &frmMain::programEnded, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    // A session that ends, kill or systemd: shut down as the menu does, freeing the port.
    platform::SignalWatcher terminations;
    QObject::connect(&terminations, &platform::SignalWatcher::terminationRequested, &window,
                     &frmMain::mnuShutDown_Click);
    window.show();
    return application.exec();
}
