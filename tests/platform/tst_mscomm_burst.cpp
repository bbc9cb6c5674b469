// A device that delivers as fast as it is read (a pseudo-terminal here, a fast USB radio in the
// field) must lose nothing while the handler takes everything at each receive event, however
// slowly the handler works.
#include "Recorders.h"
#include "platform/MSComm.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using platform::MSComm;

// Qt Test runs the slot pair as one data-driven case: the _data slot adds rows, and the test slot
// runs once per row.
class MSCommBurstTest : public QObject
{
    Q_OBJECT
private slots:
    void fastDeviceLosesNothing_data();
    void fastDeviceLosesNothing();
};

void MSCommBurstTest::fastDeviceLosesNothing_data()
{
    QTest::addColumn<int>("handlerMicroseconds");
    QTest::newRow("quick handler") << 0;
    // Zero microseconds lets the handler drain as fast as it can; 300 makes each receive event
    // slow while the writer keeps filling the tty.
    QTest::newRow("slow handler") << 300; // as one that shows every chunk in a monitor box
}

void MSCommBurstTest::fastDeviceLosesNothing()
{
    QFETCH(int, handlerMicroseconds);
    int master = -1, slave = -1;
    // The master end stands in for the device and the test writes to it; the port under test opens
    // the slave end.
    QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    termios raw{};
    tcgetattr(slave, &raw);
    // Raw mode stops the tty from translating, echoing or buffering by line, so the bytes arrive
    // exactly as written.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // A non-blocking master lets the writer thread come back from a full tty and check stop,
    // instead of blocking for ever if the reader stalls.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The slave's path is put into QUARROW_COM9, and the port below is given number 9.
    qputenv("QUARROW_COM9", ttyname(slave));

    // Without the i / 4096 term the letters would repeat every 26 bytes, and a lost or doubled run
    // of 26k bytes would still compare equal; the term shifts the sequence each 4 KiB.
    QByteArray sent(8 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < sent.size(); ++i)
        sent[i] = char('A' + (i * 7 + i / 4096) % 26);

    MSComm port;
    port.setCommPort(9);
    port.setPortOpen(true);
    // A threshold of 1 raises a receive event as soon as any byte is waiting.
    port.setRThreshold(1);
    QByteArray received;
    QList<short> events;
    connect(&port, &MSComm::OnComm, &port, [&] {
        events.append(port.CommEvent());
        if (port.CommEvent() != platform::comEvReceive) return;
        // Input takes everything buffered at this event, so a slow handler gets larger chunks, not
        // fewer bytes.
        received += port.Input();
        if (handlerMicroseconds > 0) QThread::usleep(handlerMicroseconds);
    });

    std::atomic<bool> stop = false;
    std::thread device([&] {
        qsizetype done = 0;
        while (done < sent.size() && !stop) {
            const ssize_t n = ::write(master, sent.constData() + done,
                                      size_t(std::min<qsizetype>(65536, sent.size() - done)));
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno != EINTR) {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 10);
            }
        }
    });
    const bool complete = waitUntil([&] { return received.size() >= sent.size(); }, 30000);
    // The writer is stopped and joined before either end is closed, so it never writes to a closed
    // descriptor.
    stop = true;
    device.join();
    port.setPortOpen(false);
    ::close(master);
    ::close(slave);

    // Overflow is checked first so that a short transfer caused by it reports that cause.
    QVERIFY2(!events.contains(platform::comEventRxOver), "receive buffer overflowed");
    QVERIFY2(complete,
             qPrintable(QStringLiteral("%1 of %2 bytes").arg(received.size()).arg(sent.size())));
    QVERIFY(received == sent);
}

QTEST_MAIN(MSCommBurstTest)
#include "tst_mscomm_burst.moc"
