// UUCP lock files: their name, their contents, when they are stale, and taking and letting go
// of one in lock folders of the test's own.
#include "PortHolder.h"
#include "platform/PortLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <pty.h>
#include <unistd.h>

using platform::PortLock;

namespace
{

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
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
    void leavesAnotherProgramsFileAlone();

private:
    std::optional<QTemporaryDir> m_dir;
    QString m_folder;
};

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
    const QString expected =
        QStringLiteral("LCK..") + device.mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    QCOMPARE(platform::lockFileName(link), expected);
    QCOMPARE(platform::lockFileName(device), expected);
    ::close(master);
    ::close(slave);
}

void PortLockTest::contents()
{
    QCOMPARE(platform::lockFileContents(1234), QByteArray("      1234\n"));
    QCOMPARE(platform::lockFileContents(4194303), QByteArray("   4194303\n"));
    QCOMPARE(platform::lockFileContents(2147483647), QByteArray("2147483647\n"));
}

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
    QCOMPARE(read.value_or(0), pid);
}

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
    std::optional<PortHolder> live;
    if (owner == QLatin1String("live")) {
        live.emplace(PortHolder::LockFile, m_dir->filePath(QStringLiteral("elsewhere")));
        QVERIFY(live->holds());
        contents = platform::lockFileContents(live->pid());
    } else if (owner == QLatin1String("ended")) {
        const qint64 pid = PortHolder::endedProcessId();
        QVERIFY(pid > 0);
        QVERIFY(!platform::isProcessAlive(pid));
        contents = platform::lockFileContents(pid);
    } else if (owner == QLatin1String("self")) {
        contents = platform::lockFileContents(self);
    } else if (owner == QLatin1String("garbage")) {
        contents = "lock\n";
    }
    QCOMPARE(platform::isStaleLock(contents, self), stale);
}

void PortLockTest::takesAndLetsGo()
{
    PortLock lock({m_folder});
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB3")));
    const QString path = m_folder + QStringLiteral("/LCK..ttyUSB3");
    QCOMPARE(lock.lockFilePath(), path);
    QCOMPARE(readFile(path), platform::lockFileContents(getpid()));
    QCOMPARE(QFile::permissions(path) & QFile::ReadOther, QFile::ReadOther);
    // Nothing else is left in the folder: the file is written under a name of its own first.
    QCOMPARE(QDir(m_folder).entryList(QDir::Files), QStringList{"LCK..ttyUSB3"});
    lock.release(-1);
    QVERIFY(!QFile::exists(path));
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
        writeFile(path, owner == QLatin1String("garbage") ? "lock\n" : "");
    }
    const QByteArray before = readFile(path);

    PortLock lock({m_folder});
    QVERIFY(!lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    QVERIFY(lock.lockFilePath().isEmpty());
    lock.release(-1);
    QCOMPARE(readFile(path), before);
    // Another device's lock is no concern.
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB1")));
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

void PortLockTest::leavesAnotherProgramsFileAlone()
{
    // Someone removed our stale-looking file and took the device's name: it is theirs now.
    PortLock lock({m_folder});
    QVERIFY(lock.lockFile(QStringLiteral("/dev/ttyUSB0")));
    const QByteArray theirs = platform::lockFileContents(1);
    writeFile(lock.lockFilePath(), theirs);
    const QString path = lock.lockFilePath();
    lock.release(-1);
    QCOMPARE(readFile(path), theirs);
}

QTEST_MAIN(PortLockTest)
#include "tst_portlock.moc"
