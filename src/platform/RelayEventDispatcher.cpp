/*
 * Runs the Qt event loop of a thread on one epoll set, with an eventfd for wake-ups. Notifiers are
 * kept per descriptor in a hash, and every register or unregister recomputes that descriptor's
 * epoll interest through updateWatch. A pass in processEvents sends posted events, waits on epoll
 * until the nearest timer deadline, activates the notifiers of ready descriptors and then fires
 * due timers. wakeUp and interrupt reach a waiting pass only through the eventfd and two atomic
 * flags.
 */
#include "platform/RelayEventDispatcher.h"

#include "platform/DirectNotifier.h"
#include "platform/HotPath.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace platform
{

namespace
{

// Timer intervals come in milliseconds; deadlines are kept in nanoseconds.
constexpr qint64 kNsPerMs = 1000 * 1000;

// On the monotonic clock, so wall-clock changes never move a deadline: 2 s and 5 ns give
// 2000000005.
qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 * kNsPerMs + now.tv_nsec;
}

// What the system reports on a descriptor, per kind of notifier, as Qt's own dispatcher reads
// it: a hang-up or an error wakes every kind, so that its handler finds out.
constexpr uint32_t kReadyFor[3] = {
    EPOLLIN | EPOLLHUP | EPOLLERR,  // QSocketNotifier::Read
    EPOLLOUT | EPOLLHUP | EPOLLERR, // QSocketNotifier::Write
    EPOLLPRI | EPOLLHUP | EPOLLERR, // QSocketNotifier::Exception
};
// Hang-up and error need not be asked for, since epoll always reports them; kReadyFor maps them
// back to every kind.
constexpr uint32_t kWatchFor[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

} // namespace

// No pass can run without both descriptors, so a failure ends the program. The eventfd sits in the
// set with EPOLLIN, so writing to it ends an epoll_wait, and it is non-blocking, so reading it
// never stalls.
RelayEventDispatcher::RelayEventDispatcher(QObject* parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0) qFatal("RelayEventDispatcher: no epoll set or eventfd");
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
}

RelayEventDispatcher::~RelayEventDispatcher()
{
    ::close(m_wake);
    ::close(m_epoll);
}

// A second notifier of the same kind on one descriptor takes over the slot; qobject_cast leaves
// direct null for a plain QSocketNotifier.
void RelayEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    Watch& watch = m_watches[fd];
    watch.notifiers[notifier->type()] = notifier;
    watch.direct[notifier->type()] = qobject_cast<DirectNotifier*>(notifier);
    updateWatch(fd);
}

void RelayEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_watches.find(fd);
    // A notifier no longer in its slot, because a later one replaced it, must not clear its
    // successor.
    if (it == m_watches.end() || it->notifiers[notifier->type()] != notifier) return;
    it->notifiers[notifier->type()] = nullptr;
    it->direct[notifier->type()] = nullptr;
    updateWatch(fd);
}

// The interest is the union of kWatchFor over the occupied slots: read and write notifiers give
// EPOLLIN | EPOLLOUT. With no slot left, the entry is erased and the descriptor leaves the set.
void RelayEventDispatcher::updateWatch(int fd)
{
    const auto it = m_watches.find(fd);
    uint32_t events = 0;
    if (it != m_watches.end())
        for (int kind = 0; kind < 3; ++kind)
            if (it->notifiers[kind]) events |= kWatchFor[kind];
    if (events == 0) {
        if (it != m_watches.end()) m_watches.erase(it);
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    // The descriptor may have been closed and its number reused since it was last watched.
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
}

void RelayEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject* object)
{
    // The first deadline is one interval from now; the timer type is only stored and reported
    // back.
    m_timers.append({timerId, interval, timerType, object, monotonicNs() + interval * kNsPerMs});
}

bool RelayEventDispatcher::unregisterTimer(int timerId)
{
    return m_timers.removeIf([timerId](const Timer& t) { return t.id == timerId; }) > 0;
}

bool RelayEventDispatcher::unregisterTimers(QObject* object)
{
    return m_timers.removeIf([object](const Timer& t) { return t.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo>
RelayEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> timers;
    for (const Timer& t : m_timers)
        if (t.object == object) timers.append(TimerInfo(t.id, int(t.intervalMs), t.type));
    return timers;
}

int RelayEventDispatcher::remainingTime(int timerId)
{
    const qint64 now = monotonicNs();
    for (const Timer& t : std::as_const(m_timers))
        if (t.id == timerId) return int(std::max<qint64>(0, (t.deadlineNs - now) / kNsPerMs));
    return -1;
}

// -1 when no timer can fire, which makes epoll wait without limit. Firing timers are skipped, so a
// handler that runs a nested loop does not wake at once for its own timer. A deadline 2.1 ms away
// gives (2100000 + 999999) / 1000000 = 3.
QUARROW_HOT int RelayEventDispatcher::timeoutMs(qint64 nowNs) const
{
    qint64 nearest = -1;
    for (const Timer& t : std::as_const(m_timers)) {
        if (t.firing) continue;
        // Rounded up: waking a little early would only mean a pass that fires nothing.
        const qint64 wait = std::max<qint64>(0, (t.deadlineNs - nowNs + kNsPerMs - 1) / kNsPerMs);
        if (nearest < 0 || wait < nearest) nearest = wait;
    }
    return int(std::min<qint64>(nearest, INT_MAX));
}

QUARROW_HOT int RelayEventDispatcher::activateTimers()
{
    // Every pass comes here, and the relay mostly runs without timers. (A non-const walk over a
    // list that never held one goes through Qt's detach path on every pass.)
    if (m_timers.isEmpty()) return 0;
    const qint64 now = monotonicNs();
    // Collected and sorted first, so that timers fire oldest deadline first, and by id on a tie.
    QVarLengthArray<std::pair<qint64, int>, 8> due;
    for (const Timer& t : std::as_const(m_timers))
        if (!t.firing && t.deadlineNs <= now) due.append({t.deadlineNs, t.id});
    std::sort(due.begin(), due.end());
    int fired = 0;
    for (const auto& [deadline, id] : due) {
        // A handler may stop, start or restart any timer, this one included.
        auto find = [this, id = id] {
            return std::find_if(m_timers.begin(), m_timers.end(),
                                [id](const Timer& t) { return t.id == id; });
        };
        auto it = find();
        // Skipped when removed, already inside its handler in an outer pass, or restarted with a
        // new deadline by an earlier handler.
        if (it == m_timers.end() || it->firing || it->deadlineNs != deadline) continue;
        it->firing = true;
        // Advancing from the scheduled deadline keeps the period; periods missed entirely are
        // dropped. With 10 ms, deadline 100 ms and now 135 ms, 110 is past, so the next deadline
        // is 145.
        it->deadlineNs += it->intervalMs * kNsPerMs;
        if (it->deadlineNs < now) it->deadlineNs = now + it->intervalMs * kNsPerMs;
        QObject* const object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        // The handler may have changed the list, so the old iterator cannot be trusted.
        it = find();
        if (it != m_timers.end()) it->firing = false;
    }
    return fired;
}

QUARROW_HOT int RelayEventDispatcher::activateNotifier(int fd, int kind)
{
    // Looked up again for every activation: an earlier handler may have disabled or deleted it.
    const auto it = m_watches.constFind(fd);
    if (it == m_watches.constEnd() || !it->notifiers[kind]) return 0;
    if (DirectNotifier* const direct = it->direct[kind]) {
        direct->activate();
        return 1;
    }
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(it->notifiers[kind], &event);
    return 1;
}

QUARROW_HOT bool RelayEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // A posted event's handler that interrupts ends the pass before it blocks.
    m_interrupted.storeRelaxed(0);
    emit awake();
    QCoreApplication::sendPostedEvents();
    if (m_interrupted.loadRelaxed()) return false;

    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    // Qt's only flag for leaving out timers carries this name.
    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool wait = flags & QEventLoop::WaitForMoreEvents;
    int timeout = 0;
    if (wait) {
        timeout = withTimers ? timeoutMs(monotonicNs()) : -1;
        emit aboutToBlock();
    }

    // More ready descriptors than this stay ready and are reported on the next pass.
    epoll_event ready[16];
    int count = 0;
    if (withNotifiers) {
        count = epoll_wait(m_epoll, ready, int(std::size(ready)), timeout);
    } else {
        pollfd wake{m_wake, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) {
            ready[0].events = EPOLLIN;
            ready[0].data.fd = m_wake;
            count = 1;
        }
    }
    if (count < 0) count = 0; // EINTR: a signal; the next pass goes on

    int handled = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == m_wake) {
            // Cleared before reading, so that a wake-up posted in between is not lost.
            m_wakePending.storeRelaxed(0);
            eventfd_t value;
            eventfd_read(m_wake, &value);
            continue;
        }
        for (int kind = 0; kind < 3; ++kind)
            if (ready[i].events & kReadyFor[kind]) handled += activateNotifier(fd, kind);
    }
    // Draining the eventfd counts as nothing handled.
    if (withTimers) handled += activateTimers();
    return handled > 0;
}

void RelayEventDispatcher::wakeUp()
{
    // Only the first call since the last drain writes; further calls before the pass reads the
    // eventfd cost no system call.
    if (m_wakePending.testAndSetAcquire(0, 1)) eventfd_write(m_wake, 1);
}

void RelayEventDispatcher::interrupt()
{
    // The flag is read only after posted events go out; a wait already under way ends through the
    // wake-up.
    m_interrupted.storeRelaxed(1);
    wakeUp();
}

} // namespace platform
