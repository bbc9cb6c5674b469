// The settings string and what it puts on a serial port. A pseudo-terminal always reads back
// 8 bits without parity, so the termios values themselves are checked here.
#include "platform/SerialSettings.h"

#include <QTest>

#include <cstring>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using platform::LineErrors;
using platform::LineSettings;

// Lets LineSettings be a QTest data column and come back out through QFETCH; without it
// addColumn<LineSettings> does not compile.
Q_DECLARE_METATYPE(LineSettings)

class SerialSettingsTest : public QObject
{
    Q_OBJECT
private slots:
    void parsesValidStrings_data();
    void parsesValidStrings();
    void refusesInvalidStrings_data();
    void refusesInvalidStrings();
    void termiosCarriesTheSettings_data();
    void termiosCarriesTheSettings();
    void termiosIsRawWithoutFlowControl_data();
    void termiosIsRawWithoutFlowControl();
    void recognisesPseudoTerminals_data();
    void recognisesPseudoTerminals();
    void openedPseudoTerminalIsOne();
};

// Each row holds the input text, the LineSettings it must parse to and the text() it must give
// back; the lower-case rows show the parity letter is upper-cased in both the value and the
// normalised text.
void SerialSettingsTest::parsesValidStrings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<LineSettings>("line");
    QTest::addColumn<QString>("normalised");
    QTest::newRow("default") << "38400,N,8,1" << LineSettings{38400, 'N', 8, 1} << "38400,N,8,1";
    QTest::newRow("4800 odd") << "4800,O,7,2" << LineSettings{4800, 'O', 7, 2} << "4800,O,7,2";
    QTest::newRow("9600 even") << "9600,E,5,1" << LineSettings{9600, 'E', 5, 1} << "9600,E,5,1";
    QTest::newRow("19200 6 bits") << "19200,N,6,2" << LineSettings{19200, 'N', 6, 2}
                                  << "19200,N,6,2";
    QTest::newRow("lower case") << "9600,o,8,1" << LineSettings{9600, 'O', 8, 1} << "9600,O,8,1";
    QTest::newRow("115200") << "115200,n,8,1" << LineSettings{115200, 'N', 8, 1} << "115200,N,8,1";
    QTest::newRow("1200") << "1200,N,8,1" << LineSettings{1200, 'N', 8, 1} << "1200,N,8,1";
}

// Parsing must succeed, compare equal to the expected value, and round-trip through text() to the
// normalised form.
void SerialSettingsTest::parsesValidStrings()
{
    QFETCH(QString, text);
    QFETCH(LineSettings, line);
    QFETCH(QString, normalised);
    const std::optional<LineSettings> parsed = platform::parseLineSettings(text);
    QVERIFY(parsed);
    QVERIFY(*parsed == line);
    QCOMPARE(parsed->text(), normalised);
}

void SerialSettingsTest::refusesInvalidStrings_data()
{
    QTest::addColumn<QString>("text");
    // Each string must be refused: wrong field counts, a trailing comma, parity other than N, O or
    // E (M and S included), data bits outside 5 to 8, stop bits other than 1 or 2, a number such
    // as 12345 or 0 that is not an accepted speed, signs, blanks around a field, another
    // separator, a decimal point, and a speed too long for an int. QTest needs a non-empty row
    // name, so the empty string's row is called "empty".
    for (const char* text : {"",
                             ",,,",
                             "38400",
                             "38400,N,8",
                             "38400,N,8,1,",
                             "38400,N,8,1,1",
                             "38400,X,8,1",
                             "38400,M,8,1",
                             "38400,S,8,1",
                             "38400,,8,1",
                             "38400,NN,8,1",
                             "38400,N,9,1",
                             "38400,N,4,1",
                             "38400,N,0,1",
                             "38400,N,8,0",
                             "38400,N,8,3",
                             "38400,N,8,1.5",
                             "12345,N,8,1",
                             "0,N,8,1",
                             "-9600,N,8,1",
                             "+9600,N,8,1",
                             "abc,N,8,1",
                             " 9600,N,8,1",
                             "9600 ,N,8,1",
                             "9600,N,8,1 ",
                             "9600;N;8;1",
                             "38400.0,N,8,1",
                             "99999999999,N,8,1"})
        QTest::newRow(*text ? text : "empty") << QString::fromLatin1(text);
}

void SerialSettingsTest::refusesInvalidStrings()
{
    QFETCH(QString, text);
    QVERIFY(!platform::parseLineSettings(text));
}

// The expected values are the termios constants themselves cast to int so they fit int columns;
// parity is the PARENB and PARODD bits together: 0 for N, PARENB for E, both for O.
void SerialSettingsTest::termiosCarriesTheSettings_data()
{
    QTest::addColumn<LineSettings>("line");
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("parity");
    QTest::addColumn<bool>("twoStopBits");
    QTest::newRow("38400,N,8,1") << LineSettings{38400, 'N', 8, 1} << int(B38400) << int(CS8) << 0
                                 << false;
    QTest::newRow("4800,O,7,2") << LineSettings{4800, 'O', 7, 2} << int(B4800) << int(CS7)
                                << int(PARENB | PARODD) << true;
    QTest::newRow("9600,E,5,1") << LineSettings{9600, 'E', 5, 1} << int(B9600) << int(CS5)
                                << int(PARENB) << false;
    QTest::newRow("19200,N,6,2") << LineSettings{19200, 'N', 6, 2} << int(B19200) << int(CS6) << 0
                                 << true;
}

void SerialSettingsTest::termiosCarriesTheSettings()
{
    QFETCH(LineSettings, line);
    QFETCH(int, speed);
    QFETCH(int, size);
    QFETCH(int, parity);
    QFETCH(bool, twoStopBits);
    // Start from the opposite of everything, as a device left by another program might be.
    termios tio{};
    // Every byte set to 0xff turns on every flag, so any bit applyLineSettings fails to clear
    // shows up in the masks compared below.
    std::memset(&tio, 0xff, sizeof tio);
    // B1200 is a speed no row expects, so a speed left unchanged fails the compare.
    cfsetspeed(&tio, B1200);
    platform::applyLineSettings(tio, line);
    // Input and output speeds are stored apart in termios, so both are checked.
    QCOMPARE(int(cfgetispeed(&tio)), speed);
    QCOMPARE(int(cfgetospeed(&tio)), speed);
    QCOMPARE(int(tio.c_cflag & CSIZE), size);
    QCOMPARE(int(tio.c_cflag & (PARENB | PARODD)), parity);
    QCOMPARE(bool(tio.c_cflag & CSTOPB), twoStopBits);
}

// The LineErrors value travels as an int column and is cast back; a serial port gets Marked, a
// pseudo-terminal Absent.
void SerialSettingsTest::termiosIsRawWithoutFlowControl_data()
{
    QTest::addColumn<int>("errors");
    QTest::addColumn<bool>("marked");
    QTest::newRow("serial port") << int(LineErrors::Marked) << true;
    QTest::newRow("pseudo-terminal") << int(LineErrors::Absent) << false;
}

void SerialSettingsTest::termiosIsRawWithoutFlowControl()
{
    QFETCH(int, errors);
    QFETCH(bool, marked);
    termios tio{};
    std::memset(&tio, 0xff, sizeof tio);
    // Even parity is used so the INPCK and PARMRK checks below are made with parity turned on.
    platform::applyLineSettings(tio, LineSettings{38400, 'E', 8, 1}, LineErrors(errors));
    // Hardware flow control off; CREAD lets the port receive, and CLOCAL ignores the modem control
    // lines so opening and reading do not wait for carrier.
    QVERIFY(!(tio.c_cflag & CRTSCTS));
    QVERIFY(tio.c_cflag & CREAD);
    QVERIFY(tio.c_cflag & CLOCAL);
    // No software flow control and nothing translated: every byte value passes.
    QCOMPARE(int(tio.c_iflag & (IXON | IXOFF | IXANY | ISTRIP | ICRNL | INLCR | IGNCR)), 0);
    QCOMPARE(int(tio.c_oflag & OPOST), 0);
    // Non-canonical, no echo, no signal characters and no extended processing: input reaches the
    // reader byte by byte as it arrives.
    QCOMPARE(int(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)), 0);
    // A serial port's line errors come marked in the stream instead of being dropped or raising
    // signals; a device without a line gets neither, which keeps it on the tty's raw path.
    QCOMPARE(bool(tio.c_iflag & PARMRK), marked);
    QCOMPARE(bool(tio.c_iflag & INPCK), marked);
    // With these three clear, a break or a parity error is neither ignored nor turned into a
    // signal; with PARMRK set it arrives as a marked sequence in the data.
    QCOMPARE(int(tio.c_iflag & (IGNBRK | BRKINT | IGNPAR)), 0);
    // VMIN 1 with VTIME 0: a read blocks until at least one byte is there and has no inter-byte
    // timer.
    QCOMPARE(int(tio.c_cc[VMIN]), 1);
    QCOMPARE(int(tio.c_cc[VTIME]), 0);
}

// The rows bracket the accepted range: majors 136 to 143 are accepted, 143 being the last and 144
// the first refused, and major 3 is accepted too; the ttyS, tty, ptmx, ACM and USB numbers are
// refused.
void SerialSettingsTest::recognisesPseudoTerminals_data()
{
    QTest::addColumn<unsigned int>("major");
    QTest::addColumn<unsigned int>("minor");
    QTest::addColumn<bool>("pseudo");
    QTest::newRow("/dev/pts/0") << 136u << 0u << true;
    QTest::newRow("/dev/pts/1500") << 141u << 220u << true;
    QTest::newRow("last pts major") << 143u << 255u << true;
    QTest::newRow("/dev/ttyp0") << 3u << 0u << true;
    QTest::newRow("/dev/ttyS0") << 4u << 64u << false;
    QTest::newRow("/dev/tty") << 5u << 0u << false;
    QTest::newRow("/dev/ptmx") << 5u << 2u << false;
    QTest::newRow("/dev/ttyACM0") << 166u << 0u << false;
    QTest::newRow("/dev/ttyUSB0") << 188u << 0u << false;
    QTest::newRow("next after pts") << 144u << 0u << false;
}

void SerialSettingsTest::recognisesPseudoTerminals()
{
    QFETCH(unsigned int, major);
    QFETCH(unsigned int, minor);
    QFETCH(bool, pseudo);
    // makedev builds a dev_t from major and minor, the same form fstat reports in st_rdev.
    QCOMPARE(platform::isPseudoTerminal(makedev(major, minor)), pseudo);
}

// Checks real device numbers instead of a table: the slave side of a fresh openpty is a
// pseudo-terminal and the master side is not.
void SerialSettingsTest::openedPseudoTerminalIsOne()
{
    int master = -1, slave = -1;
    QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    struct stat slaveInfo = {}, masterInfo = {};
    // Both descriptors are closed before any check, so a failing QVERIFY, which returns at once,
    // leaves nothing open.
    fstat(slave, &slaveInfo);
    fstat(master, &masterInfo);
    ::close(slave);
    ::close(master);
    QVERIFY(platform::isPseudoTerminal(slaveInfo.st_rdev));
    QVERIFY(!platform::isPseudoTerminal(masterInfo.st_rdev));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(SerialSettingsTest)
#include "tst_mscomm_settings.moc"
