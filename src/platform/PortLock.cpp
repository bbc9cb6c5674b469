#include "platform/PortLock.h"

#include "platform/DeviceNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

namespace
{

// Contention for one lock file is two programs starting at once; a third look settles it.
constexpr int kLockAttempts = 3;

enum class Read { Missing, Unjudged, Ok };

// Reads a lock file as others may have planted it in a folder every local user can write:
// without blocking (a FIFO), without following a link, and no more than a lock file holds (a
// huge file). Anything but a regular file cannot be judged.
Read readLockFile(const QString& path, QByteArray& contents)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Read::Missing : Read::Unjudged;
    struct stat info = {};
    Read result = Read::Unjudged;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // One byte beyond the limit tells a long file from one that just fits: the pid read
        // from the first part of a longer one would be somebody else's.
        contents.resize(kLockFileReadLimit + 1);
        qsizetype got = 0;
        while (got <= kLockFileReadLimit) {
            const ssize_t n = ::read(fd, contents.data() + got, kLockFileReadLimit + 1 - got);
            if (n > 0)
                got += n;
            else if (n == 0 || errno != EINTR)
                break;
        }
        contents.truncate(got);
        result = got > kLockFileReadLimit ? Read::Unjudged : Read::Ok;
    }
    ::close(fd);
    return result;
}

enum class Existing { None, Held, StaleKept };

struct Examined {
    Existing state;
    std::optional<qint64> pid;
};

// Looks at a lock file that may exist; a stale one is removed when we may.
Examined examine(const QString& path)
{
    QByteArray contents;
    switch (readLockFile(path, contents)) {
    case Read::Missing:
        return {Existing::None, std::nullopt};
    case Read::Unjudged:
        // One we cannot read may well be live; one that is no file is nobody's to remove.
        return {Existing::Held, std::nullopt};
    case Read::Ok:
        break;
    }
    if (!isStaleLock(contents, getpid())) return {Existing::Held, lockFilePid(contents)};
    if (unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return {Existing::None, std::nullopt};
    return {Existing::StaleKept, std::nullopt};
}

enum class Created { Yes, Exists, No };

// The file appears complete or not at all: written under a name of our own first, then linked.
// The temporary name is one that did not exist (mkostemp creates it exclusively), so nothing
// planted under a guessable name is reused, followed or removed.
Created create(const QString& folder, const QString& path)
{
    QByteArray temp = QFile::encodeName(folder + QStringLiteral("/LTMP.XXXXXX"));
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Created::No;
    // Others must read the pid, whatever our umask says.
    fchmod(fd, 0644);
    const QByteArray contents = lockFileContents(getpid());
    const bool written = ::write(fd, contents.constData(), contents.size()) == contents.size();
    ::close(fd);
    Created result = Created::No;
    if (written) {
        // link() neither follows nor replaces what has the name already, a dangling link included.
        if (link(temp.constData(), QFile::encodeName(path).constData()) == 0)
            result = Created::Yes;
        else if (errno == EEXIST)
            result = Created::Exists;
    }
    unlink(temp.constData());
    return result;
}

} // namespace

QString lockFileName(const QString& devicePath)
{
    const QString canonical = QFileInfo(devicePath).canonicalFilePath();
    const QString path = canonical.isEmpty() ? devicePath : canonical;
    const QString dev = QStringLiteral("/dev/");
    QString name = path.startsWith(dev) ? path.mid(dev.size()) : QFileInfo(path).fileName();
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("LCK..") + name;
}

QByteArray lockFileContents(qint64 pid)
{
    return QByteArray::number(pid).rightJustified(10, ' ') + '\n';
}

std::optional<qint64> lockFilePid(const QByteArray& contents)
{
    const QByteArray digits = contents.trimmed();
    if (digits.isEmpty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const qint64 pid = digits.toLongLong();
    // 0 and beyond a pid_t name no single process; kill() would take them for groups.
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    return pid;
}

bool isProcessAlive(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX) return false;
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

bool isStaleLock(const QByteArray& contents, qint64 selfPid)
{
    const std::optional<qint64> pid = lockFilePid(contents);
    if (!pid) return false;
    return *pid == selfPid || !isProcessAlive(*pid);
}

QStringList systemLockFolders()
{
    return {QStringLiteral("/run/lock"), QStringLiteral("/var/lock")};
}

PortLock::PortLock(QStringList folders) : m_folders(std::move(folders)) {}

PortLock::~PortLock()
{
    release(-1);
}

bool PortLock::lockFile(const QString& devicePath)
{
    release(-1);
    m_blockingPath.clear();
    m_blockingPid.reset();
    // Every folder is looked at for others' locks (on most systems /var/lock leads to /run/lock).
    QStringList folders;
    for (const QString& folder : m_folders) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (!canonical.isEmpty() && QFileInfo(canonical).isDir() && !folders.contains(canonical))
            folders.append(canonical);
    }
    const QString name = lockFileName(devicePath);
    QString raced;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        bool staleKept = false;
        for (const QString& folder : folders) {
            const QString path = folder + QLatin1Char('/') + name;
            const Examined examined = examine(path);
            switch (examined.state) {
            case Existing::Held:
                m_blockingPath = path;
                m_blockingPid = examined.pid;
                return false;
            case Existing::StaleKept:
                staleKept = true;
                break;
            case Existing::None:
                break;
            }
        }
        // A stale file we may not remove protects nobody, and blocks the name for us too.
        if (staleKept) return true;
        raced.clear();
        for (const QString& folder : folders) {
            const QString path = folder + QLatin1Char('/') + name;
            const Created created = create(folder, path);
            if (created == Created::Yes) {
                m_lockPath = path;
                return true;
            }
            if (created == Created::Exists) {
                raced = path;
                break;
            }
        }
        // No folder we may write (an ordinary user where only root may): no lock file.
        if (raced.isEmpty()) return true;
    }
    // Taken before us each time: whoever keeps taking it holds it.
    m_blockingPath = raced;
    return false;
}

bool PortLock::claim(int fd, const QString& devicePath)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    // Root opens a device past another program's exclusive flag; the kernel refuses only others.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        // The flag belongs to the device: on a pseudo-terminal it outlives a holder that was
        // killed before it could clear it. With no descriptor behind it, it protects nobody.
        if (isHeldByAnotherDescriptor(fd)) return false;
        ioctl(fd, TIOCNXCL);
    }
    if (ioctl(fd, TIOCEXCL) == 0) m_exclusive = true;
    // Looked at once the flag is set: a program that opened before it is seen here, one that
    // opens later is refused by the kernel.
    return !isHeldByAnotherProcess(devicePath);
}

void PortLock::release(int fd)
{
    if (fd >= 0) {
        // The flag belongs to the device, not to our descriptor: where another descriptor keeps
        // the device alive (a pseudo-terminal's other side, a monitor program), it would lock out
        // the next open.
        if (m_exclusive) ioctl(fd, TIOCNXCL);
        flock(fd, LOCK_UN);
    }
    m_exclusive = false;
    if (!m_lockPath.isEmpty()) {
        // Only while it is still ours.
        QByteArray contents;
        if (readLockFile(m_lockPath, contents) == Read::Ok &&
            contents == lockFileContents(getpid()))
            unlink(QFile::encodeName(m_lockPath).constData());
        m_lockPath.clear();
    }
}

} // namespace platform
