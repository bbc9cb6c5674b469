#pragma once

#include "core/station/StationSettings.h"

#include <QString>
#include <QStringList>

namespace core
{

struct Options {
    bool headless = false;
    bool simulateRadio = false;
    QString port = QStringLiteral("COM1");            // "COM3" or a device path
    QString settings = QStringLiteral("38400,N,8,1"); // baud,parity,data,stop
    int tcpPort = 2001;
    QString listenAddress;                   // empty = every IPv4 address
    QString allow = QStringLiteral("local"); // who may connect (AllowList)
    // TCP clients served at once; above 1, or with local ports, the radio is shared.
    int clients = 1;
    // Paths of symlinks to pseudo-terminals that programs on this computer open as the radio;
    // each is one more client.
    QStringList localPorts;

    bool shared() const { return clients > 1 || !localPorts.isEmpty(); }
    // What the station serves (checked by the parser).
    StationSettings station() const;
};

// Which program reads the options: the window, or the service (its options relay the radio
// without anybody at the screen).
enum class Face { Window, Service };

// Exit codes shared by both programs, as sysexits.h names them, so that systemd shows the cause.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitTempFail = 75; // the TCP port cannot be listened on (yet)
inline constexpr int kExitConfig = 78;   // the settings file is missing or wrong

// Names the settings file the options came from (set by the units), so that a missing file or a
// mistake in it is told as such.
inline constexpr char kSettingsFileVariable[] = "QUARROW_SETTINGS_FILE";

// Parses the command line (arguments[0] is the program) without needing an application object,
// so that a mistake is told before anything asks for a display. Returns -1 to go on, or the exit
// code to end with at once after --help, --version or a usage error, which it has printed.
int parseOptions(const QStringList& arguments, Face face, Options& options);

// The arguments of main() as text.
QStringList argumentList(int argc, char* argv[]);

} // namespace core
