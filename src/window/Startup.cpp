#include "window/Startup.h"

#include "core/options/Options.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace window
{

namespace
{
void printError(const QString& text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}
} // namespace

bool hasDisplay()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name)) return true;
    return false;
}

int reportNoDisplay()
{
    printError(QStringLiteral("No display to show the window on: use --headless to run the relay "
                              "without a window."));
    return core::kExitUsage;
}

int execService(int argc, char* argv[])
{
    // The service sits beside this program, in the build tree and when installed.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    QByteArray program = "quarrow-serverd";
    if (length > 0) {
        const QByteArray path(self, length);
        program = path.left(path.lastIndexOf('/') + 1) + program;
    }
    std::vector<char*> arguments{program.data()};
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") != 0) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    execv(program.constData(), arguments.data());
    printError(QStringLiteral("Cannot start %1: %2")
                   .arg(QFile::decodeName(program), QString::fromLocal8Bit(std::strerror(errno))));
    return 1;
}

} // namespace window
