// The serial port object on a real pseudo-terminal: the test holds the other side, as the radio
// would.
#include "HangGuard.h"
#include "PortHolder.h"
#include "Recorders.h"
#include "platform/MSComm.h"
#include "platform/PortLock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using platform::CommError;
using platform::MSComm;

namespace
{

// The port number the tests give their pseudo-terminal.
constexpr short kPort = 7;
const char kPortVariable[] = "QUARROW_COM7";

// A pseudo-terminal pair: the program opens the slave by its path, the test plays the device on
// the master. The test keeps a slave descriptor too, so that it can read the line settings and
// so that master reads work before the program opens the port.
struct Pty {
    Pty()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) qFatal("openpty failed");
        path = QString::fromLocal8Bit(ttyname(slave));
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty()
    {
        closeMaster();
        if (slave >= 0) ::close(slave);
    }
    void closeMaster()
    {
        if (master >= 0) ::close(master);
        master = -1;
    }
    // Waits while the terminal is full: for what it holds, or with `drain` letting the port
    // take its input meanwhile.
    void write(const QByteArray& bytes, bool drain = false) const
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.constData() + done, bytes.size() - done);
            if (n > 0)
                done += n;
            else if (drain)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            else
                QThread::msleep(1);
        }
    }
    // What the device received, waiting up to `timeoutMs` for `count` bytes.
    QByteArray read(qsizetype count, int timeoutMs = 2000) const
    {
        QByteArray bytes;
        QDeadlineTimer deadline(timeoutMs);
        while (bytes.size() < count && !deadline.hasExpired()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0) bytes.append(chunk, n);
        }
        return bytes;
    }
    termios lineSettings() const
    {
        termios tio{};
        tcgetattr(slave, &tio);
        return tio;
    }
    int exclusive() const
    {
        int flag = -1;
        ioctl(slave, TIOCGEXCL, &flag);
        return flag;
    }
    // Where a program that locks this device keeps its lock file.
    QString lockFile() const { return QStringLiteral("/run/lock/") + platform::lockFileName(path); }
    QByteArray lockFileContents() const
    {
        QFile file(lockFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    int master = -1;
    int slave = -1;
    QString path;
};

// The exclusive flag of a device that the test holds no descriptor of: root alone may open it
// while the flag is set, and sees it.
int exclusiveOf(const QString& device)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    int flag = -1;
    ioctl(fd, TIOCGEXCL, &flag);
    ::close(fd);
    return flag;
}

// A file system entry as a test compares it before and after: its kind, where a link leads.
QString entryOf(const QString& path)
{
    struct stat info = {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0) return QStringLiteral("none");
    QString entry = QString::number(info.st_mode, 8);
    if (S_ISLNK(info.st_mode)) entry += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
    return entry;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

class MSCommTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void defaults();
    void settingsReachTheDevice_data();
    void settingsReachTheDevice();
    void settingsChangeWhileOpen();
    void invalidSettingsAreRefused_data();
    void invalidSettingsAreRefused();
    void invalidPropertyValues();
    void portNumberErrors_data();
    void portNumberErrors();
    void closedPortRaises8018();
    void openPortRefusesChanges();
    void secondPortObjectIsRefused();
    void exclusiveOnlyWhileOpen();
    void otherHolderIsRefused_data();
    void otherHolderIsRefused();
    void holdsThePortWhileOpen();
    void deviceLossAndDestructionLetGo();
    void lockFileInTheWayIsNamed_data();
    void lockFileInTheWayIsNamed();
    void staleExclusiveFlagIsCleared();
    void notASerialDevice();
    void inputTakesBytesThatArrivedDuringAPause();
    void inputInReceiveHandler_data();
    void inputInReceiveHandler();
    void inputLenLimitsOneRead();
    void discardingInput_data();
    void discardingInput();
    void everyByteValuePassesBothWays_data();
    void everyByteValuePassesBothWays();
    void receiveEventFollowsThreshold_data();
    void receiveEventFollowsThreshold();
    void receiveEventHandlerMayClosePort();
    void unreadInputStaysBounded();
    void hangUpClosesPortOnce();
    void hangUpFoundByInputAfterPause();
    void hangUpFoundByOutput();
    void reopensWhenDeviceIsBack();
    void largeOutputArrivesCompleteAndInOrder();
    void outputKeepsOrderBehindQueue();
    void closeDropsWhatWasQueued();

private:
    std::unique_ptr<Pty> m_pty;
    std::unique_ptr<MSComm> m_comm;
    void openPort();
};

void MSCommTest::init()
{
    m_pty = std::make_unique<Pty>();
    qputenv(kPortVariable, m_pty->path.toLocal8Bit());
    m_comm = std::make_unique<MSComm>();
}

void MSCommTest::cleanup()
{
    m_comm.reset();
    // A test that failed half-way leaves no lock file behind for this device.
    QFile::remove(m_pty->lockFile());
    m_pty.reset();
    qunsetenv(kPortVariable);
}

void MSCommTest::openPort()
{
    m_comm->setCommPort(kPort);
    m_comm->setSettings(QStringLiteral("38400,N,8,1"));
    m_comm->setPortOpen(true);
    QVERIFY(m_comm->PortOpen());
}

void MSCommTest::defaults()
{
    QCOMPARE(m_comm->CommPort(), short(1));
    QCOMPARE(m_comm->Settings(), QStringLiteral("9600,N,8,1"));
    QVERIFY(!m_comm->PortOpen());
    QVERIFY(!m_comm->DTREnable());
    QVERIFY(!m_comm->RTSEnable());
    QCOMPARE(m_comm->RThreshold(), short(0));
    QCOMPARE(m_comm->InputLen(), short(0));
    QCOMPARE(m_comm->InputMode(), 0);
    QCOMPARE(m_comm->CommEvent(), short(0));
    QCOMPARE(m_comm->OutBufferCount(), 0);
    QCOMPARE(m_comm->InBufferCount(), 0);
}

void MSCommTest::settingsReachTheDevice_data()
{
    // A pseudo-terminal keeps the speed and the stop bits but always reads back 8 bits without
    // parity; the rest of the mapping is checked on termios values alone.
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("reported");
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("twoStopBits");
    QTest::newRow("default") << "38400,N,8,1"
                             << "38400,N,8,1" << int(B38400) << false;
    QTest::newRow("4800 odd 7 2") << "4800,O,7,2"
                                  << "4800,O,7,2" << int(B4800) << true;
    QTest::newRow("9600 even 5") << "9600,E,5,1"
                                 << "9600,E,5,1" << int(B9600) << false;
    QTest::newRow("19200 none 6 2") << "19200,N,6,2"
                                    << "19200,N,6,2" << int(B19200) << true;
    QTest::newRow("lower case parity") << "9600,e,8,1"
                                       << "9600,E,8,1" << int(B9600) << false;
}

void MSCommTest::settingsReachTheDevice()
{
    QFETCH(QString, settings);
    QFETCH(QString, reported);
    QFETCH(int, speed);
    QFETCH(bool, twoStopBits);
    // Something else on the device first, so that every value has to be put there.
    termios before = m_pty->lineSettings();
    cfsetspeed(&before, B1200);
    before.c_cflag ^= CSTOPB;
    before.c_iflag |= IXON | IXOFF | ICRNL;
    before.c_lflag |= ICANON | ECHO;
    before.c_cc[VMIN] = 0;
    tcsetattr(m_pty->slave, TCSANOW, &before);

    m_comm->setCommPort(kPort);
    m_comm->setSettings(settings);
    QCOMPARE(m_comm->Settings(), reported);
    m_comm->setPortOpen(true);

    const termios tio = m_pty->lineSettings();
    QCOMPARE(int(cfgetispeed(&tio)), speed);
    QCOMPARE(int(cfgetospeed(&tio)), speed);
    QCOMPARE(bool(tio.c_cflag & CSTOPB), twoStopBits);
    QVERIFY(!(tio.c_cflag & CRTSCTS));
    QVERIFY(tio.c_cflag & CREAD);
    QVERIFY(tio.c_cflag & CLOCAL);
    QCOMPARE(int(tio.c_iflag & (IXON | IXOFF | IXANY | ISTRIP | ICRNL | INLCR | IGNCR)), 0);
    QCOMPARE(int(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)), 0);
    QCOMPARE(int(tio.c_oflag & OPOST), 0);
    // A pseudo-terminal has no line errors to mark: its bytes take the tty's raw path.
    QCOMPARE(int(tio.c_iflag & (PARMRK | INPCK | BRKINT)), 0);
    QCOMPARE(int(tio.c_cc[VMIN]), 1);
    QCOMPARE(int(tio.c_cc[VTIME]), 0);
}

void MSCommTest::settingsChangeWhileOpen()
{
    openPort();
    m_comm->setSettings(QStringLiteral("4800,E,7,2"));
    QCOMPARE(m_comm->Settings(), QStringLiteral("4800,E,7,2"));
    const termios tio = m_pty->lineSettings();
    QCOMPARE(cfgetospeed(&tio), speed_t(B4800));
    QVERIFY(tio.c_cflag & CSTOPB);
}

void MSCommTest::invalidSettingsAreRefused_data()
{
    QTest::addColumn<QString>("settings");
    for (const char* text :
         {"", "38400", "38400,N,8", "38400,N,8,1,", "38400,X,8,1", "38400,M,8,1", "38400,N,9,1",
          "38400,N,4,1", "38400,N,8,0", "38400,N,8,3", "38400,N,8,1.5", "12345,N,8,1",
          "-9600,N,8,1", "abc,N,8,1", "38400,,8,1", "38400,NN,8,1"})
        QTest::newRow(*text ? text : "empty") << QString::fromLatin1(text);
}

void MSCommTest::invalidSettingsAreRefused()
{
    QFETCH(QString, settings);
    m_comm->setSettings(QStringLiteral("19200,E,7,1"));
    try {
        m_comm->setSettings(settings);
        QFAIL("accepted");
    } catch (const CommError& error) {
        QCOMPARE(error.number, 380);
        QCOMPARE(error.description, QStringLiteral("Invalid property value"));
    }
    QCOMPARE(m_comm->Settings(), QStringLiteral("19200,E,7,1"));
}

void MSCommTest::invalidPropertyValues()
{
    const auto raises380 = [](const std::function<void()>& set) {
        try {
            set();
        } catch (const CommError& error) {
            return error.number == 380;
        }
        return false;
    };
    QVERIFY(raises380([&] { m_comm->setInputLen(-1); }));
    QVERIFY(raises380([&] { m_comm->setInputMode(2); }));
    QVERIFY(raises380([&] { m_comm->setRThreshold(-1); }));
    m_comm->setInputMode(1);
    QCOMPARE(m_comm->InputMode(), 1);
}

void MSCommTest::portNumberErrors_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("override");
    QTest::addColumn<int>("number");
    QTest::newRow("zero") << 0 << QByteArray() << 8002;
    QTest::newRow("negative") << -3 << QByteArray() << 8002;
    QTest::newRow("override to missing path") << 9 << QByteArray("/nonexistent/ttyQ9") << 8002;
    QTest::newRow("beyond the listed ports") << 30 << QByteArray() << 8002;
}

void MSCommTest::portNumberErrors()
{
    QFETCH(int, port);
    QFETCH(QByteArray, override);
    QFETCH(int, number);
    const QByteArray variable = "QUARROW_COM" + QByteArray::number(port);
    qunsetenv(variable);
    if (!override.isEmpty()) qputenv(variable, override);
    try {
        m_comm->setCommPort(short(port));
        m_comm->setPortOpen(true);
        QFAIL("opened");
    } catch (const CommError& error) {
        QCOMPARE(error.number, number);
    }
    qunsetenv(variable);
    QVERIFY(!m_comm->PortOpen());
}

void MSCommTest::closedPortRaises8018()
{
    const auto raises8018 = [](const std::function<void()>& use) {
        try {
            use();
        } catch (const CommError& error) {
            return error.number == 8018;
        }
        return false;
    };
    QVERIFY(raises8018([&] { m_comm->setOutput("id;"); }));
    QVERIFY(raises8018([&] { m_comm->Input(); }));
    openPort();
    m_comm->setPortOpen(false);
    m_comm->setPortOpen(false); // closing a closed port does nothing
    QVERIFY(raises8018([&] { m_comm->setOutput("id;"); }));
    QVERIFY(raises8018([&] { m_comm->Input(); }));
}

void MSCommTest::openPortRefusesChanges()
{
    openPort();
    for (const auto& change : std::initializer_list<std::function<void()>>{
             [&] { m_comm->setPortOpen(true); }, [&] { m_comm->setCommPort(2); }}) {
        try {
            change();
            QFAIL("accepted");
        } catch (const CommError& error) {
            QCOMPARE(error.number, 8005);
        }
    }
    QVERIFY(m_comm->PortOpen());
    QCOMPARE(m_comm->CommPort(), kPort);
}

void MSCommTest::secondPortObjectIsRefused()
{
    openPort();
    MSComm other;
    other.setCommPort(kPort);
    try {
        other.setPortOpen(true);
        QFAIL("second open succeeded");
    } catch (const CommError& error) {
        QCOMPARE(error.number, 8005);
    }
    QVERIFY(!other.PortOpen());
    // The refused attempt leaves the first one working.
    m_comm->setOutput("id;");
    QCOMPARE(m_pty->read(3), QByteArray("id;"));

    m_comm->setPortOpen(false);
    other.setPortOpen(true);
    QVERIFY(other.PortOpen());
}

void MSCommTest::exclusiveOnlyWhileOpen()
{
    const auto exclusive = [&] {
        int flag = -1;
        ioctl(m_pty->slave, TIOCGEXCL, &flag);
        return flag;
    };
    QCOMPARE(exclusive(), 0);
    openPort();
    QCOMPARE(exclusive(), 1);
    // The device outlives our descriptor (the test holds another); the next open must not find
    // it locked.
    m_comm->setPortOpen(false);
    QCOMPARE(exclusive(), 0);
}

void MSCommTest::otherHolderIsRefused_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<int>("exclusiveAfter");
    // Other programs, each with the kind of hold it takes.
    QTest::newRow("open, nothing more") << "plain" << 0;
    QTest::newRow("flock") << "flock" << 0;
    QTest::newRow("exclusive mode") << "exclusive" << 1;
    QTest::newRow("lock file") << "lock file" << 0;
    // One kind at a time, without a process that the look at open descriptors would find.
    QTest::newRow("flock alone") << "flock here" << 0;
    QTest::newRow("exclusive flag alone") << "exclusive here" << 1;
}

void MSCommTest::otherHolderIsRefused()
{
    QFETCH(QString, holder);
    QFETCH(int, exclusiveAfter);
    std::optional<PortHolder> other;
    int ownLock = -1;
    if (holder == QLatin1String("plain")) {
        other.emplace(PortHolder::Plain, m_pty->path);
    } else if (holder == QLatin1String("flock")) {
        other.emplace(PortHolder::Flock, m_pty->path);
    } else if (holder == QLatin1String("exclusive")) {
        other.emplace(PortHolder::Exclusive, m_pty->path);
    } else if (holder == QLatin1String("lock file")) {
        if (!QFileInfo(QStringLiteral("/run/lock")).isWritable())
            QSKIP("this user may not write /run/lock");
        other.emplace(PortHolder::LockFile, m_pty->lockFile());
    } else if (holder == QLatin1String("flock here")) {
        ownLock = ::open(QFile::encodeName(m_pty->path).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(ownLock >= 0 && flock(ownLock, LOCK_EX | LOCK_NB) == 0);
    } else {
        QCOMPARE(ioctl(m_pty->slave, TIOCEXCL), 0);
    }
    if (other) QVERIFY2(other->holds(), qPrintable(other->answer()));
    const QByteArray lockBefore = m_pty->lockFileContents();
    const termios before = m_pty->lineSettings();

    m_comm->setCommPort(kPort);
    m_comm->setSettings(QStringLiteral("4800,N,8,2"));
    try {
        m_comm->setPortOpen(true);
        QFAIL("opened a port that another holds");
    } catch (const CommError& error) {
        QCOMPARE(error.number, 8005);
    }
    QVERIFY(!m_comm->PortOpen());
    // The holder's device is as it was: settings, exclusive flag, lock file.
    const termios after = m_pty->lineSettings();
    QCOMPARE(cfgetospeed(&after), cfgetospeed(&before));
    QCOMPARE(after.c_cflag & CSTOPB, before.c_cflag & CSTOPB);
    QCOMPARE(m_pty->exclusive(), exclusiveAfter);
    QCOMPARE(m_pty->lockFileContents(), lockBefore);
    QCOMPARE(m_pty->read(1, 50), QByteArray());

    // Once the other program lets go, the port opens.
    if (other) other->release();
    if (ownLock >= 0) ::close(ownLock);
    if (holder == QLatin1String("exclusive here")) ioctl(m_pty->slave, TIOCNXCL);
    m_comm->setPortOpen(true);
    QVERIFY(m_comm->PortOpen());
}

void MSCommTest::holdsThePortWhileOpen()
{
    const bool lockFolder = QFileInfo(QStringLiteral("/run/lock")).isWritable();
    openPort();
    if (lockFolder) QCOMPARE(m_pty->lockFileContents(), platform::lockFileContents(getpid()));
    QCOMPARE(m_pty->exclusive(), 1);
    {
        PortHolder other(PortHolder::Flock, m_pty->path);
        QVERIFY2(other.answer().startsWith(QLatin1String("busy")), qPrintable(other.answer()));
    }
    m_comm->setPortOpen(false);
    QVERIFY(!QFile::exists(m_pty->lockFile()));
    QCOMPARE(m_pty->exclusive(), 0);
    PortHolder other(PortHolder::Flock, m_pty->path);
    QVERIFY2(other.holds(), qPrintable(other.answer()));
}

void MSCommTest::deviceLossAndDestructionLetGo()
{
    openPort();
    const QString lockFile = m_pty->lockFile();
    const bool lockFolder = QFileInfo(QStringLiteral("/run/lock")).isWritable();
    QCOMPARE(QFile::exists(lockFile), lockFolder);
    QSignalSpy lost(m_comm.get(), &MSComm::DeviceLost);
    m_pty->closeMaster();
    QVERIFY(lost.wait(2000));
    QVERIFY(!QFile::exists(lockFile));

    // The program ends with the port open.
    m_pty = std::make_unique<Pty>();
    qputenv(kPortVariable, m_pty->path.toLocal8Bit());
    openPort();
    QCOMPARE(QFile::exists(m_pty->lockFile()), lockFolder);
    m_comm.reset();
    QVERIFY(!QFile::exists(m_pty->lockFile()));
    QCOMPARE(m_pty->exclusive(), 0);
}

void MSCommTest::lockFileInTheWayIsNamed_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("a live program's lock file") << "live";
    QTest::newRow("not a pid") << "garbage";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a directory") << "directory";
    QTest::newRow("a 100 MB file") << "huge";
    QTest::newRow("a link to a file of the test's") << "link";
}

void MSCommTest::lockFileInTheWayIsNamed()
{
    QFETCH(QString, plant);
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    QVERIFY(folder.isValid() && elsewhere.isValid());
    MSComm::setLockFolders({folder.path()});
    const auto restore = qScopeGuard([] { MSComm::setLockFolders({}); });
    m_comm = std::make_unique<MSComm>();

    const QString path = folder.filePath(platform::lockFileName(m_pty->path));
    const QByteArray name = QFile::encodeName(path);
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    const QByteArray targetContents = platform::lockFileContents(PortHolder::endedProcessId());
    std::optional<PortHolder> live;
    if (plant == QLatin1String("live")) {
        live.emplace(PortHolder::LockFile, path);
        QVERIFY2(live->holds(), qPrintable(live->answer()));
    } else if (plant == QLatin1String("garbage")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("lock\n");
    } else if (plant == QLatin1String("fifo")) {
        QCOMPARE(mkfifo(name.constData(), 0644), 0);
    } else if (plant == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(path));
    } else if (plant == QLatin1String("huge")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(100 * 1024 * 1024));
    } else {
        // A stale lock behind it: followed, it would be replaced by ours.
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(targetContents);
        file.close();
        QVERIFY(QFile::link(target, path));
    }
    const QString entryBefore = entryOf(path);
    const termios before = m_pty->lineSettings();

    m_comm->setCommPort(kPort);
    m_comm->setSettings(QStringLiteral("4800,N,8,2"));
    {
        const HangGuard guard(5);
        try {
            m_comm->setPortOpen(true);
            QFAIL("opened a port behind a lock file");
        } catch (const CommError& error) {
            QCOMPARE(error.number, 8005);
            QCOMPARE(error.lockFile, path);
            QCOMPARE(error.lockPid.value_or(0), live ? live->pid() : 0);
        }
    }
    QVERIFY(!m_comm->PortOpen());
    // Neither the device nor what is in the way was touched.
    const termios after = m_pty->lineSettings();
    QCOMPARE(cfgetospeed(&after), cfgetospeed(&before));
    QCOMPARE(m_pty->exclusive(), 0);
    QCOMPARE(m_pty->read(1, 50), QByteArray());
    QCOMPARE(entryOf(path), entryBefore);
    if (plant == QLatin1String("link")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), targetContents);
    }

    // Once it is gone, the port opens and takes the name.
    if (live)
        live->release();
    else if (plant == QLatin1String("directory"))
        QVERIFY(QDir().rmdir(path));
    else
        QVERIFY(QFile::remove(path));
    m_comm->setPortOpen(true);
    QVERIFY(m_comm->PortOpen());
    QFile ours(path);
    QVERIFY(ours.open(QIODevice::ReadOnly));
    QCOMPARE(ours.readAll(), platform::lockFileContents(getpid()));
    m_comm->setPortOpen(false);
    QVERIFY(!QFile::exists(path));
}

void MSCommTest::staleExclusiveFlagIsCleared()
{
    // Anyone else is refused the open by the kernel while the flag is set.
    if (geteuid() != 0) QSKIP("only root may open a terminal in exclusive mode");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    MSComm::setLockFolders({folder.path()});
    const auto restore = qScopeGuard([] { MSComm::setLockFolders({}); });
    m_comm = std::make_unique<MSComm>();
    // Only the other side stays open, as a radio behind a pseudo-terminal keeps it.
    ::close(m_pty->slave);
    m_pty->slave = -1;

    PortHolder killed(PortHolder::Exclusive, m_pty->path);
    QVERIFY2(killed.holds(), qPrintable(killed.answer()));
    killed.kill();
    // The flag outlived the program that set it, with nobody holding the device.
    QCOMPARE(exclusiveOf(m_pty->path), 1);

    openPort();
    m_comm->setOutput("id;");
    QCOMPARE(m_pty->read(3), QByteArray("id;"));
    QCOMPARE(exclusiveOf(m_pty->path), 1);
    m_comm->setPortOpen(false);
    QCOMPARE(exclusiveOf(m_pty->path), 0);
}

void MSCommTest::notASerialDevice()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plain"));
    QFile(file).open(QIODevice::WriteOnly);
    for (const QString& path : {file, QStringLiteral("/dev/null")}) {
        qputenv(kPortVariable, path.toLocal8Bit());
        m_comm->setCommPort(kPort);
        try {
            m_comm->setPortOpen(true);
            QFAIL("opened");
        } catch (const CommError& error) {
            QVERIFY(error.number != 8002 && error.number != 8005 && error.number != 8018);
            QVERIFY2(error.description.contains(path) &&
                         error.description.contains(QLatin1String("not a serial device")),
                     qPrintable(error.description));
        }
        QVERIFY(!m_comm->PortOpen());
    }
}

void MSCommTest::inputTakesBytesThatArrivedDuringAPause()
{
    openPort();
    m_comm->setRThreshold(1);
    QSignalSpy events(m_comm.get(), &MSComm::OnComm);
    m_comm->setOutput("id;");
    QCOMPARE(m_pty->read(3), QByteArray("id;"));
    m_pty->write("ID0");
    m_pty->write("17;");
    platform::blockingSleep(50); // no event runs: the bytes are still in the device
    QCOMPARE(m_comm->Input(), QByteArray("ID017;"));
    QCOMPARE(m_comm->Input(), QByteArray());
    // What Input took raises no receive event afterwards.
    QTest::qWait(50);
    QCOMPARE(events.count(), 0);
}

void MSCommTest::inputInReceiveHandler_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QByteArray>("taken");
    // Input right away: what the event announced.
    QTest::newRow("input at once") << "input" << QByteArray("FA1;");
    // The radio talks during a pause in the handler: Input takes that too.
    QTest::newRow("pause, then input") << "pause input" << QByteArray("FA1;FA2;");
    // A handler that takes nothing: a later Input outside it still reads the device.
    QTest::newRow("input later, outside") << "later" << QByteArray("FA1;FA2;");
}

void MSCommTest::inputInReceiveHandler()
{
    QFETCH(QString, handler);
    QFETCH(QByteArray, taken);
    openPort();
    m_comm->setRThreshold(1);
    QByteArray got;
    bool handled = false;
    connect(m_comm.get(), &MSComm::OnComm, this, [&] {
        if (handled) return;
        handled = true;
        if (handler == QLatin1String("later")) return;
        if (handler.startsWith(QLatin1String("pause"))) {
            m_pty->write("FA2;");
            platform::Sleep(50);
        }
        got = m_comm->Input();
    });
    m_pty->write("FA1;");
    QVERIFY(waitUntil([&] { return handled; }));
    if (handler == QLatin1String("later")) {
        m_pty->write("FA2;");
        platform::blockingSleep(50); // no event runs: the bytes are still in the device
        got = m_comm->Input();
    }
    QCOMPARE(got, taken);
}

void MSCommTest::inputLenLimitsOneRead()
{
    openPort();
    m_pty->write("FA00014060000;");
    platform::blockingSleep(20);
    m_comm->setInputLen(4);
    QCOMPARE(m_comm->Input(), QByteArray("FA00"));
    QCOMPARE(m_comm->InBufferCount(), 10);
    m_comm->setInputLen(0);
    QCOMPARE(m_comm->Input(), QByteArray("014060000;"));
}

void MSCommTest::discardingInput_data()
{
    QTest::addColumn<bool>("readIntoBuffer");
    QTest::newRow("read into the buffer") << true;
    QTest::newRow("still in the device") << false;
}

void MSCommTest::discardingInput()
{
    QFETCH(bool, readIntoBuffer);
    openPort();
    m_pty->write("FA00014060010;FA000140");
    platform::blockingSleep(20);
    if (readIntoBuffer) QCOMPARE(m_comm->InBufferCount(), 22);
    m_comm->setInBufferCount(0);
    QCOMPARE(m_comm->InBufferCount(), 0);
    m_pty->write("ID017;");
    platform::blockingSleep(20);
    QCOMPARE(m_comm->Input(), QByteArray("ID017;"));

    try {
        m_comm->setInBufferCount(5);
        QFAIL("accepted");
    } catch (const CommError& error) {
        QCOMPARE(error.number, 380);
    }
    m_comm->setPortOpen(false);
    try {
        m_comm->setInBufferCount(0);
        QFAIL("accepted");
    } catch (const CommError& error) {
        QCOMPARE(error.number, 8018);
    }
}

void MSCommTest::everyByteValuePassesBothWays_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("marking");
    QTest::addColumn<int>("rounds");
    // Marking: the kernel doubles a literal 0xFF and the port undoes it, as on a serial port.
    // 200 rounds (50 KiB) mostly land straight in a receive buffer that has grown; a short answer
    // is read through a block of its own.
    QTest::newRow("8N1") << "38400,N,8,1" << false << 2;
    QTest::newRow("even parity checked") << "9600,E,8,1" << false << 2;
    QTest::newRow("8N1, marked") << "38400,N,8,1" << true << 2;
    QTest::newRow("even parity checked, marked") << "9600,E,8,1" << true << 2;
    QTest::newRow("8N1, 50 KiB") << "38400,N,8,1" << false << 200;
    QTest::newRow("8N1, marked, 50 KiB") << "38400,N,8,1" << true << 200;
}

void MSCommTest::everyByteValuePassesBothWays()
{
    QFETCH(QString, settings);
    QFETCH(bool, marking);
    QFETCH(int, rounds);
    MSComm::setMarkingOnPseudoTerminals(marking);
    const auto unmark = qScopeGuard([] { MSComm::setMarkingOnPseudoTerminals(false); });
    m_comm->setCommPort(kPort);
    m_comm->setSettings(settings);
    m_comm->setPortOpen(true);
    QCOMPARE(bool(m_pty->lineSettings().c_iflag & PARMRK), marking);
    m_comm->setRThreshold(1);
    QByteArray received;
    QList<short> codes;
    // The large rows leave the bytes in the port until the end, so that its buffer grows and
    // most reads land in it directly.
    const bool holding = rounds > 2;
    connect(m_comm.get(), &MSComm::OnComm, this, [&] {
        codes.append(m_comm->CommEvent());
        if (m_comm->CommEvent() == platform::comEvReceive && !holding) received += m_comm->Input();
    });
    // Every value in rounds, each followed by its number so that no two reads look alike, and the
    // byte sequences a marking tty uses for its own reports.
    QByteArray bytes;
    for (int round = 0; round < rounds; ++round)
        bytes += everyByteValue() + char(round);
    bytes += QByteArray("\xff\x00\x00\xff\x00X\xff\xff\x1a", 9);
    m_pty->write(bytes, true);
    if (holding) {
        QVERIFY(waitUntil([&] { return m_comm->InBufferCount() >= bytes.size(); }));
        received = m_comm->Input();
    }
    QVERIFY(waitUntil([&] { return received.size() >= bytes.size(); }));
    QCOMPARE(received, bytes);
    // Only receive events: no end-of-file event for byte 26, no line errors for the marks.
    QVERIFY(!codes.isEmpty());
    QCOMPARE(codes.count(platform::comEvReceive), codes.size());

    // Output beyond what the terminal takes at once needs the event loop: see
    // largeOutputArrivesCompleteAndInOrder.
    if (rounds > 2) return;
    m_comm->setOutput(bytes);
    QCOMPARE(m_pty->read(bytes.size()), bytes);
}

void MSCommTest::receiveEventFollowsThreshold_data()
{
    QTest::addColumn<int>("threshold");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("raised");
    QTest::newRow("threshold 0, none") << 0 << 6 << false;
    QTest::newRow("threshold 1") << 1 << 1 << true;
    QTest::newRow("threshold 4, 3 bytes") << 4 << 3 << false;
    QTest::newRow("threshold 4, 4 bytes") << 4 << 4 << true;
}

void MSCommTest::receiveEventFollowsThreshold()
{
    QFETCH(int, threshold);
    QFETCH(int, bytes);
    QFETCH(bool, raised);
    openPort();
    m_comm->setRThreshold(short(threshold));
    QSignalSpy events(m_comm.get(), &MSComm::OnComm);
    m_pty->write(QByteArray("ID017;").left(bytes));
    if (raised) {
        QVERIFY(events.wait(2000));
        QCOMPARE(m_comm->CommEvent(), short(platform::comEvReceive));
    } else {
        QTest::qWait(150);
        QCOMPARE(events.count(), 0);
    }
    // Either way the bytes wait for the next reader.
    QCOMPARE(m_comm->Input(), QByteArray("ID017;").left(bytes));
}

void MSCommTest::receiveEventHandlerMayClosePort()
{
    openPort();
    m_comm->setRThreshold(1);
    int events = 0;
    connect(m_comm.get(), &MSComm::OnComm, this, [&] {
        ++events;
        m_comm->setPortOpen(false);
    });
    m_pty->write("AI2;");
    QVERIFY(waitUntil([&] { return events > 0; }));
    m_pty->write("more");
    QTest::qWait(100);
    QCOMPARE(events, 1);
    QVERIFY(!m_comm->PortOpen());
}

void MSCommTest::unreadInputStaysBounded()
{
    // Nobody reads (no receive event, no reader) while a chatty radio keeps sending: the oldest
    // bytes go, the newest stay, and the overflow is reported once.
    openPort();
    QList<short> codes;
    connect(m_comm.get(), &MSComm::OnComm, this, [&] { codes.append(m_comm->CommEvent()); });
    const qsizetype limit = 1 << 20;
    QByteArray data(limit + limit / 4, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char('A' + (i / 7) % 26);
    std::atomic<bool> written = false;
    std::thread writer([&] {
        m_pty->write(data);
        written = true;
    });
    const bool done = waitUntil([&] { return written.load(); }, 20000);
    writer.join();
    QVERIFY(done);
    QVERIFY(waitUntil([&] { return m_comm->InBufferCount() == limit; }));
    QCOMPARE(codes, QList<short>{platform::comEventRxOver});
    QByteArray kept = m_comm->Input();
    QCOMPARE(kept.size(), limit);
    // The terminal may still have been passing on the last bytes when the count was read; they
    // come with the next read, after the ones kept.
    QTest::qWait(100);
    kept += m_comm->Input();
    QVERIFY(kept.right(limit) == data.right(limit));
    QCOMPARE(codes, QList<short>{platform::comEventRxOver});
}

void MSCommTest::hangUpClosesPortOnce()
{
    openPort();
    m_comm->setRThreshold(1);
    QSignalSpy events(m_comm.get(), &MSComm::OnComm);
    QSignalSpy lost(m_comm.get(), &MSComm::DeviceLost);
    m_pty->closeMaster(); // the adapter is pulled out
    QVERIFY(lost.wait(2000));
    QVERIFY(!m_comm->PortOpen());

    // A hung-up tty stays readable for ever; nothing may keep reacting to it.
    const double cpuBefore = cpuSeconds();
    QTest::qWait(300);
    const double cpuUsed = cpuSeconds() - cpuBefore;
    QCOMPARE(lost.count(), 1);
    QCOMPARE(events.count(), 0);
    QVERIFY2(cpuUsed < 0.1, qPrintable(QString::number(cpuUsed)));

    const QString description = lost.first().first().toString();
    QVERIFY2(description.contains(m_pty->path), qPrintable(description));
    QVERIFY2(description.contains(QLatin1String("closed")), qPrintable(description));
    try {
        m_comm->Input();
        QFAIL("read from a lost port");
    } catch (const CommError& error) {
        QCOMPARE(error.number, 8018);
    }
}

void MSCommTest::hangUpFoundByInputAfterPause()
{
    openPort();
    QSignalSpy lost(m_comm.get(), &MSComm::DeviceLost);
    m_pty->write("ID0");
    platform::blockingSleep(20);
    m_pty->closeMaster();
    // The read raises nothing (the kernel may have dropped what was waiting); the loss is
    // reported later, once, and not from inside the read.
    m_comm->Input();
    QCOMPARE(lost.count(), 0);
    QVERIFY(!m_comm->PortOpen());
    QVERIFY(lost.wait(1000));
    QTest::qWait(100);
    QCOMPARE(lost.count(), 1);
}

void MSCommTest::hangUpFoundByOutput()
{
    openPort();
    QSignalSpy lost(m_comm.get(), &MSComm::DeviceLost);
    m_pty->closeMaster();
    m_comm->setOutput("ai0;"); // no error of its own: the loss report says it all
    QVERIFY(!m_comm->PortOpen());
    QVERIFY(lost.wait(1000));
    QTest::qWait(100);
    QCOMPARE(lost.count(), 1);
}

void MSCommTest::reopensWhenDeviceIsBack()
{
    // A stable name for the adapter, as udev gives one.
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    QVERIFY(QFile::link(m_pty->path, link));
    qputenv(kPortVariable, link.toLocal8Bit());
    openPort();
    QSignalSpy lost(m_comm.get(), &MSComm::DeviceLost);
    m_pty->closeMaster();
    QVERIFY(lost.wait(2000));

    // Pulled out: no device behind the name.
    m_pty.reset();
    try {
        m_comm->setPortOpen(true);
        QFAIL("opened a missing device");
    } catch (const CommError& error) {
        QCOMPARE(error.number, 8002);
    }

    // Plugged in again.
    m_pty = std::make_unique<Pty>();
    QFile::remove(link);
    QVERIFY(QFile::link(m_pty->path, link));
    m_comm->setPortOpen(true);
    QVERIFY(m_comm->PortOpen());
    m_comm->setOutput("id;");
    QCOMPARE(m_pty->read(3), QByteArray("id;"));
    m_pty->write("ID017;");
    QVERIFY(waitUntil([&] { return m_comm->InBufferCount() == 6; }));
    QCOMPARE(m_comm->Input(), QByteArray("ID017;"));
}

void MSCommTest::largeOutputArrivesCompleteAndInOrder()
{
    openPort();
    QByteArray data(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char((i * 131 + i / 256) & 0xFF);
    QSignalSpy drained(m_comm.get(), &MSComm::OutputDrained);

    // A slow device: small reads with gaps.
    QByteArray received;
    std::atomic<qsizetype> receivedSize = 0;
    std::atomic<bool> stop = false;
    std::thread reader([&] {
        const int master = m_pty->master;
        while (!stop && received.size() < data.size()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char chunk[8192];
                const ssize_t n = ::read(master, chunk, sizeof chunk);
                if (n > 0) received.append(chunk, n);
                receivedSize = received.size();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    m_comm->setOutput(data);
    const int queuedAtFirst = m_comm->OutBufferCount();
    QVERIFY(queuedAtFirst > 0);
    QVERIFY(queuedAtFirst < data.size());
    QVERIFY(waitUntil([&] { return drained.count() > 0; }, 30000));
    QCOMPARE(m_comm->OutBufferCount(), 0);
    QTest::qWait(50);
    QCOMPARE(drained.count(), 1);
    QDeadlineTimer deadline(10000);
    while (receivedSize < data.size() && !deadline.hasExpired())
        QThread::msleep(5);
    stop = true;
    reader.join();
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
}

void MSCommTest::outputKeepsOrderBehindQueue()
{
    openPort();
    // Fill the device so that the next writes have to wait in the queue.
    const QByteArray filler(256 * 1024, 'x');
    m_comm->setOutput(filler);
    QVERIFY(m_comm->OutBufferCount() > 0);
    m_comm->setOutput("FA00014060000;");
    m_comm->setOutput("md3;");
    const int queued = m_comm->OutBufferCount();
    QVERIFY(queued > 18);
    const QByteArray expected = filler + "FA00014060000;md3;";
    QByteArray received;
    QVERIFY(waitUntil(
        [&] {
            received += m_pty->read(1, 1);
            return received.size() >= expected.size();
        },
        10000));
    QVERIFY(received == expected);
}

void MSCommTest::closeDropsWhatWasQueued()
{
    openPort();
    m_comm->setOutput(QByteArray(256 * 1024, 'x'));
    QVERIFY(m_comm->OutBufferCount() > 0);
    m_comm->setPortOpen(false);
    QCOMPARE(m_comm->OutBufferCount(), 0);
    QSignalSpy drained(m_comm.get(), &MSComm::OutputDrained);
    m_pty->read(256 * 1024, 200);
    QTest::qWait(50);
    QCOMPARE(drained.count(), 0);
}

QTEST_MAIN(MSCommTest)
#include "tst_mscomm.moc"
