#include "app/Options.h"

#include "AppInfo.h"
#include "app/HeadlessService.h"
#include "app/frmMain.h"
#include "sim/SimRadio.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QHostAddress>
#include <cstdio>
#include <cstring>
#include <memory>

namespace app
{

void prepareEnvironment(int argc, char* argv[])
{
    bool windowless = false;
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"--headless", "--help", "-h", "--version", "-v"})
            if (std::strcmp(argv[i], option) == 0) windowless = true;
    if (windowless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

int parseOptions(const QApplication& app, Options& options)
{
    QCoreApplication::setApplicationName(QString::fromLatin1(appinfo::kTitle));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(appinfo::kVersion));
    // Lets desktops match the window to its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("quarrow-server"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Relays a K3 transceiver's serial port to one TCP client (a phone app)."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run without a window: open and verify the radio, start the server and "
                       "relay. Messages go to standard error."));
    const QCommandLineOption simulate(
        QStringLiteral("simulate-radio"),
        QStringLiteral("Start a simulated K3 on a pseudo-terminal and make it COM1."));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Radio port for --headless: a COM number (COM1 to COM20) or a device "
                       "path. Default COM1."),
        QStringLiteral("port"), QStringLiteral("COM1"));
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        QStringLiteral("Line settings for --headless, baud,parity,data,stop. Default "
                       "38400,N,8,1."),
        QStringLiteral("settings"), options.settings);
    const QCommandLineOption tcpPort(QStringLiteral("tcp-port"),
                                     QStringLiteral("TCP port for --headless. Default 2001."),
                                     QStringLiteral("number"), QString::number(options.tcpPort));
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Address to listen on for --headless. Default: all interfaces."),
        QStringLiteral("address"));
    parser.addOptions({headless, simulate, port, settings, tcpPort, listen});

    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", appinfo::kTitle, appinfo::kVersion);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "Unexpected argument: %s\n",
                     qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    options.headless = parser.isSet(headless);
    options.simulateRadio = parser.isSet(simulate);
    options.port = parser.value(port);
    options.settings = parser.value(settings);
    bool ok = false;
    options.tcpPort = parser.value(tcpPort).toInt(&ok);
    if (!ok || options.tcpPort < 1 || options.tcpPort > 65535) {
        std::fprintf(stderr, "--tcp-port needs a number from 1 to 65535\n");
        return 2;
    }
    options.listenAddress = parser.value(listen);
    if (!options.listenAddress.isEmpty() && QHostAddress(options.listenAddress).isNull()) {
        std::fprintf(stderr, "--listen needs an IP address, not \"%s\"\n",
                     qPrintable(options.listenAddress));
        return 2;
    }
    return -1;
}

int run(QApplication& app, const Options& options)
{
    std::unique_ptr<sim::SimRadio> radio;
    if (options.simulateRadio) {
        radio = std::make_unique<sim::SimRadio>();
        qputenv("QUARROW_COM1", radio->devicePath().toLocal8Bit());
        std::fprintf(stderr, "Simulated K3 on %s as COM1\n", qPrintable(radio->devicePath()));
    }
    if (options.headless) {
        HeadlessService service(options);
        const int failure = service.start();
        if (failure != 0) return failure;
        return app.exec();
    }
    frmMain window;
    QObject::connect(&window, &frmMain::programEnded, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    window.show();
    return app.exec();
}

} // namespace app
