/*
 * Starts programs detached and checks whether files exist, each through a function that tests can
 * swap in. Both swappable functions live in function-local statics, so they exist before first
 * use, and an empty one means the real behaviour is used. Shell turns a failed start into a
 * platform::Error carrying kErrFileNotFound.
 */
#include "window/desktop/Launcher.h"

#include "platform/Error.h"

#include <QFileInfo>
#include <QProcess>

namespace desktop
{

namespace
{
ProgramStarter& currentStarter()
{
    static ProgramStarter starter;
    return starter;
}

FileCheck& currentCheck()
{
    static FileCheck check;
    return check;
}
} // namespace

bool startDetached(const QString& path)
{
    // A NUL would end the path early at the system call and start a different program.
    if (path.isEmpty() || path.contains(QChar(u'\0'))) return false;
    return QProcess::startDetached(path, {});
}

void Shell(const QString& path)
{
    // Only the starter's bool decides failure, so a replaced starter that returns false raises the
    // same error as a real failed start.
    const bool started = currentStarter() ? currentStarter()(path) : startDetached(path);
    if (!started) throw platform::Error(kErrFileNotFound, QStringLiteral("File not found"));
}

bool FileExists(const QString& path)
{
    if (currentCheck()) return currentCheck()(path);
    return QFileInfo(path).isFile();
}

ProgramStarter setProgramStarter(ProgramStarter starter)
{
    // Moving out first lets the caller hold the old function and restore it later with a second
    // call.
    ProgramStarter previous = std::move(currentStarter());
    currentStarter() = std::move(starter);
    return previous;
}

FileCheck setFileCheck(FileCheck check)
{
    FileCheck previous = std::move(currentCheck());
    currentCheck() = std::move(check);
    return previous;
}

} // namespace desktop
