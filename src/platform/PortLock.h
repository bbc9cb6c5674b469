#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace platform
{

// The UUCP lock file name for a device: "LCK.." and the device's path below /dev, where each '/'
// of a subfolder becomes '_' (/dev/ttyUSB0 gives LCK..ttyUSB0, /dev/pts/3 gives LCK..pts_3), so
// that devices in different folders never share a name. Links are followed first, so that two
// programs reaching one device by different names meet at one file. A device outside /dev is
// named by its base name.
QString lockFileName(const QString& devicePath);

// A lock file is 11 bytes; one longer than this is not judged by what it says (it holds the port).
constexpr qsizetype kLockFileReadLimit = 128;

// A lock file's contents: the pid in ASCII, right-aligned in 10 characters, and a newline.
QByteArray lockFileContents(qint64 pid);
// The pid a lock file's contents name; nothing when they name no valid pid.
std::optional<qint64> lockFilePid(const QByteArray& contents);
// True when a process with this pid exists, whoever owns it.
bool isProcessAlive(qint64 pid);
// True when a lock file with these contents no longer protects anything: it names a process
// that has ended, or this process itself (a leftover of an earlier process with the same pid;
// the caller has made sure that this process holds no such device). Contents that name no pid
// may belong to a program still writing them, so they count as held.
bool isStaleLock(const QByteArray& contents, qint64 selfPid);

// Where lock files live: /run/lock, then /var/lock.
QStringList systemLockFolders();

// What keeps an open port ours alone, and tells when another program holds it: a UUCP lock file
// (honoured by relays and terminal programs), an flock (honoured by programs that lock the
// device itself, a second copy of this one included), the kernel's exclusive mode (refuses
// other opens, except by root), and a look at every process's open descriptors (the programs
// that honour none of these).
class PortLock
{
public:
    explicit PortLock(QStringList folders = systemLockFolders());
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Before the device is opened: false when a live process of another program has a lock file
    // for it, or when something we cannot judge has its name (contents that name no pid, a
    // directory, a FIFO, a link): blockingFile() then names it. A stale lock file is removed.
    // Without a writable lock folder the port goes without a lock file. Never blocks on what
    // others planted in a lock folder, nor follows or writes through it.
    bool lockFile(const QString& devicePath);
    // Right after the device is opened, before anything is written to it or changed on it:
    // false when another holds the device (an flock, the exclusive flag, an open descriptor in
    // another process). On true the device is flock-ed and exclusive. An exclusive flag that no
    // descriptor but `fd` stands behind was left by a holder that was killed: it is cleared
    // (only root meets one here; the kernel refuses others the open, with EBUSY).
    bool claim(int fd, const QString& devicePath);
    // Lets go of everything taken; the exclusive flag is cleared only when we set it. The
    // descriptor (-1 when none) stays open for the caller to close.
    void release(int fd);

    // Our lock file, or empty while we hold none.
    QString lockFilePath() const { return m_lockPath; }
    // After lockFile() returned false: the file in the way, and the pid it names (nothing when
    // it names none or is no regular file). Empty otherwise.
    QString blockingFile() const { return m_blockingPath; }
    std::optional<qint64> blockingPid() const { return m_blockingPid; }

private:
    QStringList m_folders;
    QString m_lockPath;
    QString m_blockingPath;
    std::optional<qint64> m_blockingPid;
    bool m_exclusive = false;
};

} // namespace platform
