/*
 * Reads the command line for both the window program and the headless service, and carries out
 * what the result calls for. parseOptions fills an Options from the arguments and returns -1 to go
 * on, or an exit code after printing help, the version or a usage error. The window face accepts
 * the relay options only together with --headless. The caller can then use hasDisplay or
 * reportNoDisplay, execService to become the service program, and startSimulatedRadio, which
 * points COM1 at a pseudo-terminal through the QUARROW_COM1 environment variable.
 */
#include "app/Options.h"

#include "AppInfo.h"
#include "sim/SimMenu.h"
#include "sim/SimRadio.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace app
{

namespace
{
void printError(const QString& text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// The settings the radio's port offers: the K3's baud rates, parity, data and stop bits.
bool validSettings(const QString& settings, QString& normalised)
{
    // The pattern is anchored and case-insensitive and is matched against the trimmed text, so "
    // 9600,e,7,2 " passes and is stored as "9600,E,7,2".
    static const QRegularExpression pattern(
        QStringLiteral("^(4800|9600|19200|38400),([OEN]),([5-8]),([12])$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(settings.trimmed());
    if (!match.hasMatch()) return false;
    // normalised is written only on a match; on failure the caller ends with kExitUsage anyway.
    normalised = settings.trimmed().toUpper();
    return true;
}

bool validPort(const QString& port)
{
    // Any text starting with '/' counts as a device path; whether the device exists is not checked
    // here.
    if (port.startsWith(QLatin1Char('/'))) return true;
    static const QRegularExpression pattern(QStringLiteral("^(?:COM)?([1-9][0-9]?)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(port);
    // The COM prefix is optional and the number has no leading zero: "com7" passes, "COM21" fails
    // the limit of 20, and "COM0" and "COM05" never match.
    return match.hasMatch() && match.captured(1).toInt() <= 20;
}
} // namespace

QStringList argumentList(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

int parseOptions(const QStringList& arguments, Face face, Options& options)
{
    const bool service = face == Face::Service;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        service ? QStringLiteral("Relays a K3 transceiver's serial port to one TCP client (a phone "
                                 "app), without a window. Messages go to standard error.")
                : QStringLiteral("Relays a K3 transceiver's serial port to one TCP client (a phone "
                                 "app)."));
    // parse() is used below rather than process(), so help, version and errors are handled here by
    // return codes instead of ending the process.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        service ? QStringLiteral("Accepted for the window program's sake; changes nothing here.")
                : QStringLiteral("Run without a window, as the relay service quarrow-serverd does "
                                 "with the same options."));
    const QCommandLineOption simulate(
        QStringLiteral("simulate-radio"),
        QStringLiteral("Start a simulated K3 on a pseudo-terminal and make it COM1."));
    // The defaults shown and used are whatever the caller's Options already hold.
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Radio port: a COM number (COM1 to COM20) or a device path. Default COM1."),
        QStringLiteral("port"), options.port);
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        QStringLiteral("Line settings baud,parity,data,stop: baud 4800, 9600, 19200 or 38400, "
                       "parity O, E or N, data 5 to 8, stop 1 or 2. Default 38400,N,8,1."),
        QStringLiteral("settings"), options.settings);
    const QCommandLineOption tcpPort(QStringLiteral("tcp-port"),
                                     QStringLiteral("TCP port to serve. Default 2001."),
                                     QStringLiteral("number"), QString::number(options.tcpPort));
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Address to listen on: one of this machine's addresses, 0.0.0.0 for every "
                       "IPv4 address, :: for every IPv4 and IPv6 address. Default 0.0.0.0."),
        QStringLiteral("address"));
    // These four options are refused in the window unless --headless is also given.
    const QList<QCommandLineOption> serviceOptions{port, settings, tcpPort, listen};
    parser.addOptions({headless, simulate, port, settings, tcpPort, listen});

    // Only the last path segment is kept, for the "(see prog --help)" hint.
    const QString program = arguments.value(0).section(QLatin1Char('/'), -1);
    // parse() fails on an unknown option or an option missing its value.
    if (!parser.parse(arguments)) {
        printError(parser.errorText() + QStringLiteral(" (see %1 --help)").arg(program));
        return kExitUsage;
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
        printError(
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first()));
        return kExitUsage;
    }
    // The service face is always headless, with or without the flag.
    options.headless = service || parser.isSet(headless);
    options.simulateRadio = parser.isSet(simulate);
    if (!options.headless) {
        for (const QCommandLineOption& option : serviceOptions)
            if (parser.isSet(option)) {
                printError(QStringLiteral("--%1 is an option of the relay without a window: add "
                                          "--headless, or choose it in the window")
                               .arg(option.names().first()));
                return kExitUsage;
            }
        // In the window, port, settings, TCP port and listen address stay as the caller set them.
        return -1;
    }

    options.port = parser.value(port);
    if (!validPort(options.port)) {
        printError(QStringLiteral("--port needs COM1 to COM20 or a device path, not \"%1\"")
                       .arg(options.port));
        return kExitUsage;
    }
    if (!validSettings(parser.value(settings), options.settings)) {
        printError(QStringLiteral("--settings needs baud,parity,data,stop with baud 4800, 9600, "
                                  "19200 or 38400, parity O, E or N, data 5 to 8, stop 1 or 2; "
                                  "not \"%1\"")
                       .arg(parser.value(settings)));
        return kExitUsage;
    }
    bool ok = false;
    // Text that is not a number fails toInt; "0" and "70000" fail the range check.
    options.tcpPort = parser.value(tcpPort).toInt(&ok);
    if (!ok || options.tcpPort < 1 || options.tcpPort > 65535) {
        printError(QStringLiteral("--tcp-port needs a number from 1 to 65535, not \"%1\"")
                       .arg(parser.value(tcpPort)));
        return kExitUsage;
    }
    // --listen has no default value, so empty means it was not given, and only a given address is
    // checked.
    options.listenAddress = parser.value(listen);
    if (!options.listenAddress.isEmpty()) {
        const QHostAddress address(options.listenAddress);
        // A host name such as "localhost" does not parse as an address and is refused here.
        if (address.isNull()) {
            printError(QStringLiteral("--listen needs an IP address, not \"%1\"")
                           .arg(options.listenAddress));
            return kExitUsage;
        }
        // Nobody can connect to a server bound to a group or broadcast address.
        if (address.isMulticast() || address.isBroadcast()) {
            printError(QStringLiteral("--listen needs an address of this machine; %1 is a "
                                      "multicast or broadcast address")
                           .arg(options.listenAddress));
            return kExitUsage;
        }
    }
    return -1;
}

bool hasDisplay()
{
    // Any one of these variables that is not empty is enough, so setting the platform variable
    // allows a window without an X or Wayland display.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name)) return true;
    return false;
}

int reportNoDisplay()
{
    printError(QStringLiteral("No display to show the window on: use --headless to run the relay "
                              "without a window."));
    return kExitUsage;
}

int execService(int argc, char* argv[])
{
    // The service sits beside this program, in the build tree and when installed.
    char self[4096];
    // readlink does not add a terminating NUL; the length it returns bounds the path instead. On
    // failure the bare name is kept, and execv, which does not search PATH, then looks for it in
    // the current directory.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    QByteArray program = "quarrow-serverd";
    if (length > 0) {
        const QByteArray path(self, length);
        // For example, "/usr/bin/quarrow" gives "/usr/bin/quarrow-serverd".
        program = path.left(path.lastIndexOf('/') + 1) + program;
    }
    // argv[0] becomes the service's path. Only arguments exactly equal to "--headless" are
    // dropped, and the list ends with the null that execv needs.
    std::vector<char*> arguments{program.data()};
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") != 0) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    execv(program.constData(), arguments.data());
    // execv returns only on failure, with errno set, so reaching this line means the service did
    // not start.
    printError(QStringLiteral("Cannot start %1: %2")
                   .arg(QFile::decodeName(program), QString::fromLocal8Bit(std::strerror(errno))));
    return 1;
}

SimulatedRadio::SimulatedRadio()
    : menu(std::make_unique<sim::SimMenu>()), radio(std::make_unique<sim::SimRadio>())
{
    // The menu is installed only after both the menu and the radio exist.
    menu->install(*radio);
}

SimulatedRadio::~SimulatedRadio()
{
    // The radio is reset explicitly here, so it goes before the menu it answers from.
    radio.reset();
}

std::unique_ptr<SimulatedRadio> startSimulatedRadio(const Options& options)
{
    // Without --simulate-radio no radio is made, and the caller gets null.
    if (!options.simulateRadio) return nullptr;
    auto simulated = std::make_unique<SimulatedRadio>();
    const QString path = simulated->radio->devicePath();
    // COM1 is mapped to the pseudo-terminal the same way HeadlessService::selectPort maps a device
    // path.
    qputenv("QUARROW_COM1", QFile::encodeName(path));
    std::fprintf(stderr, "Simulated K3 on %s as COM1\n", qPrintable(path));
    return simulated;
}

} // namespace app
