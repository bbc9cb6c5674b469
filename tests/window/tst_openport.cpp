// The operator picks a port, opens it and the program makes sure a K3 answers; against the
// simulated radio on a real pseudo-terminal.
#include "PortHolder.h"
#include "Recorders.h"
#include "platform/DeviceNames.h"
#include "platform/MSComm.h"
#include "platform/PortLock.h"
#include "sim/SimRadio.h"
#include "window/frmMain.h"

#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using Commands = QList<QByteArray>;

namespace
{
// The status box's text before anything happens; init checks it, and statusAfterHints strips it by
// its length.
const QString kHints =
    QStringLiteral("Set K3 CONFIG:RS232 to desired baud rate. Select same baud rate in drop down "
                   "control.\r\nThe default communications settings are COM 1, 38400 baud, no "
                   "parity, 8 data bits, 1 stop bit.\r\n");
// The status lines a successful open at the default settings on COM 1 writes before the line
// saying whether a K3 answered.
const QString kOpenedAtDefaults = QStringLiteral("Port: COM 1\r\nSettings: 38400,N,8,1\r\nPort "
                                                 "Open? True\r\n");

// Where a program that locks the device keeps its lock file.
QString lockFileOf(const QString& device)
{
    // The lock file's path under /run/lock, where these tests look unless a test points the port
    // object at other folders.
    return QStringLiteral("/run/lock/") + platform::lockFileName(device);
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a missing lock file compares equal to an
    // empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool mayWriteLockFiles()
{
    // Tests that must write a lock file under /run/lock skip when this user may not, and
    // portIsOursAloneUntilClosed leaves its lock file check out.
    return QFileInfo(QStringLiteral("/run/lock")).isWritable();
}

// The device's exclusive flag, as another program meets it: refused (an ordinary user) or set.
bool exclusive(const QString& device)
{
    // Opened non-blocking and without becoming the controlling terminal; with the device's
    // exclusive flag set, an open by a user who is not root fails with EBUSY, counted as
    // exclusive, while any other failure counts as not exclusive.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == EBUSY;
    int flag = 0;
    // A caller that could open the device reads the flag itself; if the ioctl fails the flag stays
    // 0.
    ioctl(fd, TIOCGEXCL, &flag);
    ::close(fd);
    return flag != 0;
}
} // namespace

// Each test opens the port of a fresh window against a simulated radio on COM1, with recorders
// that collect the messages and pauses the window produces.
class OpenPortTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void opensAtDefaultsAndFindsTheK3();
    void autoInformationIsSwitchedOff_data();
    void autoInformationIsSwitchedOff();
    void noK3Answers_data();
    void noK3Answers();
    void lineSettingsComeFromTheBoxes_data();
    void lineSettingsComeFromTheBoxes();
    void typedPortBoxUsesCom1();
    void unselectedLineBoxIsReported_data();
    void unselectedLineBoxIsReported();
    void portHeldElsewhereIsReported_data();
    void portHeldElsewhereIsReported();
    void portHeldByAnotherProgramIsRefused_data();
    void portHeldByAnotherProgramIsRefused();
    void lockFileNobodyCanJudgeIsNamed_data();
    void lockFileNobodyCanJudgeIsNamed();
    void portIsOursAloneUntilClosed();
    void staleLockFileIsRemoved();
    void reportingRadioIsFoundAndQuietened();
    void portWithoutDeviceIsReported_data();
    void portWithoutDeviceIsReported();
    void serialErrorReport_data();
    void serialErrorReport();
    void openWhileOpenDoesNothing();
    void closePort();
    void closingTheWindowClosesThePort();
    void refreshListsTwentyPortsAndSelectsCom1();
    void pulledOutAdapterIsReportedOnce();

private:
    // Clicks Open Port through the button, as the operator would.
    void clickOpen() { QTest::mouseClick(m_window->cmdOpenPort, Qt::LeftButton); }
    // Everything the status box gained after the starting hints.
    QString statusAfterHints() const { return m_window->txtStatus->Text().mid(kHints.size()); }

    // cleanup releases these in its own order, window, pauses, messages, radio, rather than in
    // reverse declaration order.
    std::unique_ptr<sim::SimRadio> m_radio;
    std::unique_ptr<MessageRecorder> m_messages;
    std::unique_ptr<PauseRecorder> m_pauses;
    std::unique_ptr<frmMain> m_window;
};

void OpenPortTest::init()
{
    // Clears every QUARROW_COMn that the environment or an earlier test may have left, so only the
    // variables a test sets itself point port numbers at devices.
    for (int n = 1; n <= platform::kMaxListedPorts; ++n)
        qunsetenv("QUARROW_COM" + QByteArray::number(n));
    m_radio = std::make_unique<sim::SimRadio>();
    // COM1 now leads to the simulated radio's device.
    qputenv("QUARROW_COM1", m_radio->devicePath().toLocal8Bit());
    m_messages = std::make_unique<MessageRecorder>();
    // Real pauses: the radio answers in real time on its own thread.
    m_pauses = std::make_unique<PauseRecorder>();
    m_window = std::make_unique<frmMain>();
    // The window starts with the hints alone, which every statusAfterHints comparison relies on.
    QCOMPARE(m_window->txtStatus->Text(), kHints);
}

void OpenPortTest::cleanup()
{
    // The window goes first, while the radio its port talks to still exists.
    m_window.reset();
    // Nothing left in the system's lock folder, even by a test that failed half-way.
    QFile::remove(lockFileOf(m_radio->devicePath()));
    m_pauses.reset();
    m_messages.reset();
    m_radio.reset();
    // Removes the overrides again so none reaches the next test function.
    for (int n = 1; n <= platform::kMaxListedPorts; ++n)
        qunsetenv("QUARROW_COM" + QByteArray::number(n));
}

void OpenPortTest::opensAtDefaultsAndFindsTheK3()
{
    QByteArray receivedAtPause;
    QString statusAtMessage;
    // At the 200 ms pause, waits for the first command and records what the radio had received,
    // showing that the identity request went out before the pause began.
    m_pauses->onPause = [&](int ms) {
        if (ms == 200 && m_radio->waitForCommands(1, 1000)) receivedAtPause = m_radio->received();
    };
    // Captures the status box at the moment the message box is shown.
    m_messages->onShow = [&](const MessageRecorder::Message&) {
        statusAtMessage = m_window->txtStatus->Text();
    };
    clickOpen();

    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(receivedAtPause, QByteArray("id;")); // written before the pause
    // A 200 ms pause after the identity request, then a 100 ms one; noK3Answers shows only the
    // first when no K3 answers.
    QCOMPARE(m_pauses->pauses, (QList<int>{200, 100}));
    QCOMPARE(m_messages->messages.size(), 1);
    const MessageRecorder::Message& message = m_messages->messages.first();
    QCOMPARE(message.text, QStringLiteral("K3 is connected and communicating at: 38400,N,8,1"));
    QCOMPARE(message.title, QStringLiteral("K3 Status"));
    QCOMPARE(message.style, 64);
    // "K3 Connected" follows only once the operator has closed the box.
    QCOMPARE(statusAtMessage, kHints + kOpenedAtDefaults);
    QCOMPARE(statusAfterHints(), kOpenedAtDefaults + QStringLiteral("K3 Connected\r\n"));
    QVERIFY(m_radio->waitForCommands(2));
    // A short wait so that any further command would have arrived before the list is compared.
    QTest::qWait(50);
    QCOMPARE(m_radio->commands(), (Commands{"id;", "ai;"}));
    const termios line = m_radio->lineSettings();
    // The line really runs at 38400, and automatic information ends switched off.
    QCOMPARE(cfgetospeed(&line), speed_t(B38400));
    QCOMPARE(m_radio->autoInfo(), 0);
}

void OpenPortTest::autoInformationIsSwitchedOff_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<Commands>("commands");
    QTest::addColumn<QStringList>("titles");
    // mode is the radio's automatic information setting before the open; commands and titles are
    // what the radio and the operator see; modeAfter is the setting afterwards.
    QTest::addColumn<int>("modeAfter");
    QTest::newRow("AI1 is switched off")
        << 1 << Commands{"id;", "ai;", "ai0;"} << QStringList{"K3 Status", "AutoInf Status"} << 0;
    QTest::newRow("AI0 left alone") << 0 << Commands{"id;", "ai;"} << QStringList{"K3 Status"} << 0;
    QTest::newRow("AI2 left alone") << 2 << Commands{"id;", "ai;"} << QStringList{"K3 Status"} << 2;
}

void OpenPortTest::autoInformationIsSwitchedOff()
{
    QFETCH(int, mode);
    QFETCH(Commands, commands);
    QFETCH(QStringList, titles);
    QFETCH(int, modeAfter);
    m_radio->setAutoInfo(mode);
    clickOpen();
    QVERIFY(m_radio->waitForCommands(commands.size()));
    // Waits past the expected commands so that an unexpected extra one would show up in the
    // comparison.
    QTest::qWait(100);
    QCOMPARE(m_radio->commands(), commands);
    QCOMPARE(m_radio->autoInfo(), modeAfter);
    QStringList shownTitles;
    for (const MessageRecorder::Message& message : m_messages->messages)
        shownTitles << message.title;
    QCOMPARE(shownTitles, titles);
    // The second message exists only in the AI1 row.
    if (titles.size() == 2) {
        QCOMPARE(m_messages->messages[1].text,
                 QStringLiteral("AutoInf has been set to AI0 (AutoInf Off)"));
        QCOMPARE(m_messages->messages[1].style, 64);
    }
    QCOMPARE(statusAfterHints(), kOpenedAtDefaults + QStringLiteral("K3 Connected\r\n"));
    QVERIFY(m_window->MSComm1->PortOpen());
}

void OpenPortTest::noK3Answers_data()
{
    // Either the identity text the radio answers with or one of the keywords silent, late and
    // stray, which the test turns into a behaviour of the radio.
    QTest::addColumn<QString>("radio");
    QTest::newRow("another radio") << "ID018;";
    QTest::newRow("lower case") << "id017;";
    QTest::newRow("stray characters first") << "stray";
    QTest::newRow("nothing") << "silent";
    QTest::newRow("later than 200 ms") << "late";
}

void OpenPortTest::noK3Answers()
{
    QFETCH(QString, radio);
    if (radio == QLatin1String("silent")) {
        m_radio->setSilent(true);
    } else if (radio == QLatin1String("late")) {
        // 350 ms is beyond the window's 200 ms pause, so the reply arrives after the answer has
        // been judged.
        m_radio->setReplyDelay(350);
    } else if (radio == QLatin1String("stray")) {
        // The handler takes only id;, returning true to say it answered, and returns false for any
        // other command.
        m_radio->setCommandHandler([](const QByteArray& command, sim::SimRadio& sim) {
            if (command != "id;") return false;
            // Line noise that ends in the identity: one reply, and not the K3's.
            sim.reply(QByteArray("\xe0\x00?ID017;", 9));
            return true;
        });
    } else {
        // Any other row's text becomes the radio's identity reply.
        m_radio->setIdentity(radio.toLatin1());
    }
    clickOpen();

    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_messages->messages.first().text, QStringLiteral("Unable to communicate with K3"));
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("K3 Status"));
    QCOMPARE(m_messages->messages.first().style, 64);
    // After a failed identity check the port is closed again, and the status says so.
    QVERIFY(!m_window->MSComm1->PortOpen());
    QCOMPARE(statusAfterHints(), kOpenedAtDefaults + QStringLiteral("Port Open? False\r\n"));
    // Only the first pause: with no K3 the second never comes.
    QCOMPARE(m_pauses->pauses, QList<int>{200});
    // 400 ms outlasts the 350 ms late reply; still only id; was sent and no second message
    // appeared.
    QTest::qWait(400); // a late answer finds the port closed
    QCOMPARE(m_radio->commands(), Commands{"id;"});
    QCOMPARE(m_messages->messages.size(), 1);
}

void OpenPortTest::lineSettingsComeFromTheBoxes_data()
{
    QTest::addColumn<QString>("baud"); // an entry's text, or text of the operator's own
    QTest::addColumn<QString>("bits");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("stop");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<int>("speed");
    // Each row gives the text for the four boxes, the Settings string expected and the termios
    // speed constant the line must run at.
    QTest::newRow("defaults") << "38400"
                              << "8"
                              << "None"
                              << "1"
                              << "38400,N,8,1" << int(B38400);
    QTest::newRow("odd") << "4800"
                         << "7"
                         << "Odd"
                         << "2"
                         << "4800,O,7,2" << int(B4800);
    QTest::newRow("even") << "9600"
                          << "5"
                          << "Even"
                          << "1"
                          << "9600,E,5,1" << int(B9600);
    QTest::newRow("19200 6 bits") << "19200"
                                  << "6"
                                  << "None"
                                  << "2"
                                  << "19200,N,6,2" << int(B19200);
    // Mark is no entry of the parity box, so it is typed, and parity falls back to N, as with an
    // emptied box.
    QTest::newRow("parity typed") << "9600"
                                  << "7"
                                  << "Mark"
                                  << "2"
                                  << "9600,N,7,2" << int(B9600);
    QTest::newRow("parity emptied") << "4800"
                                    << "8"
                                    << ""
                                    << "1"
                                    << "4800,N,8,1" << int(B4800);
    // No baud rate chosen: the defaults, whatever the other boxes show, even unchosen ones.
    QTest::newRow("baud typed") << "57600"
                                << "5"
                                << "Odd"
                                << "2"
                                << "38400,N,8,1" << int(B38400);
    // An empty baud box, with nonsense in the bits and stop boxes, still opens at 38400,N,8,1.
    QTest::newRow("baud typed, bits typed") << ""
                                            << "9"
                                            << "Even"
                                            << "x"
                                            << "38400,N,8,1" << int(B38400);
}

void OpenPortTest::lineSettingsComeFromTheBoxes()
{
    QFETCH(QString, baud);
    QFETCH(QString, bits);
    QFETCH(QString, parity);
    QFETCH(QString, stop);
    QFETCH(QString, settings);
    QFETCH(int, speed);
    // Chooses the entry whose text matches, or types the text into the edit field when no entry
    // does.
    const auto choose = [](widgets::ComboBox* box, const QString& text) {
        const int index = box->findText(text);
        if (index >= 0)
            box->setListIndex(index);
        else
            box->setEditText(text);
    };
    choose(m_window->cboBaudRate, baud);
    choose(m_window->cboBits, bits);
    choose(m_window->cboParity, parity);
    choose(m_window->cboStopBits, stop);
    clickOpen();

    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(m_window->MSComm1->Settings(), settings);
    QCOMPARE(statusAfterHints(),
             QStringLiteral("Port: COM 1\r\nSettings: %1\r\nPort Open? True\r\nK3 Connected\r\n")
                 .arg(settings));
    QCOMPARE(m_messages->messages.first().text,
             QStringLiteral("K3 is connected and communicating at: ") + settings);
    const termios line = m_radio->lineSettings();
    QCOMPARE(int(cfgetospeed(&line)), speed);
    // Two stop bits set CSTOPB, so the flag must be set exactly when the settings string ends in
    // 2.
    QCOMPARE(bool(line.c_cflag & CSTOPB), settings.endsWith(QLatin1Char('2')));
}

void OpenPortTest::typedPortBoxUsesCom1()
{
    QTemporaryDir dir;
    // COM2 points at a path that does not exist, so opening COM2 could not succeed.
    qputenv("QUARROW_COM2", dir.filePath(QStringLiteral("missing")).toLocal8Bit());
    m_window->cboComPort->setListIndex(1);
    // Typing over the chosen entry leaves text of the operator's own in the port box; the port
    // opened is COM 1 nonetheless, the radio.
    m_window->cboComPort->setEditText(QStringLiteral("COM2"));
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(m_window->MSComm1->CommPort(), short(1));
    QVERIFY(statusAfterHints().startsWith(QStringLiteral("Port: COM 1\r\n")));
}

void OpenPortTest::unselectedLineBoxIsReported_data()
{
    QTest::addColumn<QString>("box");
    QTest::newRow("bits") << "cboBits";
    QTest::newRow("stop bits") << "cboStopBits";
}

void OpenPortTest::unselectedLineBoxIsReported()
{
    QFETCH(QString, box);
    // Nine matches no entry, so the box holds typed text.
    m_window->findChild<widgets::ComboBox*>(box)->setEditText(QStringLiteral("9"));
    clickOpen();
    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_messages->messages.first().text,
             QStringLiteral("Serial port error Invalid property array index"));
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("Serial Port Error"));
    QCOMPARE(m_messages->messages.first().style, 16);
    QVERIFY(!m_window->MSComm1->PortOpen());
    // Only the Port line is written: the error comes before the settings line, and no pause or
    // byte follows.
    QCOMPARE(statusAfterHints(), QStringLiteral("Port: COM 1\r\n"));
    QVERIFY(m_pauses->pauses.isEmpty());
    QVERIFY(m_radio->received().isEmpty());
}

void OpenPortTest::portHeldElsewhereIsReported_data()
{
    QTest::addColumn<int>("port");
    QTest::newRow("COM1") << 1;
    QTest::newRow("COM12") << 12;
}

void OpenPortTest::portHeldElsewhereIsReported()
{
    QFETCH(int, port);
    // The tested number leads to the radio too, so the second port object holds the very device
    // the window asks for.
    qputenv("QUARROW_COM" + QByteArray::number(port), m_radio->devicePath().toLocal8Bit());
    // A second port object in this process holds the port open, as another application would.
    platform::MSComm other;
    other.setCommPort(short(port));
    other.setPortOpen(true);
    // Port numbers start at 1 and list indices at 0: COM12 is entry 11.
    m_window->cboComPort->setListIndex(port - 1);
    clickOpen();

    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(
        m_messages->messages.first().text,
        QStringLiteral("Port is already open. Close other applications using COM %1").arg(port));
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("Serial Port Error"));
    QCOMPARE(m_messages->messages.first().style, 16);
    QVERIFY(!m_window->MSComm1->PortOpen());
    // The settings line is written before the open fails, so the status lacks only the Port Open
    // line.
    QCOMPARE(statusAfterHints(),
             QStringLiteral("Port: COM %1\r\nSettings: 38400,N,8,1\r\n").arg(port));
    QVERIFY(m_radio->received().isEmpty());

    // Once the other program lets go, the same click works.
    other.setPortOpen(false);
    m_messages->messages.clear();
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("K3 Status"));
}

void OpenPortTest::portHeldByAnotherProgramIsRefused_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("a terminal program: open, no lock") << int(PortHolder::Plain);
    QTest::newRow("exclusive mode, and we are root") << int(PortHolder::Exclusive);
    QTest::newRow("flock") << int(PortHolder::Flock);
    QTest::newRow("a relay's lock file") << int(PortHolder::LockFile);
}

void OpenPortTest::portHeldByAnotherProgramIsRefused()
{
    QFETCH(int, mode);
    const QString device = m_radio->devicePath();
    if (mode == PortHolder::LockFile && !mayWriteLockFiles())
        QSKIP("this user may not write /run/lock");
    std::optional<PortHolder> other;
    // The holder gets the lock file's path in LockFile mode and the device itself in the others;
    // it is optional so that reset can release it part-way through.
    other.emplace(PortHolder::Mode(mode),
                  mode == PortHolder::LockFile ? lockFileOf(device) : device);
    // Proves the holder really holds the port before the window tries; answer explains what
    // happened otherwise.
    QVERIFY2(other->holds(), qPrintable(other->answer()));
    // Snapshot of the lock file, empty when there is none, compared after the refused open.
    const QByteArray lockBefore = contentsOf(lockFileOf(device));
    clickOpen();

    // A lock file is named, with its process, so that the operator can find the program.
    const QString lockFile = mode == PortHolder::LockFile
                                 ? QStringLiteral(". Lock file %1 names process %2")
                                       .arg(lockFileOf(device))
                                       .arg(other->pid())
                                 : QString();
    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_messages->messages.first().text,
             QStringLiteral("Port is already open. Close other applications using COM 1") +
                 lockFile);
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("Serial Port Error"));
    QCOMPARE(m_messages->messages.first().style, 16);
    QVERIFY(!m_window->MSComm1->PortOpen());
    QCOMPARE(statusAfterHints(), QStringLiteral("Port: COM 1\r\nSettings: 38400,N,8,1\r\n"));
    // Refused before any talk with the radio: no pause, and after a wait, no byte received.
    QVERIFY(m_pauses->pauses.isEmpty());
    QTest::qWait(100);
    QVERIFY(m_radio->received().isEmpty());
    // What the other program holds stays as it was.
    QCOMPARE(exclusive(device), mode == PortHolder::Exclusive);
    QCOMPARE(contentsOf(lockFileOf(device)), lockBefore);

    // Once it lets go, the same click works.
    other.reset();
    m_messages->messages.clear();
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("K3 Status"));
}

void OpenPortTest::lockFileNobodyCanJudgeIsNamed_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("not a pid") << "garbage";
}

void OpenPortTest::lockFileNobodyCanJudgeIsNamed()
{
    QFETCH(QString, plant);
    // Lock files go into a temporary folder, so files can be planted there without write access to
    // /run/lock.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    platform::MSComm::setLockFolders({folder.path()});
    // Puts back an empty folder list on every exit from the test, failures included.
    const auto restore = qScopeGuard([] { platform::MSComm::setLockFolders({}); });
    // A window whose port object keeps its lock files there.
    m_window.reset();
    m_window = std::make_unique<frmMain>();
    const QString lockFile = folder.filePath(platform::lockFileName(m_radio->devicePath()));
    if (plant == QLatin1String("fifo")) {
        // A FIFO under the lock file's name; mkfifo returns 0 when it was made.
        QCOMPARE(mkfifo(QFile::encodeName(lockFile).constData(), 0644), 0);
    } else {
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A regular file whose text is no process number.
        file.write("lock\n");
    }
    clickOpen();

    // Only the operator can tell whether it is left over: it is named, for them to remove.
    QCOMPARE(m_messages->texts(),
             QStringList{QStringLiteral("Port is already open. Close other applications using "
                                        "COM 1. Lock file %1 names no process: remove it if no "
                                        "program uses the port")
                             .arg(lockFile)});
    QVERIFY(!m_window->MSComm1->PortOpen());
    QVERIFY(m_radio->received().isEmpty());

    // Once the planted file is gone, the same click opens the port.
    QVERIFY(QFile::remove(lockFile));
    m_messages->messages.clear();
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("K3 Status"));
    m_window.reset();
    // Destroying the window removed the lock file it had written in the folder.
    QVERIFY(!QFile::exists(lockFile));
}

void OpenPortTest::portIsOursAloneUntilClosed()
{
    const QString device = m_radio->devicePath();
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    // While open, the lock file names this process, checked only where /run/lock is writable, and
    // the device's exclusive flag is set.
    if (mayWriteLockFiles())
        QCOMPARE(contentsOf(lockFileOf(device)), platform::lockFileContents(getpid()));
    QVERIFY(exclusive(device));
    {
        PortHolder other(PortHolder::Flock, device);
        // Another program's flock is refused: its answer begins with "busy".
        QVERIFY2(other.answer().startsWith(QLatin1String("busy")), qPrintable(other.answer()));
    }

    QTest::mouseClick(m_window->cmdClosePort, Qt::LeftButton);
    QVERIFY(!m_window->MSComm1->PortOpen());
    // Closing gives up all three holds: the lock file is gone, the flag is clear and a flock
    // succeeds.
    QVERIFY(!QFile::exists(lockFileOf(device)));
    QVERIFY(!exclusive(device));
    PortHolder other(PortHolder::Flock, device);
    QVERIFY2(other.holds(), qPrintable(other.answer()));
}

void OpenPortTest::staleLockFileIsRemoved()
{
    if (!mayWriteLockFiles()) QSKIP("this user may not write /run/lock");
    // Left by a program that crashed.
    const QString lockFile = lockFileOf(m_radio->devicePath());
    // The id of a process known to have ended, so a lock file naming it is left over.
    const qint64 ended = PortHolder::endedProcessId();
    QVERIFY(ended > 0);
    {
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Written in the program's own lock file format, naming the ended process.
        file.write(platform::lockFileContents(ended));
    }
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(statusAfterHints(), kOpenedAtDefaults + QStringLiteral("K3 Connected\r\n"));
    // The stale file was replaced by one naming this process, and closing removes it.
    QCOMPARE(contentsOf(lockFile), platform::lockFileContents(getpid()));
    QTest::mouseClick(m_window->cmdClosePort, Qt::LeftButton);
    QVERIFY(!QFile::exists(lockFile));
}

void OpenPortTest::reportingRadioIsFoundAndQuietened()
{
    // The operator reads the "K3 Status" box while someone turns the knob.
    m_messages->onShow = [](const MessageRecorder::Message&) { platform::blockingSleep(100); };
    // Three runs in a row, each opening against a reporting radio and closing again.
    for (int run = 1; run <= 3; ++run) {
        m_radio->setChatty(true, 30); // automatic information on, a report every 30 ms
        m_radio->clearReceived();
        m_messages->messages.clear();
        clickOpen();

        QVERIFY2(m_window->MSComm1->PortOpen(), qPrintable(QString::number(run)));
        QCOMPARE(m_messages->texts(),
                 (QStringList{"K3 is connected and communicating at: 38400,N,8,1",
                              "AutoInf has been set to AI0 (AutoInf Off)"}));
        // Three commands: identify, ask for the setting, switch it off.
        QVERIFY(m_radio->waitForCommands(3));
        QCOMPARE(m_radio->commands(), (Commands{"id;", "ai;", "ai0;"}));
        QCOMPARE(m_radio->autoInfo(), 0);
        // The reports stop: one may have been on its way.
        QTest::qWait(60);
        // Discards whatever had already arrived; the read 150 ms later must find nothing new,
        // though reports came every 30 ms before.
        m_window->MSComm1->Input();
        QTest::qWait(150);
        QCOMPARE(m_window->MSComm1->Input(), QByteArray());

        QTest::mouseClick(m_window->cmdClosePort, Qt::LeftButton);
        QVERIFY(!m_window->MSComm1->PortOpen());
    }
}

void OpenPortTest::portWithoutDeviceIsReported_data()
{
    QTest::addColumn<int>("port");
    // port is the number chosen; override says whether QUARROW_COMn points at a missing path.
    QTest::addColumn<bool>("override");
    QTest::newRow("override names a missing path") << 1 << true;
    QTest::newRow("number without a device") << 20 << false;
}

void OpenPortTest::portWithoutDeviceIsReported()
{
    QFETCH(int, port);
    QFETCH(bool, override);
    QTemporaryDir dir;
    if (override)
        qputenv("QUARROW_COM" + QByteArray::number(port),
                dir.filePath(QStringLiteral("ttyUSB7")).toLocal8Bit());
    // Without an override, port 20 has a device once twenty or more serial devices are discovered,
    // and then there is nothing to test.
    if (!override && platform::discoveredSerialDevices().size() >= port)
        QSKIP("this machine has a device for every number");
    m_window->cboComPort->setListIndex(port - 1);
    clickOpen();

    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_messages->messages.first().text,
             QStringLiteral("Invalid COM port number. Select another COM port"));
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("Serial Port Error"));
    QCOMPARE(m_messages->messages.first().style, 16);
    QVERIFY(!m_window->MSComm1->PortOpen());
    // As in the other refusals, the settings line is written before the open fails.
    QCOMPARE(statusAfterHints(),
             QStringLiteral("Port: COM %1\r\nSettings: 38400,N,8,1\r\n").arg(port));
}

void OpenPortTest::serialErrorReport_data()
{
    // The error number, the error's own description and the text the operator is shown.
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("text");
    QTest::newRow("8005") << 8005 << "Port already open"
                          << "Port is already open. Close other applications using COM 4";
    QTest::newRow("8002") << 8002 << "Invalid port number"
                          << "Invalid COM port number. Select another COM port";
    QTest::newRow("8018") << 8018 << "Operation valid only when the port is open"
                          << "Port is closed. Be sure you are connected to the K3";
    // A number without a text of its own shows "Serial port error " followed by the description,
    // as the 8010 and 381 rows show.
    QTest::newRow("permission")
        << 8010 << "No permission to use /dev/ttyUSB0: add the user to the dialout group"
        << "Serial port error No permission to use /dev/ttyUSB0: add the user to the dialout "
           "group";
    QTest::newRow("381") << 381 << "Invalid property array index"
                         << "Serial port error Invalid property array index";
}

void OpenPortTest::serialErrorReport()
{
    QFETCH(int, number);
    QFETCH(QString, description);
    QFETCH(QString, text);
    m_window->MSComm1->setCommPort(4); // the 8005 text names the port the object holds
    // Called directly, without any attempt to open the port.
    m_window->ShowSerialError(platform::CommError(number, description));
    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_messages->messages.first().text, text);
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("Serial Port Error"));
    QCOMPARE(m_messages->messages.first().style, 16);
}

void OpenPortTest::openWhileOpenDoesNothing()
{
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    QVERIFY(m_radio->waitForCommands(2));
    QTest::qWait(50);
    // Snapshot taken only after both commands and a short wait, so nothing from the first open
    // lands after it.
    const QString status = m_window->txtStatus->Text();
    m_messages->messages.clear();
    m_pauses->pauses.clear();
    m_radio->clearReceived();

    // A second click while open leaves status, messages, pauses and radio as they were.
    clickOpen();
    QTest::qWait(100);
    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(m_window->txtStatus->Text(), status);
    QVERIFY(m_messages->messages.isEmpty());
    QVERIFY(m_pauses->pauses.isEmpty());
    QVERIFY(m_radio->received().isEmpty());
}

void OpenPortTest::closePort()
{
    // Closed: nothing happens.
    QTest::mouseClick(m_window->cmdClosePort, Qt::LeftButton);
    QCOMPARE(m_window->txtStatus->Text(), kHints);

    clickOpen();
    QVERIFY(m_radio->waitForCommands(2));
    QTest::qWait(50);
    m_radio->clearReceived();
    QTest::mouseClick(m_window->cmdClosePort, Qt::LeftButton);
    QVERIFY(!m_window->MSComm1->PortOpen());
    // Closing appends "K3 Disconnected" after the open's lines.
    QVERIFY(statusAfterHints().endsWith(QStringLiteral("K3 Connected\r\nK3 Disconnected\r\n")));
    QTest::qWait(50);
    QVERIFY(m_radio->received().isEmpty()); // nothing is said to the radio
    // Still the one message box from the open: closing shows none.
    QCOMPARE(m_messages->messages.size(), 1);

    QTest::mouseClick(m_window->cmdClosePort, Qt::LeftButton);
    // A second close adds no line.
    QVERIFY(statusAfterHints().endsWith(QStringLiteral("K3 Connected\r\nK3 Disconnected\r\n")));
}

void OpenPortTest::closingTheWindowClosesThePort()
{
    m_window->show();
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    // While the port is open the device is unavailable, and closing the window makes it available
    // again.
    QVERIFY(!platform::isDeviceAvailable(m_radio->devicePath()));
    m_window->close();
    QVERIFY(!m_window->MSComm1->PortOpen());
    QVERIFY(platform::isDeviceAvailable(m_radio->devicePath()));
    platform::MSComm next;
    // A fresh port object can open COM1 straight after the window closed.
    next.setPortOpen(true); // COM1, the radio
    QVERIFY(next.PortOpen());
}

void OpenPortTest::refreshListsTwentyPortsAndSelectsCom1()
{
    frmMain& w = *m_window;
    // Moves the selection off COM1 so that Refresh can be seen putting it back.
    w.cboComPort->setListIndex(5);
    QTest::mouseClick(w.cmdRefresh, Qt::LeftButton);
    QCOMPARE(w.cboComPort->ListCount(), 20);
    QCOMPARE(w.cboComPort->ListIndex(), 0);
    // Entry n-1 holds port number n, its availability in its text and its device path as tooltip.
    for (int n = 1; n <= 20; ++n) {
        QCOMPARE(w.cboComPort->ItemData(n - 1), n);
        const QString text = w.cboComPort->itemText(n - 1);
        QVERIFY2(text == QStringLiteral("COM%1  available").arg(n) ||
                     text == QStringLiteral("COM%1  (not available or no such port)").arg(n),
                 qPrintable(text));
        QCOMPARE(w.cboComPort->itemData(n - 1, Qt::ToolTipRole).toString(),
                 platform::devicePathForPort(n));
    }
    QCOMPARE(w.cboComPort->itemText(0), QStringLiteral("COM1  available"));
    // COM1 is the radio's device, free at this point.
    QCOMPARE(w.cboComPort->itemData(0, Qt::ToolTipRole).toString(), m_radio->devicePath());

    // The port this program holds is listed like any other taken port.
    clickOpen();
    QVERIFY(w.MSComm1->PortOpen());
    // Selected elsewhere again, so the reset to COM1 is seen while the port is held.
    w.cboComPort->setListIndex(2);
    QTest::mouseClick(w.cmdRefresh, Qt::LeftButton);
    // Its own open port is listed as unavailable, and Refresh leaves it open.
    QCOMPARE(w.cboComPort->itemText(0), QStringLiteral("COM1  (not available or no such port)"));
    QCOMPARE(w.cboComPort->ListIndex(), 0);
    QVERIFY(w.MSComm1->PortOpen());
}

void OpenPortTest::pulledOutAdapterIsReportedOnce()
{
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    QVERIFY(m_radio->waitForCommands(2));
    QTest::qWait(50);
    m_messages->messages.clear();
    const QString status = m_window->txtStatus->Text();

    m_radio->unplug();
    // Waits for the first message, then 300 ms more for any repeat; exactly one must have come.
    QVERIFY(waitUntil([&] { return !m_messages->messages.isEmpty(); }));
    QTest::qWait(300);
    QCOMPARE(m_messages->messages.size(), 1);
    const MessageRecorder::Message& message = m_messages->messages.first();
    QCOMPARE(message.title, QStringLiteral("Serial Port Error"));
    QCOMPARE(message.style, 16);
    QVERIFY2(message.text.contains(m_radio->devicePath()), qPrintable(message.text));
    QVERIFY2(message.text.contains(QLatin1String("closed")), qPrintable(message.text));
    QVERIFY(!m_window->MSComm1->PortOpen());
    // The status gains only the Port Open? False line.
    QCOMPARE(m_window->txtStatus->Text(), status + QStringLiteral("Port Open? False\r\n"));

    // Open Port while the adapter is out: no device behind the number.
    clickOpen();
    // With the adapter out there is no device behind COM1.
    QCOMPARE(m_messages->messages.last().text,
             QStringLiteral("Invalid COM port number. Select another COM port"));

    // Once plugged back in, the same click opens the port and finds the K3 again.
    m_radio->replug();
    m_messages->messages.clear();
    clickOpen();
    QVERIFY(m_window->MSComm1->PortOpen());
    QCOMPARE(m_messages->messages.size(), 1);
    QCOMPARE(m_messages->messages.first().title, QStringLiteral("K3 Status"));
    QCOMPARE(m_messages->messages.first().text,
             QStringLiteral("K3 is connected and communicating at: 38400,N,8,1"));
}

QTEST_MAIN(OpenPortTest)
#include "tst_openport.moc"
