// Which device stands behind a COM number, and whether it can be opened now, found out without
// opening it.
#include "platform/DeviceNames.h"
#include "platform/MSComm.h"
#include "window/frmMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// Opens a pseudo-terminal pair and keeps the slave's device name as the path tests hand out. It
// stops the test run if none can be had, and closes both ends when it goes out of scope.
struct Pty {
    Pty()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) qFatal("openpty failed");
        path = QString::fromLocal8Bit(ttyname(slave));
    }
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }
    int master = -1;
    int slave = -1;
    QString path;
};

// Sets an environment variable for one scope.
struct EnvironmentVariable {
    // The destructor unsets the variable, so a value it had before the scope is not restored.
    EnvironmentVariable(const QByteArray& name, const QString& value) : name(name)
    {
        qputenv(name, value.toLocal8Bit());
    }
    ~EnvironmentVariable() { qunsetenv(name); }
    QByteArray name;
};

// Creates the parent directories and writes the file with the given content, replacing any earlier
// one; with no content it leaves an empty file.
void touch(const QString& path, const QByteArray& content = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
}

} // namespace

class DeviceNamesTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void numbersBelowOneNameNoDevice();
    void environmentGivesAPortItsDevice();
    void numbersFollowTheDevicesPresent();
    void discoveryOrdersAdaptersThenUarts();
    void discoveryOnEmptyMachine();
    void availability_data();
    void availability();
    void heldByThisProgramIsNotAvailable();
    void heldByAnotherProgramIsNotAvailable();
    void reusedDeviceNumberIsNotTakenForHeld();
    void probingLeavesTheDeviceAlone();
    void twentyProbesAreQuick();
};

// Clears every override from 1 to 30, so devices found on the machine, not the caller's
// environment, decide what each number names.
void DeviceNamesTest::init()
{
    for (int n = 1; n <= 30; ++n)
        qunsetenv("QUARROW_COM" + QByteArray::number(n));
}

// Zero and negative numbers name nothing, even when an override for COM0 is set.
void DeviceNamesTest::numbersBelowOneNameNoDevice()
{
    EnvironmentVariable zero("QUARROW_COM0", QStringLiteral("/dev/null"));
    QCOMPARE(platform::devicePathForPort(0), QString());
    QCOMPARE(platform::devicePathForPort(-1), QString());
    QVERIFY(!frmMain::IsComPortAvailable(0));
    QVERIFY(!frmMain::IsComPortAvailable(-5));
}

// An override works above the listed range too (COM25). The availability check then rejects the
// path that is not there.
void DeviceNamesTest::environmentGivesAPortItsDevice()
{
    Pty pty;
    EnvironmentVariable three("QUARROW_COM3", pty.path);
    EnvironmentVariable missing("QUARROW_COM4", QStringLiteral("/nonexistent/ttyUSB9"));
    EnvironmentVariable beyond("QUARROW_COM25", pty.path);
    QCOMPARE(platform::devicePathForPort(3), pty.path);
    // The path is taken as it stands, even when nothing is there (opening reports that).
    QCOMPARE(platform::devicePathForPort(4), QStringLiteral("/nonexistent/ttyUSB9"));
    QCOMPARE(platform::devicePathForPort(25), pty.path);
    QVERIFY(frmMain::IsComPortAvailable(3));
    QVERIFY(!frmMain::IsComPortAvailable(4));
}

// Without overrides, port n is the (n-1)th discovered device. QStringList::value gives an empty
// string past the end, so numbers beyond the devices present, and beyond kMaxListedPorts, name
// nothing.
void DeviceNamesTest::numbersFollowTheDevicesPresent()
{
    const QStringList present = platform::discoveredSerialDevices();
    for (int n = 1; n <= platform::kMaxListedPorts; ++n)
        QCOMPARE(platform::devicePathForPort(n), present.value(n - 1));
    QCOMPARE(platform::devicePathForPort(platform::kMaxListedPorts + 1), QString());
    // An override takes one number only; the others keep their devices.
    EnvironmentVariable first("QUARROW_COM1", QStringLiteral("/tmp/radio"));
    QCOMPARE(platform::devicePathForPort(1), QStringLiteral("/tmp/radio"));
    QCOMPARE(platform::devicePathForPort(2), present.value(1));
}

// Builds a fake /dev and /sys under a temporary directory. The expected order is USB adapters by
// number (2 before 10), then ACM devices, then the ttyS ports whose sys type is non-zero. Names
// off those patterns (tty0, ttyUSB, ttyUSBx, ttyAMA0, xttyUSB3 and the rest) are left out, and so
// is ttyS2, which has no type file.
void DeviceNamesTest::discoveryOrdersAdaptersThenUarts()
{
    QTemporaryDir root;
    const QString dev = root.filePath(QStringLiteral("dev"));
    const QString sys = root.filePath(QStringLiteral("sys"));
    for (const char* name :
         {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS10", "ttyUSB10", "ttyUSB2", "ttyACM1", "ttyACM0",
          "tty0", "tty12", "ttyUSB", "ttyUSBx", "console", "ttyAMA0", "ttyprintk", "xttyUSB3"})
        touch(dev + QLatin1Char('/') + QLatin1String(name));
    // ttyS1 and ttyS3 are placeholders without a UART; ttyS2 tells nothing.
    touch(sys + QStringLiteral("/ttyS0/type"), "4\n");
    touch(sys + QStringLiteral("/ttyS1/type"), "0\n");
    touch(sys + QStringLiteral("/ttyS3/type"), "0\n");
    touch(sys + QStringLiteral("/ttyS10/type"), "4\n");
    QStringList expected;
    for (const char* name : {"ttyUSB2", "ttyUSB10", "ttyACM0", "ttyACM1", "ttyS0", "ttyS10"})
        expected << dev + QLatin1Char('/') + QLatin1String(name);
    QCOMPARE(platform::discoveredSerialDevices(dev, sys), expected);
}

// Directories that do not exist yield an empty list rather than an error.
void DeviceNamesTest::discoveryOnEmptyMachine()
{
    QTemporaryDir root;
    QVERIFY(platform::discoveredSerialDevices(root.filePath(QStringLiteral("dev")),
                                              root.filePath(QStringLiteral("sys")))
                .isEmpty());
}

// Only a terminal that opens, directly or through a symbolic link, counts as available. A missing
// path, a regular file, a directory or an empty path does not.
void DeviceNamesTest::availability_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("available");
    QTest::newRow("free pseudo-terminal") << "pty" << true;
    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("plain file") << "file" << false;
    QTest::newRow("directory") << "directory" << false;
    QTest::newRow("link to a free pseudo-terminal") << "link" << true;
    QTest::newRow("empty path") << "empty" << false;
}

// Each case is checked twice, once on the path itself and once through the COM6 override, so both
// routes must agree. The "empty" kind leaves the path empty.
void DeviceNamesTest::availability()
{
    QFETCH(QString, kind);
    QFETCH(bool, available);
    Pty pty;
    QTemporaryDir dir;
    QString path;
    if (kind == QLatin1String("pty")) {
        path = pty.path;
    } else if (kind == QLatin1String("missing")) {
        path = dir.filePath(QStringLiteral("ttyUSB0"));
    } else if (kind == QLatin1String("file")) {
        path = dir.filePath(QStringLiteral("ttyUSB0"));
        touch(path);
    } else if (kind == QLatin1String("directory")) {
        path = dir.path();
    } else if (kind == QLatin1String("link")) {
        path = dir.filePath(QStringLiteral("radio"));
        QVERIFY(QFile::link(pty.path, path));
    }
    QCOMPARE(platform::isDeviceAvailable(path), available);
    EnvironmentVariable port("QUARROW_COM6", path);
    QCOMPARE(frmMain::IsComPortAvailable(6), available);
}

// While this program's own port holds the device, it is unavailable under its own name and under a
// link to it. Closing the port makes it available again.
void DeviceNamesTest::heldByThisProgramIsNotAvailable()
{
    Pty pty;
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    QVERIFY(QFile::link(pty.path, link));
    EnvironmentVariable port("QUARROW_COM2", pty.path);
    platform::MSComm comm;
    comm.setCommPort(2);
    comm.setPortOpen(true);
    QVERIFY(!platform::isDeviceAvailable(pty.path));
    QVERIFY(!platform::isDeviceAvailable(link)); // the same device under another name
    comm.setPortOpen(false);
    QVERIFY(platform::isDeviceAvailable(pty.path));
}

// The holder is a sleeping process with the pseudo-terminal as its standard input, so another
// program has the device open.
void DeviceNamesTest::heldByAnotherProgramIsNotAvailable()
{
    Pty pty;
    QProcess holder;
    holder.setStandardInputFile(pty.path); // the other program holds the device open
    holder.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(holder.waitForStarted());
    // Other programs are looked up at most four times a second.
    QTest::qWait(300);
    QVERIFY(!platform::isDeviceAvailable(pty.path));
    holder.kill();
    holder.waitForFinished();
    QTest::qWait(300);
    QVERIFY(platform::isDeviceAvailable(pty.path));
}

// The holder is killed and the pseudo-terminal recreated with no wait between. A reading of other
// programs taken just before must not mark the new device with the same path as held.
void DeviceNamesTest::reusedDeviceNumberIsNotTakenForHeld()
{
    auto pty = std::make_unique<Pty>();
    const QString firstPath = pty->path;
    QProcess holder;
    holder.setStandardInputFile(pty->path);
    holder.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(holder.waitForStarted());
    QTest::qWait(300);
    QVERIFY(!platform::isDeviceAvailable(pty->path)); // the reading of other programs is fresh
    holder.kill();
    holder.waitForFinished();
    pty.reset();
    // The system gives the freed number to the next pseudo-terminal, at once.
    pty = std::make_unique<Pty>();
    // The check only means something if the freed number came back, so the test is skipped
    // otherwise.
    if (pty->path != firstPath) QSKIP("the system gave the new pseudo-terminal another number");
    QVERIFY(platform::isDeviceAvailable(pty->path));
}

// Puts unusual settings on the line (1200 baud, two stop bits, XON flow control) and reads back
// what the driver kept. The probe must leave those settings as they were.
void DeviceNamesTest::probingLeavesTheDeviceAlone()
{
    Pty pty;
    termios before{};
    tcgetattr(pty.slave, &before);
    cfsetspeed(&before, B1200);
    before.c_cflag |= CSTOPB;
    before.c_iflag |= IXON;
    tcsetattr(pty.slave, TCSANOW, &before);
    // Reads back so the comparison is against what the driver kept, not what was asked.
    tcgetattr(pty.slave, &before);

    EnvironmentVariable port("QUARROW_COM1", pty.path);
    QVERIFY(frmMain::IsComPortAvailable(1));
    termios after{};
    tcgetattr(pty.slave, &after);
    QCOMPARE(cfgetospeed(&after), cfgetospeed(&before));
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_lflag, before.c_lflag);
}

// Odd numbers 1 to 19 get a pseudo-terminal each, ten in all. Even numbers fall back to discovered
// devices, so at least ten probes succeed.
void DeviceNamesTest::twentyProbesAreQuick()
{
    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<std::unique_ptr<EnvironmentVariable>> ports;
    for (int n = 1; n <= 20; n += 2) {
        ptys.push_back(std::make_unique<Pty>());
        const QByteArray name = "QUARROW_COM" + QByteArray::number(n);
        ports.push_back(std::make_unique<EnvironmentVariable>(name, ptys.back()->path));
    }
    QTest::qWait(300); // nothing cached from earlier probes
    QElapsedTimer timer;
    timer.start();
    int available = 0;
    for (int n = 1; n <= 20; ++n)
        available += frmMain::IsComPortAvailable(n) ? 1 : 0;
    const qint64 elapsed = timer.elapsed();
    QVERIFY(available >= 10);
    // All 20 probes together must finish in under 250 ms, with no cached lookups to lean on.
    QVERIFY2(elapsed < 250, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
    qInfo("20 probes took %lld ms", elapsed);
}

QTEST_MAIN(DeviceNamesTest)
#include "tst_devicenames.moc"
