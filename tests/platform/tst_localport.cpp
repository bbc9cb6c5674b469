// The local port: a pseudo-terminal behind a symlink, opened by a "program" as a serial port.
#include "PortHolder.h"
#include "RawPort.h"
#include "Recorders.h"
#include "platform/LocalPort.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

namespace
{
// A terminal that this process holds open, as another program holds its own.
class LiveTerminal
{
public:
    LiveTerminal()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
        m_path = QString::fromLocal8Bit(::ptsname(m_master));
        m_slave = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~LiveTerminal()
    {
        if (m_slave >= 0) ::close(m_slave);
        if (m_master >= 0) ::close(m_master);
    }
    QString path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
};
} // namespace

class LocalPortTest : public QObject
{
    Q_OBJECT
private slots:
    void bytesCrossBothWaysUnchanged();
    void servesTheNextProgramWithoutSpinning();
    void linkIsRemovedOnClose();
    void staleLinkIsReplaced();
    void somethingElseInTheWayIsRefused_data();
    void somethingElseInTheWayIsRefused();
    void unreadOutputIsBoundedByDiscarding();
    void eachProgramIsSeenComingAndGoing();

private:
    LiveTerminal m_liveTerminal;
};

void LocalPortTest::bytesCrossBothWaysUnchanged()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    platform::LocalPort port;
    port.open(link);
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), port.devicePath());
    RawPort program(link);
    QVERIFY(program.isOpen());
    const QByteArray all = everyByteValue();
    QVERIFY(program.write(all));
    QByteArray got;
    QVERIFY(waitUntil([&] {
        got += port.read(4096);
        return got.size() >= all.size();
    }));
    QCOMPARE(got, all);
    port.write(all);
    QByteArray back;
    QVERIFY(waitUntil([&] {
        back += program.readAvailable();
        return back.size() >= all.size();
    }));
    QCOMPARE(back, all);
}

void LocalPortTest::servesTheNextProgramWithoutSpinning()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    platform::LocalPort port;
    port.open(link);
    QSignalSpy ready(&port, &platform::LocalPort::readyRead);
    for (int run = 0; run < 2; ++run) {
        RawPort program(link);
        QVERIFY(program.isOpen());
        QVERIFY(program.write("fa;"));
        QVERIFY(ready.wait(2000));
        QCOMPARE(port.read(100), QByteArray("fa;"));
    }
    // The program is gone: no hang-up keeps waking the port.
    ready.clear();
    QTest::qWait(200);
    QCOMPARE(ready.count(), 0);
    QCOMPARE(port.read(100), QByteArray());
}

void LocalPortTest::linkIsRemovedOnClose()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    {
        platform::LocalPort port;
        port.open(link);
        QVERIFY(QFileInfo(link).isSymLink());
    }
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
}

void LocalPortTest::staleLinkIsReplaced()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    // What a run that was killed leaves behind.
    QVERIFY(QFile::link(QStringLiteral("/dev/pts/999"), link));
    platform::LocalPort port;
    port.open(link);
    QCOMPARE(QFileInfo(link).symLinkTarget(), port.devicePath());
}

void LocalPortTest::somethingElseInTheWayIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("link to a file") << QStringLiteral("link");
    QTest::newRow("folder") << QStringLiteral("folder");
    // Another run's local port, or a terminal in use: another process holds what the link names.
    QTest::newRow("link to a live terminal") << QStringLiteral("live");
}

void LocalPortTest::somethingElseInTheWayIsRefused()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    const QString target = dir.filePath(QStringLiteral("target"));
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    std::unique_ptr<PortHolder> holder;
    if (kind == QLatin1String("file")) {
        QVERIFY(QFile::copy(target, link));
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(target, link));
    } else if (kind == QLatin1String("live")) {
        holder = std::make_unique<PortHolder>(PortHolder::Plain, m_liveTerminal.path());
        QVERIFY2(holder->holds(), qPrintable(holder->answer()));
        QVERIFY(QFile::link(m_liveTerminal.path(), link));
    } else {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("radio")));
    }
    const QFileInfo before(link);

    platform::LocalPort port;
    bool refused = false;
    try {
        port.open(link);
    } catch (const platform::Error& error) {
        refused = true;
        QVERIFY(error.description.contains(link));
    }
    QVERIFY(refused);
    QVERIFY(!port.isOpen());
    QVERIFY(!platform::LocalPort::whyNot(link).isEmpty());
    const QFileInfo after(link);
    QCOMPARE(after.isSymLink(), before.isSymLink());
    QCOMPARE(after.isDir(), before.isDir());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep"));
}

void LocalPortTest::unreadOutputIsBoundedByDiscarding()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    platform::LocalPort port;
    port.open(link);
    // Nobody reads: the terminal fills, then the rest waits in the port.
    const QByteArray chunk(4096, 'x');
    for (int i = 0; i < 64 && port.bytesToWrite() == 0; ++i)
        port.write(chunk);
    QVERIFY(port.bytesToWrite() > 0);
    port.discardOutput();
    QCOMPARE(port.bytesToWrite(), 0);
    // A program that opens it now gets what comes next, not the old bytes.
    RawPort program(link);
    QVERIFY(program.isOpen());
    QCOMPARE(program.readAvailable(), QByteArray());
    port.write("MD3;");
    QByteArray got;
    QVERIFY(waitUntil([&] {
        got += program.readAvailable();
        return got.size() >= 4;
    }));
    QCOMPARE(got, QByteArray("MD3;"));
}

// The port tells when a program opens it and when the last one closes it, without being woken
// in between; reset() then gives the next program a raw terminal with nothing left in it.
void LocalPortTest::eachProgramIsSeenComingAndGoing()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    platform::LocalPort port;
    port.open(link);
    QVERIFY(!port.inUse());
    QSignalSpy changes(&port, &platform::LocalPort::inUseChanged);
    {
        RawPort program(link);
        QVERIFY(program.isOpen());
        QVERIFY(changes.wait(2000));
        QCOMPARE(changes.takeFirst().at(0).toBool(), true);
        QVERIFY(port.inUse());
        // It leaves echo and canonical mode on, and bytes for it unread.
        termios tio;
        QCOMPARE(::tcgetattr(program.fd(), &tio), 0);
        tio.c_lflag |= ECHO | ICANON;
        QCOMPARE(::tcsetattr(program.fd(), TCSANOW, &tio), 0);
        port.write("FA00014060000;");
    }
    QVERIFY(changes.wait(2000));
    QCOMPARE(changes.takeFirst().at(0).toBool(), false);
    QVERIFY(!port.inUse());
    port.reset();
    // A look that changes nothing, as a program about to open would find it.
    const int look =
        ::open(QFile::encodeName(port.devicePath()).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    QVERIFY(look >= 0);
    termios tio;
    QCOMPARE(::tcgetattr(look, &tio), 0);
    QCOMPARE(tio.c_lflag & (ECHO | ICANON), tcflag_t(0));
    char byte;
    QCOMPARE(::read(look, &byte, 1), ssize_t(-1));
    ::close(look);
}

QTEST_GUILESS_MAIN(LocalPortTest)
#include "tst_localport.moc"
