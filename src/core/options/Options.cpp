/*
 * Turns the command line of either program into Options, checks each value the relay uses, and
 * prints any mistake to standard error before anything needs a display. parseOptions is the entry
 * point. It decides whether the run is the relay (the service face, or an exact --headless),
 * applies the settings-file rules named by the environment, and hands the arguments to
 * parseArguments. parseArguments builds a QCommandLineParser whose descriptions differ by face.
 * Both return -1 to go on, or an exit code to end with. Options::station later turns the checked
 * text fields into the StationSettings the station serves.
 */
#include "core/options/Options.h"

#include "AppInfo.h"
#include "core/relay/AllowList.h"
#include "platform/SerialSettings.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <iterator>

namespace core
{

namespace
{
// One line per message on standard error; the newline is added here, so callers pass the bare
// text.
void printError(const QString& text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// The K3's baud rates, among those the port offers.
constexpr int kRadioBaudRates[] = {4800, 9600, 19200, 38400};

// Line settings as the port reads them, at one of the radio's rates and written the port's way
// (no leading zeros), in either case.
bool validSettings(const QString& settings, QString& normalised)
{
    const QString text = settings.trimmed().toUpper();
    const std::optional<platform::LineSettings> line = platform::parseLineSettings(text);
    // Round-tripping through the port's parser refuses text the port would write differently: "
    // 9600,n,8,1 " becomes "9600,N,8,1" and passes, while "09600,N,8,1" fails because the port
    // writes no leading zero.
    if (!line || line->text() != text) return false;
    // A baud rate outside kRadioBaudRates is refused even when the port's parser accepted it.
    if (std::find(std::begin(kRadioBaudRates), std::end(kRadioBaudRates), line->baud) ==
        std::end(kRadioBaudRates))
        return false;
    // normalised is written only on success, so a refused value leaves the caller's field as it
    // was.
    normalised = text;
    return true;
}

// Used in the --version line, and in messages when argv[0] yields no name.
const char kServiceName[] = "quarrow-serverd";
const char kWindowName[] = "quarrow-server";
// %1 takes the program name as taken from argv[0].
const char kUsageLine[] = "Usage: %1 [options]";
// One arg() call fills both %1 markers with the same text, because QString::arg replaces every
// occurrence of the lowest marker: empty for the service, kWithHeadless for the window.
const char kExitCodes[] = "Exit codes:\n"
                          "  0   ended by SIGTERM, SIGINT or SIGHUP, or after --help or --version\n"
                          "  2   a mistake in the options\n"
                          "  75  the TCP port cannot be listened on (in use, or address not up)%1\n"
                          "  78  the settings file named by QUARROW_SETTINGS_FILE is missing or "
                          "wrong%1\n";
// The window refuses the relay's options without --headless; its help says so beside each.
const char kWithHeadless[] = " (with --headless)";
// kSettingsFileMissing ends the run before any parsing; kInSettingsFile follows a usage error the
// parser has already printed.
const char kSettingsFileMissing[] = "settings file %1 is missing";
const char kInSettingsFile[] = "Correct settings file %1.";

// Any text starting with '/' counts as a device path, unchecked. Otherwise the text must be a
// number 1 to 20, with or without a case-insensitive COM prefix: "com7" and "7" pass, "COM0" fails
// the pattern, and "COM21" fails the bound.
bool validPort(const QString& port)
{
    if (port.startsWith(QLatin1Char('/'))) return true;
    static const QRegularExpression pattern(QStringLiteral("^(?:COM)?([1-9][0-9]?)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(port);
    return match.hasMatch() && match.captured(1).toInt() <= 20;
}
} // namespace

// Each argument is decoded with the local 8-bit encoding; argv[0] stays first, since
// parseArguments takes the program name from it.
QStringList argumentList(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

namespace
{
// Returns -1 to go on, 0 after --help or --version, or kExitUsage after printing a mistake. The
// values already in options become the parser's defaults and appear in the help. Values are
// checked and written back only for the relay.
int parseArguments(const QStringList& arguments, Face face, Options& options)
{
    const bool service = face == Face::Service;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        service ? QStringLiteral("Relays a K3 transceiver's serial port to a TCP client (a phone "
                                 "app), without a window, or shares the radio among several "
                                 "clients with --clients N and --local-port PATH (up to 8 in "
                                 "all). Messages go to standard error.")
                : QStringLiteral("Relays a K3 transceiver's serial port to a TCP client (a phone "
                                 "app), or shares the radio among several clients (Server > "
                                 "Shared Mode; with --headless, --clients N and --local-port "
                                 "PATH, up to 8 in all)."));
    // The help and version handles are kept to test after parsing.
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
    const QCommandLineOption allow(
        QStringLiteral("allow"),
        QStringLiteral("Addresses that may connect, as ADDRESS/PREFIX separated by commas; "
                       "\"local\" stands for loopback, link-local and private ranges, e.g. "
                       "local,198.51.100.7/32. Default local."),
        QStringLiteral("list"), options.allow);
    const QCommandLineOption clients(
        QStringLiteral("clients"),
        QStringLiteral("TCP clients served at once, 1 to 8. Above 1 the radio is shared: each "
                       "client gets the replies to its own commands. Default 1."),
        QStringLiteral("count"), QString::number(options.clients));
    const QCommandLineOption localPort(
        QStringLiteral("local-port"),
        QStringLiteral("Make a pseudo-terminal and a symlink PATH to it that a program on this "
                       "computer opens as the radio; the radio is then shared. May be given more "
                       "than once; one value may hold several paths separated by spaces. Each is "
                       "one more client; clients and local ports together at most 8."),
        QStringLiteral("path"));
    // The relay's own options sit in one list, so the window can append kWithHeadless to each
    // description and later refuse any of them given without --headless.
    QList<QCommandLineOption> serviceOptions{port,  settings, tcpPort,  listen,
                                             allow, clients,  localPort};
    if (!service)
        for (QCommandLineOption& option : serviceOptions)
            option.setDescription(option.description() + QString::fromLatin1(kWithHeadless));
    parser.addOptions({headless, simulate});
    parser.addOptions(serviceOptions);

    const QString command = QString::fromLatin1(service ? kServiceName : kWindowName);
    // "/usr/bin/quarrow-serverd" gives "quarrow-serverd". An empty argument list or a trailing
    // slash gives an empty section, which falls back to command.
    QString program = arguments.value(0).section(QLatin1Char('/'), -1);
    if (program.isEmpty()) program = command;
    // parse() returns on an error instead of exiting, so the message can point to --help under the
    // name the user typed.
    if (!parser.parse(arguments)) {
        printError(parser.errorText() + QStringLiteral(" (see %1 --help)").arg(program));
        return kExitUsage;
    }
    if (parser.isSet(help)) {
        // Without an application object Qt's usage line names no program.
        QString text = parser.helpText();
        // Everything before the first newline (Qt's own usage line) is replaced; the rest of Qt's
        // help text is kept.
        text.replace(0, text.indexOf(QLatin1Char('\n')),
                     QString::fromLatin1(kUsageLine).arg(program));
        const QString exitCodes =
            QString::fromLatin1(kExitCodes).arg(QLatin1String(service ? "" : kWithHeadless));
        std::fputs(qPrintable(text + QLatin1Char('\n') + exitCodes), stdout);
        return 0;
    }
    // Help is tested first, so --help --version prints only the help.
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(command), appinfo::kVersion);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        printError(
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first()));
        return kExitUsage;
    }
    // The service face is always headless; the window is headless only when --headless is given.
    options.headless = service || parser.isSet(headless);
    options.simulateRadio = parser.isSet(simulate);
    // Without --headless, relay options are refused rather than ignored, and no value is read:
    // options keep their defaults and the window runs.
    if (!options.headless) {
        for (const QCommandLineOption& option : serviceOptions)
            if (parser.isSet(option)) {
                printError(QStringLiteral("--%1 is an option of the relay without a window: add "
                                          "--headless, or choose it in the window")
                               .arg(option.names().first()));
                return kExitUsage;
            }
        return -1;
    }

    // From here on only the relay is handled. Values are checked in order, and the first mistake
    // returns kExitUsage, so the fields after it keep their earlier values.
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
    QString error;
    const std::optional<int> tcpPortNumber = parseTcpPort(parser.value(tcpPort), &error);
    if (!tcpPortNumber) {
        printError(QStringLiteral("--tcp-port: ") + error);
        return kExitUsage;
    }
    options.tcpPort = *tcpPortNumber;
    QString allowError;
    const std::optional<AllowList> allowList = AllowList::parse(parser.value(allow), &allowError);
    if (!allowList) {
        printError(QStringLiteral("--allow needs addresses or ADDRESS/PREFIX ranges separated by "
                                  "commas, or local; %1 in \"%2\"")
                       .arg(allowError, parser.value(allow)));
        return kExitUsage;
    }
    // The list is stored as AllowList writes it back, so station() can parse it again from text.
    options.allow = allowList->text();
    options.listenAddress = parser.value(listen);
    // An empty --listen (not given) stays empty, which station() reads as every IPv4 address.
    if (!options.listenAddress.isEmpty()) {
        const QHostAddress address(options.listenAddress);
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
    bool ok = false;
    // A count that is not a number becomes 0 and goes to checkClients, instead of the default 1
    // staying in place.
    options.clients = parser.value(clients).toInt(&ok);
    if (!ok) options.clients = 0;
    // The settings file gives its list as one value, which may be empty.
    options.localPorts.clear();
    // Each value may hold several paths: "--local-port /tmp/a --local-port '/tmp/b /tmp/c'" gives
    // three, and runs of spaces give no empty paths.
    for (const QString& value : parser.values(localPort))
        options.localPorts += value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Clients are checked alone first (no local ports), then the paths, then both together. A
    // message thus names the option at fault before the combined limit is checked.
    if (const std::optional<QString> mistake = checkClients(options.clients, 0)) {
        printError(QStringLiteral("--clients: ") + *mistake);
        return kExitUsage;
    }
    if (const std::optional<QString> mistake = checkLocalPorts(options.localPorts)) {
        printError(QStringLiteral("--local-port: ") + *mistake);
        return kExitUsage;
    }
    if (const std::optional<QString> mistake =
            checkClients(options.clients, options.localPorts.size())) {
        printError(QStringLiteral("--clients and --local-port: ") + *mistake);
        return kExitUsage;
    }
    return -1;
}
} // namespace

// Builds StationSettings from the fields parseArguments has checked, parsing the listen address
// and allow list again from their text.
StationSettings Options::station() const
{
    StationSettings station;
    QHostAddress address(listenAddress);
    if (listenAddress.isEmpty()) address = QHostAddress::AnyIPv4;
    // "::" serves IPv4 as well where the system allows (dual stack).
    if (address == QHostAddress::AnyIPv6) address = QHostAddress::Any;
    station.listenAddress = address;
    station.tcpPort = tcpPort;
    // If allow does not parse, station.allow keeps the value StationSettings starts with.
    if (const std::optional<AllowList> list = AllowList::parse(allow)) station.allow = *list;
    station.clients = clients;
    station.localPorts = localPorts;
    return station;
}

// Wraps parseArguments with the relay's settings-file rules; the window without --headless never
// reads the variable.
int parseOptions(const QStringList& arguments, Face face, Options& options)
{
    // A unit passes its settings file on as options: a mistake there is the file's, and trying
    // again will not mend it.
    const QString settingsFile = qEnvironmentVariable(kSettingsFileVariable);
    // Only an exact "--headless" argument counts here; parseArguments decides headless for itself.
    const bool service = face == Face::Service || arguments.contains(QStringLiteral("--headless"));
    if (!service || settingsFile.isEmpty()) return parseArguments(arguments, face, options);
    // A missing file ends the run with kExitConfig before the arguments are parsed, so even --help
    // does not run.
    if (!QFileInfo::exists(settingsFile)) {
        printError(QString::fromLatin1(kSettingsFileMissing).arg(settingsFile));
        return kExitConfig;
    }
    const int exitCode = parseArguments(arguments, face, options);
    // Help, version and go-on codes pass through unchanged. Only a usage error becomes
    // kExitConfig, with a line naming the file after the parser's own message.
    if (exitCode != kExitUsage) return exitCode;
    printError(QString::fromLatin1(kInSettingsFile).arg(settingsFile));
    return kExitConfig;
}

} // namespace core
