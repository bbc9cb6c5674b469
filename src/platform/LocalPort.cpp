/*
 * Provides a local serial port: a pseudo-terminal whose master side this object reads and writes,
 * and a symlink that other programs open as the port. open builds the pair, makes the terminal
 * raw, links the path to it and keeps both descriptors, with notifiers on the master for reading
 * and queued writing. An inotify watch on the terminal counts other programs' opens and closes for
 * inUse. Writes that the terminal does not take wait in m_out, from m_outSent on, until the write
 * notifier lets flush send them. close removes the link only while it still points at this
 * terminal.
 */
#include "platform/LocalPort.h"

#include "platform/MSComm.h"

#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform
{

namespace
{
const char kPtsFolder[] = "/dev/pts/";
// What the read takes at most at a time.
constexpr qint64 kReadChunk = 4096;

QString systemError(const QString& path, const char* what, int error)
{
    return QStringLiteral("Local port %1: %2: %3")
        .arg(path, QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(error)));
}

QString linkTarget(const QByteArray& path)
{
    // readlink writes no terminator; the length it returns bounds the string, and a longer target
    // comes back cut to 255 bytes.
    char target[256];
    const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
    if (n < 0) return {};
    return QString::fromLocal8Bit(target, static_cast<int>(n));
}

// Another process has `device` open: another run's local port, or a terminal in use.
bool heldByAProcess(const QString& device)
{
    const QByteArray wanted = QFile::encodeName(device);
    DIR* processes = ::opendir("/proc");
    if (!processes) return false;
    bool held = false;
    while (!held) {
        const dirent* process = ::readdir(processes);
        if (!process) break;
        // Only numeric entries under /proc are processes.
        if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
        // Our own local ports are ours to name again (the window's Shared Mode dialog, while
        // the server serves them).
        if (std::strtol(process->d_name, nullptr, 10) == ::getpid()) continue;
        const QByteArray folder = QByteArray("/proc/") + process->d_name + "/fd";
        DIR* descriptors = ::opendir(folder.constData());
        // A process whose descriptors this user may not list, or that has just exited, counts as
        // not holding the device.
        if (!descriptors) continue;
        while (const dirent* fd = ::readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            char target[256];
            const QByteArray link = folder + '/' + fd->d_name;
            const ssize_t n = ::readlink(link.constData(), target, sizeof target);
            // The lengths must match as well, so "/dev/pts/10" (11 bytes) never matches a wanted
            // "/dev/pts/1" (10 bytes).
            if (n == wanted.size() && std::memcmp(target, wanted.constData(), size_t(n)) == 0) {
                held = true;
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return held;
}
} // namespace

LocalPort::LocalPort(QObject* parent) : QObject(parent) {}

LocalPort::~LocalPort()
{
    close();
}

bool LocalPort::isStaleLink(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    // lstat looks at the link itself; a missing path or anything that is not a link is never
    // stale.
    if (::lstat(name.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    const QString target = linkTarget(name);
    return target.startsWith(QLatin1String(kPtsFolder)) && !heldByAProcess(target);
}

QString LocalPort::whyNot(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // The folder is everything before the last '/': "/tmp/radio" gives "/tmp", and "/radio" gives
    // "/" through the qMax.
    const QByteArray folder = name.left(qMax(1, name.lastIndexOf('/')));
    struct stat st;
    if (::stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QStringLiteral("Local port %1: the folder %2 does not exist")
            .arg(path, QFile::decodeName(folder));
    // Anything at the path, a dangling link included, blocks the port unless it is a stale link.
    if (::lstat(name.constData(), &st) == 0 && !isStaleLink(path))
        return QStringLiteral("Local port %1: something else is there already; remove it or "
                              "choose another path")
            .arg(path);
    return {};
}

void LocalPort::open(const QString& linkPath)
{
    if (isOpen()) close();
    const QByteArray link = QFile::encodeName(linkPath);
    struct stat st;
    // Judged before our own terminal exists: it may get the number the stale link names.
    const bool stale = isStaleLink(linkPath);
    if (::lstat(link.constData(), &st) == 0 && !stale)
        throw Error(kErrPortAlreadyOpen,
                    QStringLiteral("Local port %1: something else is there already; remove it or "
                                   "choose another path")
                        .arg(linkPath));

    // Non-blocking, so reads and writes from the notifier handlers never wait on the terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) throw Error(errno, systemError(linkPath, "no pseudo-terminal", errno));
    char* slaveName = nullptr;
    // On any failure the master is closed before the throw, so nothing is left behind.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        (slaveName = ::ptsname(master)) == nullptr) {
        const int error = errno;
        ::close(master);
        throw Error(error, systemError(linkPath, "no pseudo-terminal", error));
    }
    const QByteArray device(slaveName);
    const int slave = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        const int error = errno;
        ::close(master);
        throw Error(error, systemError(linkPath, "no pseudo-terminal", error));
    }
    // makeRaw works on m_slave, so the descriptor is set only for that call; the members stay -1
    // until the link exists, and the object remains closed if a later step fails.
    m_slave = slave;
    makeRaw();
    m_slave = -1;
    // A stale link is replaced; unlink() removes the link itself, and symlink() fails on
    // anything that appeared meanwhile rather than following or overwriting it.
    if (stale) ::unlink(link.constData());
    if (::symlink(device.constData(), link.constData()) != 0) {
        const int error = errno;
        ::close(slave);
        ::close(master);
        // EEXIST means something appeared at the path after the check; it is reported as the port
        // being taken.
        throw Error(error == EEXIST ? kErrPortAlreadyOpen : error,
                    systemError(linkPath, "cannot make the link", error));
    }
    // The state is recorded only after every step has succeeded.
    m_master = master;
    m_slave = slave;
    m_linkPath = linkPath;
    m_devicePath = QString::fromLocal8Bit(device);
    m_readNotifier = new QSocketNotifier(master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LocalPort::readyRead);
    m_writeNotifier = new QSocketNotifier(master, QSocketNotifier::Write, this);
    // The write notifier stays off until flush leaves bytes waiting.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &LocalPort::flush);
    // Our own descriptor of the terminal is open already; every open and close from now on is
    // another program's.
    m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without inotify the port still works, but m_users stays 0 and inUse is always false.
    if (m_watch >= 0 && ::inotify_add_watch(m_watch, device.constData(),
                                            IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0) {
        m_watchNotifier = new QSocketNotifier(m_watch, QSocketNotifier::Read, this);
        connect(m_watchNotifier, &QSocketNotifier::activated, this, &LocalPort::readOpensAndCloses);
    } else if (m_watch >= 0) {
        ::close(m_watch);
        m_watch = -1;
    }
}

void LocalPort::makeRaw()
{
    termios tio;
    // When the settings cannot be read, the terminal is left as it is.
    if (::tcgetattr(m_slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B38400);
        ::cfsetospeed(&tio, B38400);
        ::tcsetattr(m_slave, TCSANOW, &tio);
    }
}

void LocalPort::reset()
{
    if (!isOpen()) return;
    m_out.clear();
    m_outSent = 0;
    if (m_writeNotifier) m_writeNotifier->setEnabled(false);
    ::tcflush(m_slave, TCIOFLUSH);
    makeRaw();
}

void LocalPort::readOpensAndCloses()
{
    if (m_watch < 0) return;
    // Kept so that inUseChanged is raised only when the count crosses zero.
    const bool before = inUse();
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_watch, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The watch is non-blocking: the loop ends at EAGAIN, having taken every event queued so
        // far.
        if (n <= 0) break;
        // Each event is a header followed by `len` name bytes. A watch on a file gives len 0, so
        // each step is the header's size.
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN) ++m_users;
            // Held at zero, so a close whose open was never counted, as after an overflow, cannot
            // make the count negative.
            if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) m_users = qMax(0, m_users - 1);
            // Events were lost: the count starts again from what comes next.
            if (event->mask & IN_Q_OVERFLOW) m_users = 0;
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    // Going from 1 user to 2 raises nothing; going from 1 to 0 raises inUseChanged(false).
    if (inUse() != before) emit inUseChanged(inUse());
}

void LocalPort::close()
{
    if (!isOpen()) return;
    delete m_readNotifier;
    delete m_writeNotifier;
    delete m_watchNotifier;
    m_readNotifier = m_writeNotifier = m_watchNotifier = nullptr;
    // The watch is closed before our own slave descriptor, so that close is never counted.
    if (m_watch >= 0) ::close(m_watch);
    m_watch = -1;
    m_users = 0;
    // Only our own link goes: another run may have taken the path meanwhile.
    const QByteArray link = QFile::encodeName(m_linkPath);
    struct stat st;
    if (::lstat(link.constData(), &st) == 0 && S_ISLNK(st.st_mode) &&
        linkTarget(link) == m_devicePath)
        ::unlink(link.constData());
    ::close(m_slave);
    ::close(m_master);
    m_slave = m_master = -1;
    m_out.clear();
    m_outSent = 0;
}

QByteArray LocalPort::read(qint64 maxBytes)
{
    if (!isOpen() || maxBytes <= 0) return {};
    // One read of at most 4096 bytes, whatever maxBytes asks for.
    QByteArray data(static_cast<qsizetype>(qMin(maxBytes, kReadChunk)), Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(m_master, data.data(), data.size());
        if (n >= 0) {
            data.truncate(n);
            return data;
        }
        // EAGAIN (nothing waiting) and any other error both give an empty result, as does a read
        // of 0 bytes.
        if (errno != EINTR) return {};
    }
}

void LocalPort::setReading(bool reading)
{
    if (m_readNotifier) m_readNotifier->setEnabled(reading);
}

void LocalPort::write(const QByteArray& bytes)
{
    if (!isOpen() || bytes.isEmpty()) return;
    m_out.append(bytes);
    // Only a queue that was empty before this append is flushed here; otherwise the write notifier
    // is already waiting. Example: 10 bytes unsent plus 5 new gives 15, which is not 5, so no
    // flush.
    if (bytesToWrite() == bytes.size()) flush();
}

void LocalPort::flush()
{
    while (bytesToWrite() > 0) {
        const ssize_t n = ::write(m_master, m_out.constData() + m_outSent, bytesToWrite());
        if (n > 0) {
            // A partial write advances the offset and the loop tries the rest.
            m_outSent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Full (EAGAIN), or nothing can be written: either way the bytes wait.
        break;
    }
    if (bytesToWrite() == 0) {
        m_out.clear();
        m_outSent = 0;
    } else if (m_outSent > m_out.size() / 2) {
        m_out.remove(0, m_outSent);
        m_outSent = 0;
    }
    // The write notifier is on exactly while bytes remain queued.
    if (m_writeNotifier) m_writeNotifier->setEnabled(bytesToWrite() > 0);
}

void LocalPort::discardOutput()
{
    m_out.clear();
    m_outSent = 0;
    if (m_writeNotifier) m_writeNotifier->setEnabled(false);
    // TCIFLUSH on the slave drops what we wrote that the program has not read yet.
    if (m_slave >= 0) ::tcflush(m_slave, TCIFLUSH);
}

} // namespace platform
