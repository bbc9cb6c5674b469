// The lock-file reader: contents another program (or anybody) left in a lock folder, read by
// the parser alone and through PortLock from a file in a folder of its own.
#include "platform/PortLock.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace
{

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const QByteArray contents(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const std::optional<qint64> pid = platform::lockFilePid(contents);
    if (pid) {
        if (*pid <= 0 || *pid > INT_MAX) std::abort();
        // What we write reads back as the same pid.
        if (platform::lockFilePid(platform::lockFileContents(*pid)) != pid) std::abort();
    }
    // Contents naming no pid may be a lock being written: never stale.
    if (platform::isStaleLock(contents, getpid()) && !pid) std::abort();

    // The same contents found on disk, where the device "fuzzed" would have its lock file.
    if (!folder().isValid()) std::abort();
    const QString path = QFileInfo(folder().path()).canonicalFilePath() + "/LCK..fuzzed";
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        file.write(contents);
    }
    // Beyond the read limit the file is no lock file: held, naming nobody.
    const bool judged = contents.size() <= platform::kLockFileReadLimit;
    const std::optional<qint64> shownPid = judged ? pid : std::nullopt;
    platform::PortLock lock({folder().path()});
    const bool locked = lock.lockFile(QStringLiteral("/nonexistent/fuzzed"));
    if (locked) {
        // Only a lock that protected nothing may be taken over.
        if (!judged) std::abort();
        if (pid && *pid != getpid() && platform::isProcessAlive(*pid)) std::abort();
        if (lock.lockFilePath() != path) std::abort();
    } else if (lock.blockingFile() != path || lock.blockingPid() != shownPid) {
        std::abort();
    }
    lock.release(-1);
    QFile::remove(path);
    return 0;
}
