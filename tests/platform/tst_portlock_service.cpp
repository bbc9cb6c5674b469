// The built quarrow-serverd against what others leave in the lock folder: a FIFO planted under
// its lock file's name, and what the service itself leaves when it is killed. It runs in a mount
// namespace of this test's own, with an empty tmpfs over /run/lock, so that nothing reaches the
// system's lock folder; the namespace ends with the test. Skipped where it may not be made.
#include "Programs.h"
#include "Recorders.h"
#include "platform/PortLock.h"
#include "sim/SimRadio.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char kLockFolder[] = "/run/lock";

// The service on a device, listening on loopback.
void startService(Program& run, const QString& device, quint16 tcpPort)
{
    run.start({"--port", device, "--tcp-port", QString::number(tcpPort), "--listen", "127.0.0.1"});
    run.process().waitForStarted(5000);
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The terminal's exclusive flag; -1 when the open is refused (EBUSY: set, and we are not root).
int exclusiveOf(const QString& device)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    int flag = -1;
    ioctl(fd, TIOCGEXCL, &flag);
    ::close(fd);
    return flag;
}

} // namespace

class PortLockServiceTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void fifoInPlaceOfTheLockFile();
    void killedServiceLeavesNothingInTheWay();
};

void PortLockServiceTest::initTestCase()
{
    const QString program = programPath("quarrow-serverd");
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    // What is mounted from here on is seen by this process and the services it starts alone,
    // and goes when it ends.
    if (unshare(CLONE_NEWNS) != 0)
        QSKIP(qPrintable(QStringLiteral("unshare is not permitted here: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    QVERIFY2(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, std::strerror(errno));
    if (!QFileInfo(QString::fromLatin1(kLockFolder)).isDir()) QSKIP("this system has no /run/lock");
    QVERIFY2(mount("tmpfs", kLockFolder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   "mode=1777,size=1m") == 0,
             std::strerror(errno));
}

void PortLockServiceTest::fifoInPlaceOfTheLockFile()
{
    sim::SimRadio radio;
    const QString lockFile = QString::fromLatin1(kLockFolder) + QLatin1Char('/') +
                             platform::lockFileName(radio.devicePath());
    const QByteArray fifo = QFile::encodeName(lockFile);
    QCOMPARE(mkfifo(fifo.constData(), 0644), 0);
    const auto removeFifo = qScopeGuard([&] { ::unlink(fifo.constData()); });
    const quint16 port = freeTcpPort();
    Program run;
    startService(run, radio.devicePath(), port);

    // It goes on past the lock file and says which file is in the way.
    QVERIFY2(run.waitForError(QStringLiteral("Lock file %1 names no process").arg(lockFile)),
             qPrintable(run.errorText()));
    // A client is served: taken, and what it sends meets the radio that is not there.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(3000));
    QVERIFY2(run.waitForError(QStringLiteral(" connected (")), qPrintable(run.errorText()));
    client.write("id;");
    QVERIFY2(run.waitForError(QStringLiteral("Port is closed")), qPrintable(run.errorText()));

    QElapsedTimer clock;
    clock.start();
    run.signal(SIGTERM);
    QCOMPARE(run.waitForExit(1000), 0);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 2000));
    struct stat info = {};
    QVERIFY(lstat(fifo.constData(), &info) == 0 && S_ISFIFO(info.st_mode));
    QVERIFY(radio.received().isEmpty());
}

void PortLockServiceTest::killedServiceLeavesNothingInTheWay()
{
    sim::SimRadio radio;
    const QString device = QFileInfo(radio.devicePath()).canonicalFilePath();
    const QString lockFile = QString::fromLatin1(kLockFolder) + QLatin1Char('/') +
                             platform::lockFileName(radio.devicePath());
    qint64 killedPid = 0;
    {
        Program first;
        startService(first, radio.devicePath(), freeTcpPort());
        QVERIFY2(first.waitForError(QStringLiteral("K3 Connected")), qPrintable(first.errorText()));
        killedPid = first.process().processId();
        QCOMPARE(contentsOf(lockFile), platform::lockFileContents(killedPid));
        first.signal(SIGKILL);
        QCOMPARE(first.waitForExit(2000), -1);
        QCOMPARE(first.process().state(), QProcess::NotRunning);
    }
    // What it held stays behind: its lock file, and the exclusive flag on the terminal, which
    // the radio's side keeps alive.
    QCOMPARE(contentsOf(lockFile), platform::lockFileContents(killedPid));
    const int flag = exclusiveOf(device);
    if (flag < 0) QSKIP("only root may open a terminal in exclusive mode");
    QCOMPARE(flag, 1);

    const quint16 port = freeTcpPort();
    Program next;
    startService(next, radio.devicePath(), port);
    QVERIFY2(next.waitForError(QStringLiteral("K3 Connected")), qPrintable(next.errorText()));
    QVERIFY2(!next.errorText().contains(QStringLiteral("already open")),
             qPrintable(next.errorText()));
    QCOMPARE(contentsOf(lockFile), platform::lockFileContents(next.process().processId()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(3000));
    client.write("id;");
    QByteArray reply;
    waitUntil(
        [&] {
            reply += client.readAll();
            return reply.size() >= 6;
        },
        3000);
    QCOMPARE(reply, QByteArray("ID017;"));

    next.signal(SIGTERM);
    QCOMPARE(next.waitForExit(2000), 0);
    QVERIFY(!QFile::exists(lockFile));
    QCOMPARE(exclusiveOf(device), 0);
}

QTEST_GUILESS_MAIN(PortLockServiceTest)
#include "tst_portlock_service.moc"
