#pragma once

#include <QString>
#include <QStringList>
#include <memory>

namespace sim
{
class SimMenu;
class SimRadio;
} // namespace sim

namespace app
{

struct Options {
    bool headless = false;
    bool simulateRadio = false;
    QString port = QStringLiteral("COM1");            // "COM3" or a device path
    QString settings = QStringLiteral("38400,N,8,1"); // baud,parity,data,stop
    int tcpPort = 2001;
    QString listenAddress; // empty = every IPv4 address
};

// Which program reads the options: the window, or the service (its options relay the radio
// without anybody at the screen).
enum class Face { Window, Service };

// Exit codes shared by both programs.
inline constexpr int kExitUsage = 2;

// Parses the command line (arguments[0] is the program) without needing an application object,
// so that a mistake is told before anything asks for a display. Returns -1 to go on, or the exit
// code to end with at once after --help, --version or a usage error, which it has printed.
int parseOptions(const QStringList& arguments, Face face, Options& options);

// The arguments of main() as text.
QStringList argumentList(int argc, char* argv[]);

// Whether a window can be shown here: a display, or a platform chosen in the environment.
bool hasDisplay();
// Tells that there is no display and what to do instead; returns the exit code.
int reportNoDisplay();

// Replaces this process with the service program beside it, with the same options (--headless
// left out); returns only when that fails, with the exit code.
int execService(int argc, char* argv[]);

// With --simulate-radio: a simulated K3, its menu included, on a pseudo-terminal, made COM1 for
// this run. The radio goes before the menu it answers from.
struct SimulatedRadio {
    SimulatedRadio();
    ~SimulatedRadio();
    std::unique_ptr<sim::SimMenu> menu;
    std::unique_ptr<sim::SimRadio> radio;
};
std::unique_ptr<SimulatedRadio> startSimulatedRadio(const Options& options);

} // namespace app
