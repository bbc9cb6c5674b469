// UUCP lock files: their name, their contents, when they are stale, and taking and letting go
// of one in lock folders of the test's own.
#include "HangGuard.h"
#include "PortHolder.h"
#include "platform/PortLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <optional>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::PortLock;

namespace
{

// An empty array comes back both for an empty file and for one that cannot be opened; tests that
// must tell them apart check existence separately.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY here returns only from this helper, so the calling test carries on after the
// failure is recorded.
void writeFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

// What a folder holds, to compare before and after: every entry with its kind and inode, where a
// link leads, and a file's size and (when small) contents. Nothing is followed or opened but
// small regular files.
QStringList snapshot(const QString& folder)
{
    QStringList entries;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(
             QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat info = {};
        // lstat keeps links from being followed; an entry gone between listing and lstat is
        // skipped.
        if (lstat(path.constData(), &info) != 0) continue;
        // The mode is written in octal so type and permission bits both compare, and the inode
        // catches a file replaced under the same name.
        QString entry =
            QStringLiteral("%1 %2 %3").arg(name).arg(info.st_mode, 0, 8).arg(info.st_ino);
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.constData(), target, sizeof target);
            // readlink does not add a terminating NUL and returns -1 on error, so the length is
            // passed explicitly and clamped to 0.
            entry += QStringLiteral(" -> ") + QString::fromLocal8Bit(target, qMax<ssize_t>(n, 0));
        } else if (S_ISREG(info.st_mode)) {
            entry += QStringLiteral(" size %1").arg(info.st_size);
            // Larger files are compared by size only, so the 100 MB plant is never read into
            // memory here.
            if (info.st_size <= 1024)
                entry +=
                    QLatin1Char(' ') + QString::fromLatin1(readFile(dir.filePath(name)).toHex());
        }
        entries.append(entry);
    }
    return entries;
}

// The most memory this process has held so far, in KiB.
long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB and only grows, so the difference of two readings is how far
    // the peak rose in between.
    return usage.ru_maxrss;
}

} // namespace

class PortLockTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void lockFileName_data();
    void lockFileName();
    void lockFileNameFollowsLinks();
    void contents();
    void pidFromContents_data();
    void pidFromContents();
    void staleness_data();
    void staleness();
    void takesAndLetsGo();
    void liveForeignLockRefuses_data();
    void liveForeignLockRefuses();
    void staleLockIsReplaced_data();
    void staleLockIsReplaced();
    void fallsBackToTheNextFolder();
    void withoutWritableFolderGoesWithoutLockFile_data();
    void withoutWritableFolderGoesWithoutLockFile();
    void plantedLockFileBlocksAndIsLeftAlone_data();
    void plantedLockFileBlocksAndIsLeftAlone();
    void plantedTemporaryNameIsLeftAlone();
    void leavesAnotherProgramsFileAlone_data();
    void leavesAnotherProgramsFileAlone();

private:
    // Held in an optional so init can build a fresh folder before every test; emplace destroys the
    // previous QTemporaryDir, which removes its contents.
    std::optional<QTemporaryDir> m_dir;
    QString m_folder;
};

// QTest calls init before each test function and each of its data rows, so every row starts from
// an empty folder.
void PortLockTest::init()
{
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    m_folder = m_dir->path();
}

void PortLockTest::lockFileName_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("name");
    // The name is "LCK.." followed by the path below /dev with slashes turned to underscores;
    // outside /dev only the last path component is kept.
    QTest::newRow("usb adapter") << "/dev/ttyUSB0"
                                 << "LCK..ttyUSB0";
    QTest::newRow("on-board port") << "/dev/ttyS12"
                                   << "LCK..ttyS12";
    QTest::newRow("below a subfolder") << "/dev/pts/3"
                                       << "LCK..pts_3";
    QTest::newRow("two folders down") << "/dev/usb/tty/7"
                                      << "LCK..usb_tty_7";
    QTest::newRow("outside /dev") << "/srv/radio/ttyK3"
                                  << "LCK..ttyK3";
}

void PortLockTest::lockFileName()
{
    QFETCH(QString, device);
    QFETCH(QString, name);
    QCOMPARE(platform::lockFileName(device), name);
}

void PortLockTest::lockFileNameFollowsLinks()
{
    // A by-id link and the device it leads to are one device: one lock file.
    int master = -1, slave = -1;
    QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    const QString device = QString::fromLocal8Bit(ttyname(slave));
    const QString link = m_dir->filePath(QStringLiteral("usb-Radio-if00"));
    QVERIFY(QFile::link(device, link));
    // mid(5) drops the "/dev/" of the ttyname result, so for example /dev/pts/3 gives LCK..pts_3.
    const QString expected =
        QStringLiteral("LCK..") + device.mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    QCOMPARE(platform::lockFileName(link), expected);
    QCOMPARE(platform::lockFileName(device), expected);
    ::close(master);
    ::close(slave);
}

void PortLockTest::contents()
{
    // The pid is right-aligned in ten characters and followed by a newline, eleven bytes in all; a
    // ten-digit pid fills the field with no padding.
    QCOMPARE(platform::lockFileContents(1234), QByteArray("      1234\n"));
    QCOMPARE(platform::lockFileContents(4194303), QByteArray("   4194303\n"));
    QCOMPARE(platform::lockFileContents(2147483647), QByteArray("2147483647\n"));
}

// Only decimal digits, with optional blank padding and newline, name a pid; zero, signs, eleven
// digits, two numbers, words and binary data name none. 4294967296 has ten digits yet is refused,
// so the length alone does not decide.
void PortLockTest::pidFromContents_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<qint64>("pid"); // 0: names no pid
    QTest::newRow("the usual form") << QByteArray("      1234\n") << qint64(1234);
    QTest::newRow("without padding or newline") << QByteArray("1234") << qint64(1234);
    QTest::newRow("largest pid_t") << QByteArray("2147483647\n") << qint64(2147483647);
    QTest::newRow("empty: still being written") << QByteArray() << qint64(0);
    QTest::newRow("blanks only") << QByteArray("          \n") << qint64(0);
    QTest::newRow("zero") << QByteArray("         0\n") << qint64(0);
    QTest::newRow("negative") << QByteArray("        -5\n") << qint64(0);
    QTest::newRow("signed") << QByteArray("       +12\n") << qint64(0);
    QTest::newRow("too long") << QByteArray("12345678901\n") << qint64(0);
    QTest::newRow("beyond pid_t") << QByteArray("4294967296") << qint64(0);
    QTest::newRow("two numbers") << QByteArray("  12 34\n") << qint64(0);
    QTest::newRow("a name") << QByteArray("minicom\n") << qint64(0);
    QTest::newRow("binary pid") << QByteArray("\xd2\x04\x00\x00", 4) << qint64(0);
}

void PortLockTest::pidFromContents()
{
    QFETCH(QByteArray, contents);
    QFETCH(qint64, pid);
    const std::optional<qint64> read = platform::lockFilePid(contents);
    // value_or(0) folds "no pid" into the 0 the table uses for it.
    QCOMPARE(read.value_or(0), pid);
}

// A lock is stale only when its pid is gone, or is this process's own pid, which the test treats
// as left by an earlier process; an empty file or text that names no pid is not stale, so it keeps
// blocking.
void PortLockTest::staleness_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("stale");
    QTest::newRow("a live process") << "live" << false;
    QTest::newRow("a process that has ended") << "ended" << true;
    QTest::newRow("this process: an earlier one's pid") << "self" << true;
    QTest::newRow("no pid: a program still writing") << "empty" << false;
    QTest::newRow("not a pid") << "garbage" << false;
}

void PortLockTest::staleness()
{
    QFETCH(QString, owner);
    QFETCH(bool, stale);
    const qint64 self = getpid();
    QByteArray contents;
    // For the "live" row the holder stays in scope through the check, so the pid written into
    // contents belongs to a running process when isStaleLock looks.
    std::optional<PortHolder> live;
    if (owner == QLatin1String("live")) {
        live.emplace(PortHolder::LockFile, m_dir->filePath(QStringLiteral("elsewhere")));
        QVERIFY(live->holds());
        contents = platform::lockFileContents(live->pid());
    } else if (owner == QLatin1String("ended")) {
        const qint64 pid = PortHolder::endedProcessId();
        QVERIFY(pid > 0);
        // Confirmed gone here so the row's expectation does not rest on PortHolder alone.
        QVERIFY(!platform::isProcessAlive(pid));
        contents = platform::lockFileContents(pid);
    } else if (owner == QLatin1String("self")) {
        contents = platform::lockFileContents(self);
    } else if (owner == QLatin1String("garbage")) {
        contents = "lock\n";
    }
    // The "empty" row leaves contents as an empty array.
    QCOMPARE(platform::isStaleLock(contents, self), stale);
}

void PortLockTest::takesAndLetsGo()
{
    PortLock lock({m_folder});
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB3")));
    const QString path = m_folder + QStringLiteral("/LCK..ttyUSB3");
    QCOMPARE(lock.lockFilePath(), path);
    QCOMPARE(readFile(path), platform::lockFileContents(getpid()));
    // Others can read the file, so another program can read the pid in it.
    QCOMPARE(QFile::permissions(path) & QFile::ReadOther, QFile::ReadOther);
    // Nothing else is left in the folder: the file is written under a name of its own first.
    QCOMPARE(QDir(m_folder).entryList(QDir::Files), QStringList{"LCK..ttyUSB3"});
    lock.release(-1);
    QVERIFY(!QFile::exists(path));
    // After release both the file and the remembered path are gone.
    QVERIFY(lock.lockFilePath().isEmpty());

    // The destructor lets go too.
    {
        PortLock other({m_folder});
        QVERIFY(other.lockFile(QStringLiteral("/dev/ttyUSB3")));
        QVERIFY(QFile::exists(path));
    }
    QVERIFY(!QFile::exists(path));
}

void PortLockTest::liveForeignLockRefuses_data()
{
    QTest::addColumn<QString>("owner");
    QTest::newRow("a live process") << "live";
    QTest::newRow("being written") << "empty";
    QTest::newRow("not a pid") << "garbage";
}

void PortLockTest::liveForeignLockRefuses()
{
    QFETCH(QString, owner);
    const QString path = m_folder + QStringLiteral("/LCK..ttyUSB0");
    std::optional<PortHolder> live;
    if (owner == QLatin1String("live")) {
        live.emplace(PortHolder::LockFile, path);
        QVERIFY(live->holds());
    } else {
        // The "empty" row writes a zero-length file, the state of a lock file still being written.
        writeFile(path, owner == QLatin1String("garbage") ? "lock\n" : "");
    }
    const QByteArray before = readFile(path);

    PortLock lock({m_folder});
    QVERIFY(!lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    QVERIFY(lock.lockFilePath().isEmpty());
    // What is in the way is named, with the process it names.
    QCOMPARE(lock.blockingFile(), path);
    // Only the live row names a pid; the empty and garbage files name none, which value_or(0)
    // turns into 0.
    QCOMPARE(lock.blockingPid().value_or(0), live ? live->pid() : 0);
    lock.release(-1);
    // The refused attempt and the release leave the other file's contents exactly as they were.
    QCOMPARE(readFile(path), before);
    // Another device's lock is no concern.
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB1")));
    QVERIFY(lock.blockingFile().isEmpty());
}

void PortLockTest::staleLockIsReplaced_data()
{
    QTest::addColumn<QString>("owner");
    QTest::newRow("a process that has ended") << "ended";
    QTest::newRow("this pid, left by an earlier process") << "self";
}

void PortLockTest::staleLockIsReplaced()
{
    QFETCH(QString, owner);
    // Both an ended pid and this process's own pid count as stale, so either way the file is
    // rewritten at the same path with this process's pid.
    const qint64 pid =
        owner == QLatin1String("self") ? qint64(getpid()) : PortHolder::endedProcessId();
    const QString path = m_folder + QStringLiteral("/LCK..ttyACM0");
    writeFile(path, platform::lockFileContents(pid));
    PortLock lock({m_folder});
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyACM0")));
    QCOMPARE(lock.lockFilePath(), path);
    QCOMPARE(readFile(path), platform::lockFileContents(getpid()));
}

void PortLockTest::fallsBackToTheNextFolder()
{
    const QString missing = m_dir->filePath(QStringLiteral("run-lock"));
    const QString fallback = m_dir->filePath(QStringLiteral("var-lock"));
    QVERIFY(QDir().mkpath(fallback));
    // Folders are tried in order; the missing first one is passed over for the second.
    PortLock lock({missing, fallback});
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    QCOMPARE(lock.lockFilePath(), fallback + QStringLiteral("/LCK..ttyUSB0"));
    lock.release(-1);

    // A program that locks in the second folder is seen while we would lock in the first.
    QVERIFY(QDir().mkpath(missing));
    PortHolder other(PortHolder::LockFile, fallback + QStringLiteral("/LCK..ttyUSB0"));
    QVERIFY(other.holds());
    QVERIFY(!lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    QVERIFY(!QFile::exists(missing + QStringLiteral("/LCK..ttyUSB0")));
}

void PortLockTest::withoutWritableFolderGoesWithoutLockFile_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("no such folder") << "missing";
    QTest::newRow("a file, not a folder") << "file";
    // Refused even to root.
    QTest::newRow("read-only file system") << "/proc";
}

// An unusable folder is not an error: locking succeeds with no lock file, and lockFilePath stays
// empty.
void PortLockTest::withoutWritableFolderGoesWithoutLockFile()
{
    QFETCH(QString, folder);
    if (folder == QLatin1String("file")) {
        folder = m_dir->filePath(QStringLiteral("plain"));
        writeFile(folder, "x");
    } else if (folder == QLatin1String("missing")) {
        folder = m_dir->filePath(QStringLiteral("missing"));
    }
    PortLock lock({folder});
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    QVERIFY(lock.lockFilePath().isEmpty());
}

void PortLockTest::plantedLockFileBlocksAndIsLeftAlone_data()
{
    // What a local user can put under the lock file's name: every local user may write the lock
    // folder.
    QTest::addColumn<QString>("plant");
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a directory") << "directory";
    QTest::newRow("a 100 MB file") << "huge";
    // Only the start of a long file is read: that start must not pass for the whole.
    QTest::newRow("a long file that starts as a stale lock file") << "long stale";
    QTest::newRow("a link to a stale lock file of someone else's") << "link to stale";
    QTest::newRow("a link to a FIFO") << "link to fifo";
    QTest::newRow("a link to nowhere") << "dangling link";
}

void PortLockTest::plantedLockFileBlocksAndIsLeftAlone()
{
    QFETCH(QString, plant);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString path = m_folder + QStringLiteral("/LCK..ttyUSB0");
    const QByteArray name = QFile::encodeName(path);
    const QByteArray target = QFile::encodeName(elsewhere.filePath(QStringLiteral("target")));
    if (plant == QLatin1String("fifo")) {
        QCOMPARE(mkfifo(name.constData(), 0644), 0);
    } else if (plant == QLatin1String("directory")) {
        QCOMPARE(mkdir(name.constData(), 0755), 0);
    } else if (plant == QLatin1String("long stale")) {
        const qint64 ended = PortHolder::endedProcessId();
        QVERIFY(ended > 0);
        // Stale contents padded with blanks to 4096 bytes and then "x\n", so the file as a whole
        // names no pid.
        writeFile(path, platform::lockFileContents(ended).leftJustified(4096, ' ') + "x\n");
    } else if (plant == QLatin1String("huge")) {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        // ftruncate makes a 100 MB file without writing its data.
        QCOMPARE(ftruncate(fd, 100 * 1024 * 1024), 0);
        ::close(fd);
    } else {
        // Followed, the stale one would be taken for ours to replace, the FIFO would block.
        if (plant == QLatin1String("link to stale")) {
            const qint64 ended = PortHolder::endedProcessId();
            QVERIFY(ended > 0);
            writeFile(QFile::decodeName(target), platform::lockFileContents(ended));
        } else if (plant == QLatin1String("link to fifo")) {
            QCOMPARE(mkfifo(target.constData(), 0644), 0);
        }
        QCOMPARE(symlink(target.constData(), name.constData()), 0);
    }
    // Taken before locking, for comparison after the release.
    const QStringList folderBefore = snapshot(m_folder);
    const QStringList targetBefore = snapshot(elsewhere.path());
    const long peakBefore = peakKiB();

    PortLock lock({m_folder});
    {
        // Each call that could block on a FIFO runs inside its own HangGuard scope.
        const HangGuard guard(5);
        QVERIFY(!lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    }
    QVERIFY(lock.lockFilePath().isEmpty());
    QCOMPARE(lock.blockingFile(), path);
    // No plant names a pid, so none is reported.
    QVERIFY(!lock.blockingPid());
    // A lock file is a few bytes; nothing large was read.
    QVERIFY2(peakKiB() - peakBefore < 16 * 1024, qPrintable(QString::number(peakKiB())));
    {
        const HangGuard guard(5);
        lock.release(-1);
    }
    // Nothing removed, replaced, followed or written through, and nothing of ours left beside.
    QCOMPARE(snapshot(m_folder), folderBefore);
    QCOMPARE(snapshot(elsewhere.path()), targetBefore);
}

void PortLockTest::plantedTemporaryNameIsLeftAlone()
{
    // The lock file is written under another name first; what others put under names like it
    // is neither written through nor removed.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    writeFile(target, "theirs\n");
    // A link under the name LTMP. followed by this process's pid, pointing outside the lock
    // folder.
    const QString planted = m_folder + QStringLiteral("/LTMP.") + QString::number(getpid());
    QVERIFY(QFile::link(target, planted));
    const QStringList targetBefore = snapshot(elsewhere.path());

    PortLock lock({m_folder});
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    QCOMPARE(lock.lockFilePath(), m_folder + QStringLiteral("/LCK..ttyUSB0"));
    QCOMPARE(readFile(lock.lockFilePath()), platform::lockFileContents(getpid()));
    lock.release(-1);
    // The link still leads to the same target, the target is unchanged, and only the planted link
    // remains in the folder.
    QCOMPARE(QFile::symLinkTarget(planted), target);
    QCOMPARE(snapshot(elsewhere.path()), targetBefore);
    QCOMPARE(QDir(m_folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(planted).fileName()});
}

void PortLockTest::leavesAnotherProgramsFileAlone_data()
{
    QTest::addColumn<QString>("replacement");
    // Someone removed our stale-looking file and took the device's name: it is theirs now.
    QTest::newRow("another program's lock file") << "theirs";
    // Only root may replace our file in the sticky lock folder, but nothing planted there is
    // waited on or followed.
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link to a file with our contents") << "link";
}

void PortLockTest::leavesAnotherProgramsFileAlone()
{
    QFETCH(QString, replacement);
    PortLock lock({m_folder});
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    const QString path = lock.lockFilePath();
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    if (replacement == QLatin1String("theirs")) {
        // Our file is overwritten in place with pid 1, a process that is running.
        writeFile(path, platform::lockFileContents(1));
    } else {
        // Our file is removed first, then a FIFO or a link to a file holding our own contents is
        // put under its name; the link's target looks exactly like our lock file.
        QVERIFY(QFile::remove(path));
        if (replacement == QLatin1String("fifo")) {
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        } else {
            const QString target = elsewhere.filePath(QStringLiteral("ours"));
            writeFile(target, platform::lockFileContents(getpid()));
            QVERIFY(QFile::link(target, path));
        }
    }
    const QStringList folderBefore = snapshot(m_folder);
    const QStringList targetBefore = snapshot(elsewhere.path());
    {
        const HangGuard guard(5);
        lock.release(-1);
    }
    // Release leaves the replacement and anything it leads to untouched, yet still forgets the
    // path.
    QCOMPARE(snapshot(m_folder), folderBefore);
    QCOMPARE(snapshot(elsewhere.path()), targetBefore);
    QVERIFY(lock.lockFilePath().isEmpty());
}

QTEST_MAIN(PortLockTest)
#include "tst_portlock.moc"
