// The relay service's event dispatcher keeps Qt's promises: timers, notifiers, posted events,
// wake-ups from other threads, nested loops.
#include "platform/RelayEventDispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace
{

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) qFatal("pipe2 failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        closeWrite();
        if (read >= 0) ::close(read);
    }
    void put(char c) const { [[maybe_unused]] auto n = ::write(write, &c, 1); }
    int take() const
    {
        char buffer[64];
        const ssize_t n = ::read(read, buffer, sizeof buffer);
        return n > 0 ? int(n) : 0;
    }
    void closeWrite()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

} // namespace

class RelayEventDispatcherTest : public QObject
{
    Q_OBJECT
private slots:
    void isInstalled();
    void timersFireInDeadlineOrder();
    void repeatingTimerStopsFromItsHandler();
    void zeroTimerRunsOnNextPass();
    void timerBookkeeping();
    void readNotifierFollowsDataAndEnabling();
    void hangUpWakesReadNotifier();
    void writeNotifierFiresWhenWritable();
    void notifierDeletedByAnotherHandlerIsNotActivated();
    void postFromAnotherThreadWakesTheWait();
    void nestedLoopQuitsAndOuterGoesOn();
    void deleteLaterDeletes();
};

void RelayEventDispatcherTest::isInstalled()
{
    QVERIFY(qobject_cast<platform::RelayEventDispatcher*>(QAbstractEventDispatcher::instance()));
}

void RelayEventDispatcherTest::timersFireInDeadlineOrder()
{
    QList<int> order;
    QTimer::singleShot(40, [&] { order << 40; });
    QTimer::singleShot(10, [&] { order << 10; });
    QTimer::singleShot(25, [&] { order << 25; });
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE(order.size(), 3);
    QCOMPARE(order, (QList<int>{10, 25, 40}));
    QVERIFY(clock.elapsed() >= 39);
}

void RelayEventDispatcherTest::repeatingTimerStopsFromItsHandler()
{
    QTimer timer;
    timer.setInterval(5);
    int ticks = 0;
    connect(&timer, &QTimer::timeout, this, [&] {
        if (++ticks == 3) timer.stop();
    });
    timer.start();
    QTRY_COMPARE(ticks, 3);
    QTest::qWait(50);
    QCOMPARE(ticks, 3);
}

void RelayEventDispatcherTest::zeroTimerRunsOnNextPass()
{
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    QVERIFY(!ran);
    QCoreApplication::processEvents();
    QVERIFY(ran);
}

void RelayEventDispatcherTest::timerBookkeeping()
{
    QTimer timer;
    timer.setInterval(1000);
    timer.start();
    const int remaining = timer.remainingTime();
    QVERIFY2(remaining > 900 && remaining <= 1000, qPrintable(QString::number(remaining)));
    const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(&timer);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first().interval, 1000);
    timer.stop();
    QCOMPARE(timer.remainingTime(), -1);
    QVERIFY(QAbstractEventDispatcher::instance()->registeredTimers(&timer).isEmpty());
}

void RelayEventDispatcherTest::readNotifierFollowsDataAndEnabling()
{
    Pipe pipe;
    QSocketNotifier notifier(pipe.read, QSocketNotifier::Read);
    int activations = 0;
    int taken = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        ++activations;
        taken += pipe.take();
    });
    pipe.put('a');
    QTRY_COMPARE(taken, 1);
    // Disabled: data waits and nothing is activated; enabled again: it is taken.
    notifier.setEnabled(false);
    pipe.put('b');
    QTest::qWait(30);
    const int before = activations;
    QCOMPARE(taken, 1);
    notifier.setEnabled(true);
    QTRY_COMPARE(taken, 2);
    QCOMPARE(activations, before + 1);
    // Nothing ready: no activation.
    QTest::qWait(30);
    QCOMPARE(activations, before + 1);
}

void RelayEventDispatcherTest::hangUpWakesReadNotifier()
{
    Pipe pipe;
    QSocketNotifier notifier(pipe.read, QSocketNotifier::Read);
    bool endSeen = false;
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        if (pipe.take() == 0) {
            endSeen = true;
            notifier.setEnabled(false);
        }
    });
    pipe.closeWrite();
    QTRY_VERIFY(endSeen);
}

void RelayEventDispatcherTest::writeNotifierFiresWhenWritable()
{
    Pipe pipe;
    QSocketNotifier notifier(pipe.write, QSocketNotifier::Write);
    int activations = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        ++activations;
        notifier.setEnabled(false);
    });
    QTRY_COMPARE(activations, 1);
}

void RelayEventDispatcherTest::notifierDeletedByAnotherHandlerIsNotActivated()
{
    Pipe first;
    Pipe second;
    auto* one = new QSocketNotifier(first.read, QSocketNotifier::Read, this);
    QPointer<QSocketNotifier> two = new QSocketNotifier(second.read, QSocketNotifier::Read, this);
    int oneActivated = 0;
    int twoActivated = 0;
    // Whichever comes first deletes the other; the other is then never activated.
    connect(one, &QSocketNotifier::activated, this, [&] {
        ++oneActivated;
        first.take();
        delete two.data();
    });
    connect(two, &QSocketNotifier::activated, this, [&] {
        ++twoActivated;
        second.take();
        delete one;
        one = nullptr;
    });
    first.put('x');
    second.put('y');
    QTRY_VERIFY(oneActivated + twoActivated > 0);
    QTest::qWait(30);
    QCOMPARE(oneActivated + twoActivated, 1);
    delete one;
}

void RelayEventDispatcherTest::postFromAnotherThreadWakesTheWait()
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        QMetaObject::invokeMethod(&loop, [&] { loop.exit(7); }, Qt::QueuedConnection);
    });
    // A guard against a wait that never wakes.
    QTimer::singleShot(5000, &loop, [&] { loop.exit(-1); });
    const int code = loop.exec();
    poster.join();
    QCOMPARE(code, 7);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void RelayEventDispatcherTest::nestedLoopQuitsAndOuterGoesOn()
{
    QEventLoop outer;
    bool innerDone = false;
    QTimer::singleShot(5, [&] {
        QEventLoop inner;
        QTimer::singleShot(5, &inner, &QEventLoop::quit);
        inner.exec();
        innerDone = true;
        QTimer::singleShot(5, &outer, &QEventLoop::quit);
    });
    QTimer::singleShot(5000, &outer, [&] { outer.exit(-1); });
    QCOMPARE(outer.exec(), 0);
    QVERIFY(innerDone);
}

void RelayEventDispatcherTest::deleteLaterDeletes()
{
    QPointer<QObject> object = new QObject;
    object->deleteLater();
    QTRY_VERIFY(object.isNull());
}

int main(int argc, char* argv[])
{
    QCoreApplication::setEventDispatcher(new platform::RelayEventDispatcher);
    QCoreApplication application(argc, argv);
    RelayEventDispatcherTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_relayeventdispatcher.moc"
