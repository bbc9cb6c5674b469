#include "platform/DeviceNames.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

namespace
{

struct Family {
    const char* prefix;
    bool needsUart;
};
// USB adapters come and go and are what an operator plugs a radio into, so they come first.
constexpr Family kFamilies[] = {{"ttyUSB", false}, {"ttyACM", false}, {"ttyS", true}};

bool hasUart(const QString& ttyClassDir, const QString& name)
{
    QFile type(ttyClassDir + QLatin1Char('/') + name + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly)) return false;
    bool ok = false;
    const int value = type.readAll().trimmed().toInt(&ok);
    return ok && value != 0;
}

QMutex& heldMutex()
{
    static QMutex mutex;
    return mutex;
}

QSet<unsigned long long>& heldHere()
{
    static QSet<unsigned long long> held;
    return held;
}

// A device node as the kernel knows it: the file system holding the node (pseudo-terminals of
// another container have the same numbers in a file system of their own) and the device number.
using DeviceKey = std::pair<quint64, quint64>;

DeviceKey keyOf(const struct stat& info)
{
    return {quint64(info.st_dev), quint64(info.st_rdev)};
}

// True when another process holds the device open. Reading every process's descriptors costs a
// few milliseconds, so one reading serves the probes of a list fill unless `rescan` asks for a
// new one; a hit is checked again against that one descriptor, so that a device number freed and
// given out anew since the reading is not taken for a held one.
bool heldElsewhere(const struct stat& device, bool rescan)
{
    static QHash<DeviceKey, QList<QByteArray>> held; // device -> /proc/<pid>/fd/<n> links
    static QDeadlineTimer fresh;
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    if (rescan || fresh.hasExpired()) {
        held.clear();
        const QByteArray self = QByteArray::number(getpid());
        if (DIR* proc = opendir("/proc")) {
            while (dirent* process = readdir(proc)) {
                const QByteArray pid(process->d_name);
                if (pid == self || pid.isEmpty() || pid.at(0) < '0' || pid.at(0) > '9') continue;
                const QByteArray fdDir = "/proc/" + pid + "/fd";
                DIR* fds = opendir(fdDir.constData());
                if (!fds) continue; // gone, or another user's process
                while (dirent* fd = readdir(fds)) {
                    if (fd->d_name[0] == '.') continue;
                    const QByteArray link = fdDir + '/' + fd->d_name;
                    char target[8];
                    // Only device nodes matter; sockets, pipes and files are passed over cheaply.
                    if (readlink(link.constData(), target, sizeof target) < 5 ||
                        !std::equal(target, target + 5, "/dev/"))
                        continue;
                    struct stat info = {};
                    if (stat(link.constData(), &info) == 0 && S_ISCHR(info.st_mode))
                        held[keyOf(info)].append(link);
                }
                closedir(fds);
            }
            closedir(proc);
        }
        fresh.setRemainingTime(250);
    }
    for (const QByteArray& link : held.value(keyOf(device))) {
        struct stat info = {};
        if (stat(link.constData(), &info) == 0 && S_ISCHR(info.st_mode) &&
            keyOf(info) == keyOf(device))
            return true;
    }
    return false;
}

} // namespace

QStringList discoveredSerialDevices(const QString& devDir, const QString& ttyClassDir)
{
    const QStringList names =
        QDir(devDir).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    QStringList devices;
    for (const Family& family : kFamilies) {
        const QRegularExpression pattern(
            QStringLiteral("^%1(\\d+)$").arg(QLatin1String(family.prefix)));
        QList<std::pair<int, QString>> found;
        for (const QString& name : names) {
            const QRegularExpressionMatch match = pattern.match(name);
            if (!match.hasMatch()) continue;
            if (family.needsUart && !hasUart(ttyClassDir, name)) continue;
            found.append({match.captured(1).toInt(), name});
        }
        std::sort(found.begin(), found.end());
        for (const auto& [number, name] : found)
            devices.append(devDir + QLatin1Char('/') + name);
    }
    return devices;
}

QStringList discoveredSerialDevices()
{
    return discoveredSerialDevices(QStringLiteral("/dev"), QStringLiteral("/sys/class/tty"));
}

QString devicePathForPort(int portNumber)
{
    if (portNumber < 1) return {};
    const QByteArray override = qgetenv("QUARROW_COM" + QByteArray::number(portNumber));
    if (!override.isEmpty()) return QFile::decodeName(override);
    if (portNumber > kMaxListedPorts) return {};
    const QStringList devices = discoveredSerialDevices();
    return portNumber <= devices.size() ? devices.at(portNumber - 1) : QString();
}

bool isDeviceAvailable(const QString& devicePath)
{
    if (devicePath.isEmpty()) return false;
    const QByteArray path = QFile::encodeName(devicePath);
    struct stat info = {};
    if (stat(path.constData(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    if (access(path.constData(), R_OK | W_OK) != 0) return false;
    {
        QMutexLocker lock(&heldMutex());
        if (heldHere().contains(info.st_rdev)) return false;
    }
    return !heldElsewhere(info, false);
}

bool isHeldByAnotherProcess(const QString& devicePath)
{
    struct stat info = {};
    if (stat(QFile::encodeName(devicePath).constData(), &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    return heldElsewhere(info, true);
}

bool isHeldByAnotherDescriptor(int fd)
{
    struct stat device = {};
    if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return false;
    if (heldElsewhere(device, true)) return true;
    // Our own descriptors, which the look at other processes passes over.
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return false;
    bool held = false;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int other = QByteArray(entry->d_name).toInt();
        if (other == fd || other == dirfd(fds)) continue;
        struct stat info = {};
        if (fstat(other, &info) == 0 && S_ISCHR(info.st_mode) && keyOf(info) == keyOf(device)) {
            held = true;
            break;
        }
    }
    closedir(fds);
    return held;
}

bool isDeviceHeldHere(unsigned long long deviceNumber)
{
    QMutexLocker lock(&heldMutex());
    return heldHere().contains(deviceNumber);
}

void noteDeviceHeld(unsigned long long deviceNumber, bool held)
{
    QMutexLocker lock(&heldMutex());
    if (held)
        heldHere().insert(deviceNumber);
    else
        heldHere().remove(deviceNumber);
}

} // namespace platform
