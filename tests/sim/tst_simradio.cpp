/*
 * Tests sim::SimRadio, a simulated radio behind a pseudo-terminal whose path devicePath gives, by
 * driving the other end through RawPort. init gives each test a fresh radio with an open port, and
 * cleanup closes the port before the radio goes. The tests write commands and compare the replies
 * byte for byte, and check what the radio recorded through received and commands. They also time
 * its optional behaviours: echo, split and delayed replies, silence, a command hook, unsolicited
 * and periodic frequency reports, and unplugging and replugging the device.
 */
#include "RawPort.h"
#include "Recorders.h"
#include "sim/SimRadio.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <unistd.h>

using sim::SimRadio;

namespace
{

} // namespace

class TestSimRadio : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The port can only be opened once the radio exists, because it opens the path the radio
        // gives.
        radio = std::make_unique<SimRadio>();
        port = std::make_unique<RawPort>(radio->devicePath());
        QVERIFY(port->isOpen());
    }
    void cleanup()
    {
        port.reset();
        radio.reset();
    }

    void answersCommands_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("reply");

        QTest::newRow("identity") << QByteArray("id;") << QByteArray("ID017;");
        QTest::newRow("upper case") << QByteArray("ID;") << QByteArray("ID017;");
        // Two commands in one write get two replies, in order.
        QTest::newRow("two in one write") << QByteArray("id;ai;") << QByteArray("ID017;AI0;");
        QTest::newRow("auto info default") << QByteArray("ai;") << QByteArray("AI0;");
        QTest::newRow("auto info set") << QByteArray("ai2;ai;") << QByteArray("AI2;");
        // "ai2" is taken but "ai4" is refused with "?;".
        QTest::newRow("auto info out of range") << QByteArray("ai4;") << QByteArray("?;");
        QTest::newRow("vfo a") << QByteArray("fa;") << QByteArray("FA00014060000;");
        QTest::newRow("vfo a set")
            << QByteArray("fa00007040000;fa;") << QByteArray("FA00007040000;");
        // A frequency with too few digits is refused and leaves VFO A unchanged, so the next "fa;"
        // still reports the default.
        QTest::newRow("vfo a short") << QByteArray("fa7040;fa;") << QByteArray("?;FA00014060000;");
        QTest::newRow("vfo a not digits") << QByteArray("fa0000704000x;") << QByteArray("?;");
        QTest::newRow("vfo b apart from a")
            << QByteArray("fa00007040000;fb;") << QByteArray("FB00014060000;");
        QTest::newRow("mode") << QByteArray("md;") << QByteArray("MD3;");
        QTest::newRow("mode set") << QByteArray("md2;md;") << QByteArray("MD2;");
        // The refused mode leaves the mode at 3.
        QTest::newRow("mode 8 does not exist") << QByteArray("md8;md;") << QByteArray("?;MD3;");
        QTest::newRow("status") << QByteArray("if;")
                                << QByteArray("IF00014060000     +000000 0003000001 ;");
        QTest::newRow("status follows settings")
            << QByteArray("FA00003573000;MD6;IF;")
            << QByteArray("IF00003573000     +000000 0006000001 ;");
        QTest::newRow("power") << QByteArray("ps;") << QByteArray("PS1;");
        QTest::newRow("extended mode") << QByteArray("k2;") << QByteArray("K20;");
        QTest::newRow("extended mode set") << QByteArray("k22;k2;") << QByteArray("K22;");
        QTest::newRow("k3 mode set") << QByteArray("k31;k3;") << QByteArray("K31;");
        QTest::newRow("k3 mode out of range") << QByteArray("k32;") << QByteArray("?;");
        QTest::newRow("unknown") << QByteArray("xyz;") << QByteArray("?;");
        QTest::newRow("empty command") << QByteArray(";") << QByteArray("?;");
        // Without the ';' nothing is answered, so exchange is asked for zero bytes.
        QTest::newRow("no semicolon yet") << QByteArray("id") << QByteArray();
        QTest::newRow("bit 7 set") << QByteArray("i\xe4;") << QByteArray("?;");
    }
    void answersCommands()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, reply);
        QCOMPARE(port->exchange(sent, reply.size()), reply);
        // received holds exactly the bytes written, including refused and unfinished commands.
        QCOMPARE(radio->received(), sent);
    }

    void statusReplyHasFixedLength()
    {
        // 38 bytes, the same length as the status rows above, whatever the settings.
        const QByteArray reply = port->exchange("if;", 38);
        QCOMPARE(reply.size(), 38);
        QVERIFY(reply.endsWith(';'));
    }

    // The program's open sequence, as a K3 with automatic information on sees it.
    void recordsCommandsInOrder()
    {
        radio->setAutoInfo(1);
        // The first piece has no ';', so nothing answers until the next write completes it.
        QCOMPARE(port->exchange("i", 0), QByteArray()); // a command arriving in pieces
        QCOMPARE(port->exchange("d;", 6), QByteArray("ID017;"));
        QCOMPARE(port->exchange("ai;", 4), QByteArray("AI1;"));
        // Set commands answer nothing. waitForCommands makes sure the radio has handled "ai0;"
        // before autoInfo is read.
        QCOMPARE(port->exchange("ai0;", 0), QByteArray());
        QVERIFY(radio->waitForCommands(3));
        QCOMPARE(radio->autoInfo(), 0);
        // commands lists each complete command as sent, while received keeps the raw bytes.
        QCOMPARE(radio->commands(), (QList<QByteArray>{"id;", "ai;", "ai0;"}));
        QCOMPARE(radio->received(), QByteArray("id;ai;ai0;"));

        radio->clearReceived();
        QVERIFY(radio->commands().isEmpty());
        QVERIFY(radio->received().isEmpty());
        // write only sends; waitForCommands waits until the radio has taken the command in.
        QVERIFY(port->write("fa;"));
        QVERIFY(radio->waitForCommands(1));
        QCOMPARE(radio->commands(), QList<QByteArray>{"fa;"});
    }

    void clearingDropsAHalfCommand()
    {
        QVERIFY(port->write("xx"));
        // Waits for the bytes to arrive first, otherwise the clear could run before them and prove
        // nothing. Clearing must also drop the half command, so "id;" is parsed alone and not as
        // "xxid;".
        QTRY_COMPARE(radio->received(), QByteArray("xx"));
        radio->clearReceived();
        QCOMPARE(port->exchange("id;", 6), QByteArray("ID017;"));
        QCOMPARE(radio->commands(), QList<QByteArray>{"id;"});
    }

    void answersWithTheIdentityGiven()
    {
        // The identity given is the whole reply, ';' included.
        radio->setIdentity("ID018;");
        QCOMPARE(port->exchange("id;", 6), QByteArray("ID018;"));
    }

    void waitForCommandsTimesOut()
    {
        QVERIFY(port->write("id;"));
        QElapsedTimer timer;
        timer.start();
        // Only one command was sent, so waiting for two must fail, and only after the full 150 ms,
        // less 10 ms of timer slack.
        QVERIFY(!radio->waitForCommands(2, 150));
        QVERIFY(timer.elapsed() >= 140);
        // A count already reached returns true at once, even with a zero timeout.
        QVERIFY(radio->waitForCommands(1, 0));
    }

    void echoesEveryByteValue()
    {
        radio->setEcho(true);
        const QByteArray pattern = everyByteValue();
        QCOMPARE(port->exchange(pattern, pattern.size()), pattern);
        QCOMPARE(radio->received(), pattern);
        // ';' is in the pattern, yet an echoing radio answers nothing of its own.
        QCOMPARE(port->read(50), QByteArray());
    }

    void echoesMegabytesQuickly()
    {
        radio->setEcho(true);
        // Four MiB where byte i is (i*7 + i/256) & 0xff. For example, i = 300 gives (2100 + 1) &
        // 0xff = 53, so each 256-byte block is shifted from the last.
        QByteArray data(4 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < data.size(); ++i)
            data[i] = char((i * 7 + i / 256) & 0xff);

        // Write and read at once, as a relay does; the pty queues hold only a few kilobytes.
        QByteArray got;
        qsizetype written = 0;
        QElapsedTimer timer;
        timer.start();
        // Stops once everything has come back or after 20 s, and the size check then fails instead
        // of the loop hanging.
        while (got.size() < data.size() && timer.elapsed() < 20000) {
            // POLLOUT is asked for only while bytes remain to write. Otherwise a writable port
            // would make poll return at once and the loop would spin.
            pollfd p{port->fd(), short(POLLIN | (written < data.size() ? POLLOUT : 0)), 0};
            // Every poll must see an event within a second, so a stall fails the test.
            QVERIFY(::poll(&p, 1, 1000) > 0);
            if (p.revents & POLLOUT) {
                const ssize_t n =
                    ::write(port->fd(), data.constData() + written,
                            size_t(std::min<qsizetype>(65536, data.size() - written)));
                // A short write advances by only what was written.
                if (n > 0) written += n;
            }
            if (p.revents & POLLIN) {
                char buf[65536];
                const ssize_t n = ::read(port->fd(), buf, sizeof buf);
                QVERIFY(n > 0);
                got.append(buf, n);
            }
        }
        const qint64 ms = timer.elapsed();
        QCOMPARE(got.size(), data.size());
        QVERIFY(got == data);
        qInfo("echoed %lld bytes in %lld ms", qlonglong(data.size()), qlonglong(ms));
        QVERIFY(ms < 10000);
    }

    void splitsRepliesInTwo()
    {
        // Each reply is sent in two parts, 150 ms apart.
        radio->setSplitReplies(true, 150);
        QVERIFY(port->write("id;"));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(port->read(1000, 3), QByteArray("ID0"));
        const qint64 first = timer.elapsed();
        QCOMPARE(port->read(80), QByteArray()); // the gap
        QCOMPARE(port->read(1000, 3), QByteArray("17;"));
        // The gap between the parts must be at least 140 ms, allowing 10 ms of timer slack.
        QVERIFY2(timer.elapsed() - first >= 140, qPrintable(QString::number(timer.elapsed())));

        radio->setSplitReplies(false);
        QCOMPARE(port->exchange("ai;", 4), QByteArray("AI0;"));
    }

    void delaysRepliesAndKeepsListening()
    {
        // Replies wait 200 ms, and the second command is written 20 ms after the first.
        radio->setReplyDelay(200);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(port->write("id;"));
        QTest::qWait(20);
        QVERIFY(port->write("ai;"));
        // Both commands are taken in while the first reply is still waiting.
        QVERIFY(radio->waitForCommands(2, 150));
        QVERIFY(timer.elapsed() < 150);
        // Reads for the rest of the 150 ms, during which no reply may appear yet.
        QCOMPARE(port->read(150 - int(timer.elapsed())), QByteArray());
        // Both replies come together and in order, no sooner than 200 ms after the first write.
        QCOMPARE(port->read(1000, 10), QByteArray("ID017;AI0;"));
        QVERIFY(timer.elapsed() >= 200);
    }

    void silentRadioAnswersNothing()
    {
        radio->setSilent(true);
        QVERIFY(port->write("id;ai;"));
        // A silent radio still records the commands but answers none within 200 ms.
        QVERIFY(radio->waitForCommands(2));
        QCOMPARE(port->read(200), QByteArray());

        radio->setSilent(false);
        QCOMPARE(port->exchange("id;", 6), QByteArray("ID017;"));
    }

    void commandHookComesFirst()
    {
        // seen is read here under the same lock the handler takes.
        std::mutex mutex;
        QList<QByteArray> seen;
        // The handler gets each command before the radio's own handling. Returning true means it
        // answered; false hands the command on, which is why "fa;" still gets the radio's reply.
        radio->setCommandHandler([&](const QByteArray& command, SimRadio& r) {
            std::lock_guard lock(mutex);
            seen.append(command);
            if (command.startsWith("mn")) {
                r.reply("MN" + command.mid(2));
                return true;
            }
            if (command == "id;") {
                r.reply("ID999;");
                return true;
            }
            return false;
        });
        QCOMPARE(port->exchange("id;", 6), QByteArray("ID999;"));
        QCOMPARE(port->exchange("mn013;fa;", 20), QByteArray("MN013;FA00014060000;"));
        // The hook compares with "id;" case-sensitively, so "ID;" falls through to the radio.
        QCOMPARE(port->exchange("ID;", 6), QByteArray("ID017;")); // the hook sees it as sent
        {
            std::lock_guard lock(mutex);
            // "mn013;fa;" reached the hook as two separate commands.
            QCOMPARE(seen, (QList<QByteArray>{"id;", "mn013;", "fa;", "ID;"}));
        }

        radio->setCommandHandler(nullptr);
        // Without the hook, the radio itself refuses "mn" commands.
        QCOMPARE(port->exchange("mn013;", 2), QByteArray("?;"));
    }

    void hookRepliesHonourDelayAndSplit()
    {
        radio->setCommandHandler([](const QByteArray&, SimRadio& r) {
            r.reply("DS@@@@@@@@;");
            return true;
        });
        radio->setSplitReplies(true, 100);
        QVERIFY(port->write("ds;"));
        // The 11-byte hook reply is split 5 and 6, like the radio's own replies.
        QCOMPARE(port->read(1000, 5), QByteArray("DS@@@"));
        QCOMPARE(port->read(50), QByteArray());
        QCOMPARE(port->read(1000, 6), QByteArray("@@@@@;"));
    }

    void sendsUnsolicitedOutput()
    {
        // send puts bytes on the line without any command having been sent.
        radio->send("FA00007000000;");
        QCOMPARE(port->read(500, 14), QByteArray("FA00007000000;"));
    }

    void chattyRadioReportsUntilStopped()
    {
        // A report every 30 ms; five 14-byte reports must arrive within a second.
        radio->setChatty(true, 30);
        const QByteArray out = port->read(1000, 5 * 14);
        QCOMPARE(out.size(), 5 * 14);
        qint64 previous = 0;
        for (qsizetype i = 0; i < out.size(); i += 14) {
            const QByteArray report = out.mid(i, 14);
            QVERIFY2(report.startsWith("FA") && report.endsWith(';'), report.constData());
            const qint64 hz = report.mid(2, 11).toLongLong();
            QVERIFY(hz > previous); // the knob turns: every report is new
            previous = hz;
        }
        radio->setChatty(false);
        // One report may still be in flight, so 40 ms are read and dropped before the 150 ms of
        // quiet are checked.
        port->read(40);
        QCOMPARE(port->read(150), QByteArray());
        // The radio reports the frequency it announced last.
        QVERIFY(port->exchange("fa;", 14).mid(2, 11).toLongLong() >= previous);
    }

    // Like a real radio it keeps no descriptor of the port, so that the program opening it from
    // another process is its only holder.
    void holdsNoDescriptorOfThePort()
    {
        // A radio of its own, so that the fixture's open port, which is on a different device,
        // does not count.
        SimRadio local;
        const QString device = QFileInfo(local.devicePath()).canonicalFilePath();
        QVERIFY(device.startsWith(QLatin1String("/dev/")));
        const QDir fds(QStringLiteral("/proc/self/fd"));
        // Each entry in /proc/self/fd is a link to what that descriptor has open, and none may
        // point at the device.
        for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
            QVERIFY2(QFileInfo(fds.filePath(fd)).symLinkTarget() != device, qPrintable(fd));
        // Nobody has it open, yet it answers whoever opens it.
        RawPort p(local.devicePath());
        QCOMPARE(p.exchange("id;", 6), QByteArray("ID017;"));
    }

    // Reports come only with automatic information on: a program that sends "ai0;" stops them.
    void reportsFollowAutomaticInformation()
    {
        // Automatic information starts off, and setChatty turns it on.
        QCOMPARE(radio->autoInfo(), 0);
        radio->setChatty(true, 20);
        QCOMPARE(radio->autoInfo(), 1);
        QVERIFY(port->read(500, 14).startsWith("FA"));

        QVERIFY(port->write("ai0;"));
        QVERIFY(radio->waitForCommands(1));
        port->read(40); // a report already on its way
        // After "ai0;" the reports stop; "ai1;" below starts them again.
        QCOMPARE(port->read(150), QByteArray());
        QCOMPARE(radio->autoInfo(), 0);

        QVERIFY(port->write("ai1;"));
        QVERIFY(port->read(500, 14).startsWith("FA"));
    }

    void reportsTheLineSettingsApplied()
    {
        // A fresh device starts at 38400, 8 data bits, no parity and one stop bit.
        termios tio = radio->lineSettings();
        QCOMPARE(cfgetospeed(&tio), speed_t(B38400));
        QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(tio.c_cflag & (PARENB | CSTOPB), tcflag_t(0));

        // Sets 9600, 7 data bits, odd parity and two stop bits from the port's side. lineSettings
        // reads them back from the radio's side.
        termios mine{};
        tcgetattr(port->fd(), &mine);
        mine.c_cflag &= ~CSIZE;
        mine.c_cflag |= CS7 | PARENB | PARODD | CSTOPB;
        cfsetispeed(&mine, B9600);
        cfsetospeed(&mine, B9600);
        QCOMPARE(tcsetattr(port->fd(), TCSANOW, &mine), 0);

        // A pseudo-terminal keeps the speed, stop bits and parity sense it is given, but the
        // kernel forces 8 data bits and clears the parity enable, so those two cannot be seen.
        tio = radio->lineSettings();
        QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
        QCOMPARE(cfgetispeed(&tio), speed_t(B9600));
        QCOMPARE(tio.c_cflag & (PARODD | CSTOPB), tcflag_t(PARODD | CSTOPB));
    }

    void unplugHangsUpAndReplugWorks()
    {
        const QString path = radio->devicePath();
        // The device path is a link, and its target must exist while the radio is plugged in.
        const QString oldTarget = QFileInfo(path).symLinkTarget();
        QVERIFY(QFileInfo::exists(oldTarget));

        radio->unplug();
        pollfd p{port->fd(), POLLIN, 0};
        // After the pull, the old descriptor reports a hang-up: read gives end of file and write
        // fails with EIO.
        QCOMPARE(::poll(&p, 1, 1000), 1);
        QVERIFY(p.revents & POLLHUP);
        char c;
        QCOMPARE(::read(port->fd(), &c, 1), ssize_t(0));
        QCOMPARE(::write(port->fd(), "id;", 3), ssize_t(-1));
        QCOMPARE(errno, EIO);
        QVERIFY(!QFileInfo(path).isSymLink()); // no dangling link to a reusable number
        // The path can no longer be opened.
        QVERIFY(!RawPort(path).isOpen());
        // An unplugged radio reports all-zero control flags.
        QCOMPARE(radio->lineSettings().c_cflag, tcflag_t(0));
        radio->send("lost;"); // nowhere to go: dropped, no crash
        radio->unplug();      // a second pull changes nothing

        radio->replug();
        radio->replug(); // already in: no second device
        // replug restores the link, and the path can be opened and answers again.
        QVERIFY(QFileInfo(path).isSymLink());
        RawPort again(path);
        QVERIFY(again.isOpen());
        QCOMPARE(again.exchange("id;", 6), QByteArray("ID017;"));
        const termios fresh = radio->lineSettings(); // a new adapter starts at the defaults
        QCOMPARE(cfgetospeed(&fresh), speed_t(B38400));

        // The old handle stays dead.
        p = {port->fd(), POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 0), 1);
        QVERIFY(p.revents & POLLHUP);
    }

    void unplugDropsRepliesStillWaiting()
    {
        // The "id;" reply is still waiting when the radio is pulled, and the new device must not
        // get it within 250 ms.
        radio->setReplyDelay(100);
        QVERIFY(port->write("id;"));
        QVERIFY(radio->waitForCommands(1));
        radio->unplug();
        radio->replug();
        RawPort again(radio->devicePath());
        QCOMPARE(again.read(250), QByteArray());
    }

    void destructorRemovesTheDevice()
    {
        QString dir;
        {
            SimRadio local;
            // The device lives in a directory of its own, which the destructor removes.
            dir = QFileInfo(local.devicePath()).absolutePath();
            QVERIFY(QDir(dir).exists());
            RawPort p(local.devicePath());
            QCOMPARE(p.exchange("id;", 6), QByteArray("ID017;"));
            // Reports running and a delayed reply still pending must not keep the directory or
            // block destruction.
            local.setChatty(true, 5);
            local.setReplyDelay(500);
            QVERIFY(p.write("id;")); // a reply still waiting when it goes
        }
        QVERIFY(!QDir(dir).exists());

        {
            SimRadio unplugged;
            dir = QFileInfo(unplugged.devicePath()).absolutePath();
            // The directory also goes when the radio was already unplugged.
            unplugged.unplug();
        }
        QVERIFY(!QDir(dir).exists());
    }

private:
    std::unique_ptr<SimRadio> radio;
    std::unique_ptr<RawPort> port;
};

QTEST_GUILESS_MAIN(TestSimRadio)
#include "tst_simradio.moc"
