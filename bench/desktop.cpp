// quarrow-bench-desktop: the desktop program as an operator uses it, for the bench. Shows the
// main window (any platform; the bench uses offscreen), clicks Open Port and Start Server, prints
// "ready" on standard output and runs until SIGINT or SIGTERM. The monitor boxes keep everything,
// as in the desktop program. Message boxes are written to standard error instead of waiting for
// an OK click that nobody would give. --page monitor clicks the Monitor tab, so that the monitor
// boxes are on screen; by default the first page is on top, as when the program starts.
//
//   quarrow-bench-desktop --port DEVICE --tcp-port N [--listen 127.0.0.1] [--page monitor]

#include "app/frmMain.h"
#include "platform/EventLoop.h"
#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "platform/SignalWatcher.h"
#include "platform/Winsock.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>

int main(int argc, char* argv[])
{
    platform::preferQtEventLoop();
    QApplication application(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Radio device."),
                                  QStringLiteral("device"));
    const QCommandLineOption tcpPort(QStringLiteral("tcp-port"), QStringLiteral("TCP port."),
                                     QStringLiteral("number"), QStringLiteral("2001"));
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Listen address."),
                                    QStringLiteral("address"));
    const QCommandLineOption page(QStringLiteral("page"),
                                  QStringLiteral("Tab page on top: setup (default) or monitor."),
                                  QStringLiteral("name"), QStringLiteral("setup"));
    parser.addOptions({port, tcpPort, listen, page});
    parser.process(application);
    if (!parser.isSet(port)) {
        std::fprintf(stderr, "quarrow-bench-desktop: --port DEVICE is required\n");
        return 2;
    }
    const QString pageName = parser.value(page);
    if (pageName != QLatin1String("setup") && pageName != QLatin1String("monitor")) {
        std::fprintf(stderr, "quarrow-bench-desktop: --page is setup or monitor\n");
        return 2;
    }

    platform::setMessageBoxHandler([](const QString& text, int, const QString& title) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
    });
    // The device becomes COM1, the first entry of the port list.
    qputenv("QUARROW_COM1", QFile::encodeName(parser.value(port)));

    frmMain window;
    QObject::connect(&window, &frmMain::programEnded, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    platform::SignalWatcher watcher;
    QObject::connect(&watcher, &platform::SignalWatcher::terminationRequested, &window,
                     &frmMain::mnuShutDown_Click);
    if (parser.isSet(listen)) window.sock->setListenAddress(QHostAddress(parser.value(listen)));
    window.show();

    window.cmdRefresh->click();
    window.cboComPort->setListIndex(0);
    window.cmdOpenPort->click();
    if (!window.MSComm1->PortOpen()) {
        std::fprintf(stderr, "quarrow-bench-desktop: Open Port failed\n");
        return 3;
    }
    window.txtPortNumber->setText(parser.value(tcpPort));
    window.cmdStartServer->click();
    if (!window.bServerStarted || window.sock->State() != platform::sckListening) {
        std::fprintf(stderr, "quarrow-bench-desktop: Start Server failed\n");
        return 4;
    }
    if (pageName == QLatin1String("monitor")) window.tabStripMain->setSelectedItem(4);
    std::printf("ready\n");
    std::fflush(stdout);
    return application.exec();
}
