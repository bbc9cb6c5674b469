#pragma once

#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <QHash>
#include <QList>

namespace platform
{

class DirectNotifier;

// An event dispatcher for the relay service, on one epoll set. Qt's own dispatcher rebuilds its
// whole poll list and walks every registered notifier and timer on each wake-up; the relay wakes
// twice per round trip, and that walk cost about as much as relaying the bytes. This one keeps
// the descriptors registered with the system and hands over only what is ready.
//
// Level-triggered, as Qt's: a notifier whose descriptor stays ready is activated again on the
// next pass; a DirectNotifier's handler is called without an event. Timers fire in deadline order
// at millisecond precision, never inside their own handler. Posted events go out at the start of
// every pass; posting wakes a waiting pass.
// Install it with QCoreApplication::setEventDispatcher before the application object is made.
class RelayEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit RelayEventDispatcher(QObject* parent = nullptr);
    ~RelayEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    // The notifiers of one descriptor, by kind (read, write, exception); a direct one also as
    // such, so that an activation needs no cast.
    struct Watch {
        QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};
        DirectNotifier* direct[3] = {nullptr, nullptr, nullptr};
    };
    struct Timer {
        int id;
        qint64 intervalMs;
        Qt::TimerType type;
        QObject* object;
        qint64 deadlineNs; // on the monotonic clock
        bool firing = false;
    };

    void updateWatch(int fd);
    int timeoutMs(qint64 nowNs) const;
    int activateTimers();
    int activateNotifier(int fd, int kind);

    int m_epoll = -1;
    int m_wake = -1;
    QAtomicInt m_wakePending;
    QAtomicInt m_interrupted;
    QHash<int, Watch> m_watches;
    QList<Timer> m_timers;
};

} // namespace platform
