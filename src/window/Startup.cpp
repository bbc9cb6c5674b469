#include "window/Startup.h"

#include "core/options/Options.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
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

// What Qt accepts as a runtime directory: a real directory (no link), ours, mode 0700.
bool privateDirectory(const QByteArray& path)
{
    struct stat info = {};
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}
} // namespace

void provideRuntimeDirectory()
{
    // Only when unset: a variable that is set may also locate the Wayland display's socket.
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return;
    QByteArray temp = qgetenv("TMPDIR");
    if (temp.isEmpty()) temp = "/tmp";
    // One folder per user, reused at every start, so that runs leave nothing new behind.
    QByteArray path = temp + "/quarrow-runtime-" + QByteArray::number(::geteuid());
    ::mkdir(path.constData(), 0700);
    if (!privateDirectory(path)) {
        // Somebody else made that name: a fresh one of our own, then.
        QByteArray pattern = temp + "/quarrow-runtime-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        path = pattern;
    }
    ::setenv("XDG_RUNTIME_DIR", path.constData(), 1);
}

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
