#pragma once

#include <QString>

class QApplication;

namespace app
{

struct Options {
    bool headless = false;
    bool simulateRadio = false;
    QString port;                                     // "COM3" or a device path; headless only
    QString settings = QStringLiteral("38400,N,8,1"); // headless only
    int tcpPort = 2001;                               // headless only
    QString listenAddress;                            // headless only; empty = all interfaces
};

// Before the application object exists: modes without a window need no display.
void prepareEnvironment(int argc, char* argv[]);

// Parses the command line. Returns -1 to go on, or the exit code to end with at once (after
// --help, --version or a usage error, which it has already printed).
int parseOptions(const QApplication& app, Options& options);

// Runs the program as the options say; returns its exit code.
int run(QApplication& app, const Options& options);

} // namespace app
