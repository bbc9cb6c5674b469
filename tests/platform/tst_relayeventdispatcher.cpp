// The relay service's event dispatcher keeps Qt's promises: timers, notifiers, posted events,
// wake-ups from other threads, nested loops.
#include "platform/RelayEventDispatcher.h"

#include "platform/DirectNotifier.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>
#include <utility>

namespace
{

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
    // Each end holds -1 once it is closed, so closing it again and the destructor skip it.
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        // Non-blocking, so take() on an empty pipe returns at once instead of stalling the event
        // loop.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) qFatal("pipe2 failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        // closeWrite() first clears the write end, so a pipe whose write end the test already
        // closed is not closed twice.
        closeWrite();
        if (read >= 0) ::close(read);
    }
    void put(char c) const { [[maybe_unused]] auto n = ::write(write, &c, 1); }
    // Reads up to 64 bytes and returns how many it got. Empty pipe, end of file and error all give
    // 0.
    int take() const
    {
        char buffer[64];
        const ssize_t n = ::read(read, buffer, sizeof buffer);
        return n > 0 ? int(n) : 0;
    }
    // Closing the write end makes the read end readable with end of file, which is what
    // hangUpWakesReadNotifier relies on.
    void closeWrite()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// A DirectNotifier that is its own handler and runs a function.
class CallingNotifier : private platform::DirectNotifier::Handler, public platform::DirectNotifier
{
public:
    // Passes itself as the notifier's handler, so a ready descriptor runs m_call through
    // descriptorReady.
    CallingNotifier(int fd, Type type, QObject* parent, std::function<void()> call)
        : DirectNotifier(fd, type, true, parent, this), m_call(std::move(call))
    {
    }

private:
    void descriptorReady(DirectNotifier*) override { m_call(); }

    std::function<void()> m_call;
};

// A notifier that calls `handler` when activated: an ordinary one through its signal, or a
// DirectNotifier, which the dispatcher calls without an event.
QSocketNotifier* watch(bool direct, int fd, QSocketNotifier::Type type, QObject* parent,
                       std::function<void()> handler)
{
    // The function lives in the CallingNotifier. Otherwise it is connected to activated with
    // parent as context, so the connection ends when parent is deleted.
    if (direct) return new CallingNotifier(fd, type, parent, std::move(handler));
    auto* notifier = new QSocketNotifier(fd, type, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, std::move(handler));
    return notifier;
}

// Counts the events that reach an object.
class EventCounter : public QObject
{
public:
    int socketEvents = 0;

protected:
    // Only counts and never swallows: the base result is returned, so the event still reaches the
    // object.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::SockAct) ++socketEvents;
        return QObject::eventFilter(watched, event);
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
    void readNotifierFollowsDataAndEnabling_data();
    void readNotifierFollowsDataAndEnabling();
    void hangUpWakesReadNotifier();
    void writeNotifierFiresWhenWritable_data();
    void writeNotifierFiresWhenWritable();
    void notifierDeletedByAnotherHandlerIsNotActivated_data();
    void notifierDeletedByAnotherHandlerIsNotActivated();
    void directNotifierIsCalledWithoutAnEvent();
    void detachedDirectNotifierCallsNothing();
    void postFromAnotherThreadWakesTheWait();
    void nestedLoopQuitsAndOuterGoesOn();
    void deleteLaterDeletes();
};

void RelayEventDispatcherTest::isInstalled()
{
    // main installs the dispatcher before the application exists, so the instance here must be
    // that one.
    QVERIFY(qobject_cast<platform::RelayEventDispatcher*>(QAbstractEventDispatcher::instance()));
}

void RelayEventDispatcherTest::timersFireInDeadlineOrder()
{
    QList<int> order;
    // Registered out of deadline order on purpose: they must still fire 10, 25, 40.
    QTimer::singleShot(40, [&] { order << 40; });
    QTimer::singleShot(10, [&] { order << 10; });
    QTimer::singleShot(25, [&] { order << 25; });
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE(order.size(), 3);
    QCOMPARE(order, (QList<int>{10, 25, 40}));
    // 39 rather than 40 leaves a millisecond of slack in the clock against the longest timer.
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
    // Ten intervals more: a stop that did not hold would show further ticks.
    QTest::qWait(50);
    QCOMPARE(ticks, 3);
}

void RelayEventDispatcherTest::zeroTimerRunsOnNextPass()
{
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    // A zero timer never runs inside singleShot itself, only on the next pass of event processing.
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
    // Read right after start, so nearly the whole 1000 ms interval must remain.
    QVERIFY2(remaining > 900 && remaining <= 1000, qPrintable(QString::number(remaining)));
    const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(&timer);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first().interval, 1000);
    timer.stop();
    QCOMPARE(timer.remainingTime(), -1);
    QVERIFY(QAbstractEventDispatcher::instance()->registeredTimers(&timer).isEmpty());
}

void RelayEventDispatcherTest::readNotifierFollowsDataAndEnabling_data()
{
    QTest::addColumn<bool>("direct");
    // Each notifier test runs twice: once with a plain QSocketNotifier and once with a
    // CallingNotifier.
    QTest::newRow("notifier") << false;
    QTest::newRow("direct notifier") << true;
}

void RelayEventDispatcherTest::readNotifierFollowsDataAndEnabling()
{
    QFETCH(bool, direct);
    Pipe pipe;
    int activations = 0;
    int taken = 0;
    // Owned by the scoped pointer as well as parented to the test, so it is gone when the test
    // returns.
    QScopedPointer<QSocketNotifier> notifier(
        watch(direct, pipe.read, QSocketNotifier::Read, this, [&] {
            ++activations;
            taken += pipe.take();
        }));
    pipe.put('a');
    QTRY_COMPARE(taken, 1);
    // Disabled: data waits and nothing is activated; enabled again: it is taken.
    notifier->setEnabled(false);
    pipe.put('b');
    QTest::qWait(30);
    // Taken after the wait, so the next check shows that re-enabling gives exactly one activation
    // for 'b'.
    const int before = activations;
    QCOMPARE(taken, 1);
    notifier->setEnabled(true);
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
    // At end of file the read end stays readable. The handler disables the notifier, or it would
    // be activated on every pass.
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        if (pipe.take() == 0) {
            endSeen = true;
            notifier.setEnabled(false);
        }
    });
    pipe.closeWrite();
    QTRY_VERIFY(endSeen);
}

void RelayEventDispatcherTest::writeNotifierFiresWhenWritable_data()
{
    readNotifierFollowsDataAndEnabling_data();
}

void RelayEventDispatcherTest::writeNotifierFiresWhenWritable()
{
    QFETCH(bool, direct);
    Pipe pipe;
    int activations = 0;
    QSocketNotifier* notifier = nullptr;
    // The lambda reads notifier only from the event loop, after the assignment has happened.
    notifier = watch(direct, pipe.write, QSocketNotifier::Write, this, [&] {
        ++activations;
        // A pipe's write end is writable at once. Disabling on the first activation must leave
        // exactly one.
        notifier->setEnabled(false);
    });
    const QScopedPointer<QSocketNotifier> owned(notifier);
    QTRY_COMPARE(activations, 1);
    QTest::qWait(30);
    QCOMPARE(activations, 1);
}

void RelayEventDispatcherTest::notifierDeletedByAnotherHandlerIsNotActivated_data()
{
    readNotifierFollowsDataAndEnabling_data();
}

void RelayEventDispatcherTest::notifierDeletedByAnotherHandlerIsNotActivated()
{
    QFETCH(bool, direct);
    Pipe first;
    Pipe second;
    QSocketNotifier* one = nullptr;
    QPointer<QSocketNotifier> two;
    int oneActivated = 0;
    int twoActivated = 0;
    // Whichever comes first deletes the other; the other is then never activated.
    one = watch(direct, first.read, QSocketNotifier::Read, this, [&] {
        ++oneActivated;
        first.take();
        delete two.data();
    });
    two = watch(direct, second.read, QSocketNotifier::Read, this, [&] {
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
    // Deletes one if it survived, or does nothing if it was already deleted and nulled.
    delete one;
}

void RelayEventDispatcherTest::directNotifierIsCalledWithoutAnEvent()
{
    // The point of it: no event, no filter, no signal on the way to the handler.
    Pipe pipe;
    int taken = 0;
    CallingNotifier notifier(pipe.read, QSocketNotifier::Read, nullptr,
                             [&] { taken += pipe.take(); });
    // The spy and the filter catch any signal or SockAct event that goes to the notifier.
    QSignalSpy signalled(&notifier, &QSocketNotifier::activated);
    EventCounter counter;
    notifier.installEventFilter(&counter);
    pipe.put('a');
    QTRY_COMPARE(taken, 1);
    QCOMPARE(signalled.count(), 0);
    QCOMPARE(counter.socketEvents, 0);
    // Sent the event anyway (as another dispatcher would), it still calls the handler.
    pipe.put('b');
    // The data 'b' is already waiting, so the synchronous sendEvent alone must take it. No loop
    // runs in between.
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(&notifier, &event);
    QCOMPARE(taken, 2);
}

void RelayEventDispatcherTest::detachedDirectNotifierCallsNothing()
{
    Pipe pipe;
    int calls = 0;
    CallingNotifier notifier(pipe.read, QSocketNotifier::Read, nullptr, [&] {
        ++calls;
        pipe.take();
    });
    pipe.put('a');
    QTRY_COMPARE(calls, 1);
    // detach() disables the notifier and, as the check after setEnabled shows, also drops the
    // handler.
    notifier.detach();
    QVERIFY(!notifier.isEnabled());
    pipe.put('b');
    QTest::qWait(30);
    // Not even when enabled again: the handler has gone.
    notifier.setEnabled(true);
    QTest::qWait(30);
    QCOMPARE(calls, 1);
}

void RelayEventDispatcherTest::postFromAnotherThreadWakesTheWait()
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    // Posts a queued exit from another thread after 30 ms. The dispatcher's wait must wake for it.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        QMetaObject::invokeMethod(
            &loop, [&] { loop.exit(7); }, Qt::QueuedConnection);
    });
    // A guard against a wait that never wakes.
    QTimer::singleShot(5000, &loop, [&] { loop.exit(-1); });
    const int code = loop.exec();
    // Joined before checking, so the thread no longer refers to loop when the function returns.
    poster.join();
    QCOMPARE(code, 7);
    // Well under the 5000 ms guard, so the post woke the wait rather than the guard timer.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void RelayEventDispatcherTest::nestedLoopQuitsAndOuterGoesOn()
{
    QEventLoop outer;
    bool innerDone = false;
    // Runs an inner loop inside a handler of the outer one. The outer loop must then go on and
    // quit with 0, not with the guard's -1.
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
    // The object is deleted only once control is back in an event loop, which QTRY_VERIFY runs
    // while it waits.
    QTRY_VERIFY(object.isNull());
}

int main(int argc, char* argv[])
{
    // Set before QCoreApplication is constructed, so the main thread takes this dispatcher instead
    // of the default one.
    QCoreApplication::setEventDispatcher(new platform::RelayEventDispatcher);
    QCoreApplication application(argc, argv);
    RelayEventDispatcherTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_relayeventdispatcher.moc"
