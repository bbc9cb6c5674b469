#include "sim/SimRadio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace sim
{

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kLinkName[] = "ttyK3";
constexpr qsizetype kReadChunk = 64 * 1024;
// Stop reading while this much output waits for the program to read it, so that an echo
// to a reader that has stalled cannot grow without bound.
constexpr qsizetype kOutputHighWater = 1024 * 1024;

void setCloexecNonblock(int fd, bool nonblock)
{
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    if (nonblock) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool allDigits(const QByteArray& bytes)
{
    return !bytes.isEmpty() &&
           std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= '0' && c <= '9'; });
}

QByteArray frequencyField(qint64 hz)
{
    return QByteArray::number(hz).rightJustified(11, '0');
}

} // namespace

struct SimRadio::Private {
    struct Scheduled {
        Clock::time_point due;
        QByteArray bytes;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::thread worker;
    int wakeFd = -1;
    int masterFd = -1;
    QByteArray dir;
    QByteArray linkPath;
    bool stopping = false;
    bool unplugRequested = false;

    // Behaviour.
    QByteArray identity = "ID017;";
    int autoInfo = 0;
    int replyDelayMs = 0;
    bool silent = false;
    bool split = false;
    int splitGapMs = 20;
    bool echo = false;
    bool chatty = false;
    int chattyIntervalMs = 50;
    Clock::time_point nextChatty;
    CommandHandler handler;

    // Radio state answered by the built-in commands.
    qint64 vfoA = 14060000;
    qint64 vfoB = 14060000;
    int mode = 3; // CW
    int k2 = 0;
    int k3 = 0;

    // Traffic.
    QByteArray received;
    QList<QByteArray> commands;
    QByteArray partial;
    std::deque<Scheduled> scheduled; // replies waiting for their time, in order
    QByteArray output;               // bytes due now, not yet taken by the pty

    void wake() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    // Mutex held; set by the worker itself, as `worker` may not be assigned yet when it runs.
    std::thread::id workerId;
    bool onWorker() const { return std::this_thread::get_id() == workerId; }

    // A new pseudo-terminal behind the link; called with the mutex held.
    void plug()
    {
        int master = -1;
        int slave = -1;
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        setCloexecNonblock(master, true);
        setCloexecNonblock(slave, false);

        // A fresh adapter starts raw at the radio's factory speed, 38400 8N1, no handshake.
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        cfsetispeed(&tio, B38400);
        cfsetospeed(&tio, B38400);
        tcsetattr(slave, TCSANOW, &tio);

        // Point the link at the new device in one step: the path never names a wrong device.
        const QByteArray tmpLink = linkPath + ".new";
        ::unlink(tmpLink.constData());
        if (::symlink(name, tmpLink.constData()) != 0 ||
            ::rename(tmpLink.constData(), linkPath.constData()) != 0) {
            const int err = errno;
            ::close(master);
            ::close(slave);
            throw std::runtime_error(std::string("device link: ") + std::strerror(err));
        }
        // A radio holds no descriptor of the port; whoever opens it is its only user, as the
        // program's own checks for other holders expect. Until then reads fail (EIO).
        ::close(slave);
        masterFd = master;
        nextChatty = Clock::now() + milliseconds(chattyIntervalMs);
    }

    // Called with the mutex held, on the worker (which alone polls the master) or before it runs.
    void doUnplug()
    {
        // Remove the link first: a dangling link could later name another program's terminal
        // once the kernel reuses the number.
        ::unlink(linkPath.constData());
        if (masterFd >= 0) ::close(masterFd);
        masterFd = -1;
        unplugRequested = false;
        scheduled.clear();
        output.clear();
        partial.clear();
        changed.notify_all();
    }

    // Writes what the pty takes now; the rest waits for POLLOUT. Mutex held.
    void flush()
    {
        while (masterFd >= 0 && !output.isEmpty()) {
            const ssize_t n = ::write(masterFd, output.constData(), size_t(output.size()));
            if (n > 0) {
                output.remove(0, n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break; // EAGAIN: the program's input queue is full
            }
        }
    }

    void schedule(Clock::time_point due, const QByteArray& bytes)
    {
        // A radio answers in order: a reply never overtakes one queued before it.
        if (!scheduled.empty()) due = std::max(due, scheduled.back().due);
        scheduled.push_back({due, bytes});
    }

    // Moves due replies and chatter to the output. Mutex held.
    void runTimers(Clock::time_point now)
    {
        while (!scheduled.empty() && scheduled.front().due <= now) {
            output += scheduled.front().bytes;
            scheduled.pop_front();
        }
        if (reporting() && nextChatty <= now) {
            // Someone turning the VFO A knob while automatic information is on.
            vfoA += 10;
            output += "FA" + frequencyField(vfoA) + ';';
            nextChatty = now + milliseconds(chattyIntervalMs);
        }
    }

    // The knob turns and the radio reports it: only with automatic information on. Mutex held.
    bool reporting() const { return chatty && autoInfo != 0 && masterFd >= 0; }

    int pollTimeoutMs(Clock::time_point now) const
    {
        Clock::time_point next = Clock::time_point::max();
        if (!scheduled.empty()) next = scheduled.front().due;
        if (reporting()) next = std::min(next, nextChatty);
        if (next == Clock::time_point::max()) return -1;
        if (next <= now) return 0;
        // Round up so that a wake-up is never early and never spins.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
        return int((us + 999) / 1000);
    }

    // Called on the worker with the lock held; releases it around the command hook.
    void handleInput(const QByteArray& bytes, std::unique_lock<std::mutex>& lock, SimRadio& radio)
    {
        received += bytes;
        if (echo) output += bytes;

        QList<QByteArray> complete;
        qsizetype start = 0;
        for (qsizetype semi = bytes.indexOf(';'); semi >= 0; semi = bytes.indexOf(';', start)) {
            partial += bytes.mid(start, semi + 1 - start);
            complete.append(partial);
            partial.clear();
            start = semi + 1;
        }
        partial += bytes.mid(start);
        commands += complete;
        changed.notify_all();
        if (echo) return;

        for (const QByteArray& command : complete) {
            CommandHandler hook = handler;
            if (hook) {
                lock.unlock();
                const bool handled = hook(command, radio);
                lock.lock();
                if (handled) continue;
            }
            QByteArray answer;
            if (builtIn(command, &answer)) {
                lock.unlock();
                radio.reply(answer);
                lock.lock();
            }
        }
    }

    // The simulator's own status reply, 38 bytes: "IF", 11-digit frequency, 5 blanks, RIT/XIT
    // offset "+0000", RIT on, XIT on, a blank, memory channel "00", transmitting, mode, VFO, scan,
    // split, response flag, data sub-mode "01", a blank, ";".
    QByteArray ifReply() const
    {
        return "IF" + frequencyField(vfoA) + "     " + "+0000" + "0" + "0" + " " + "00" + "0" +
               QByteArray::number(mode) + "0" + "0" + "0" + "0" + "01" + " " + ";";
    }

    // The radio's own answer to a command it knows; "?;" when it does not. Mutex held.
    // Returns false when the command is accepted silently (a setting).
    bool builtIn(const QByteArray& command, QByteArray* answer)
    {
        const QByteArray body = command.left(command.size() - 1).toUpper();
        const QByteArray word = body.left(2);
        const QByteArray arg = body.mid(2);
        auto setDigit = [&](int* value, int low, int high) {
            if (arg.size() == 1 && arg[0] >= '0' + low && arg[0] <= '0' + high) {
                *value = arg[0] - '0';
                return true;
            }
            return false;
        };

        if (body == "ID") {
            *answer = identity;
        } else if (body == "IF") {
            *answer = ifReply();
        } else if (body == "PS") {
            *answer = "PS1;";
        } else if (word == "AI" || word == "K2" || word == "K3") {
            int* value = word == "AI" ? &autoInfo : word == "K2" ? &k2 : &k3;
            if (arg.isEmpty())
                *answer = word + QByteArray::number(*value) + ';';
            else if (setDigit(value, 0, word == "K3" ? 1 : 3))
                return false;
            else
                *answer = "?;";
        } else if (word == "FA" || word == "FB") {
            qint64* vfo = word == "FA" ? &vfoA : &vfoB;
            if (arg.isEmpty()) {
                *answer = word + frequencyField(*vfo) + ';';
            } else if (arg.size() == 11 && allDigits(arg)) {
                *vfo = arg.toLongLong();
                return false;
            } else {
                *answer = "?;";
            }
        } else if (word == "MD") {
            if (arg.isEmpty())
                *answer = "MD" + QByteArray::number(mode) + ';';
            else if (arg != "8" && setDigit(&mode, 1, 9))
                return false;
            else
                *answer = "?;";
        } else {
            *answer = "?;";
        }
        return true;
    }
};

SimRadio::SimRadio() : d(std::make_unique<Private>())
{
    QByteArray tmpl = qgetenv("TMPDIR");
    if (tmpl.isEmpty()) tmpl = "/tmp";
    tmpl += "/quarrow-sim-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    d->dir = tmpl;
    d->linkPath = d->dir + '/' + kLinkName;

    d->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        if (d->wakeFd < 0)
            throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
        d->plug();
    } catch (...) {
        if (d->wakeFd >= 0) ::close(d->wakeFd);
        ::rmdir(d->dir.constData());
        throw;
    }

    d->worker = std::thread([p = d.get(), this] {
        std::unique_lock lock(p->mutex);
        p->workerId = std::this_thread::get_id();
        QByteArray chunk(kReadChunk, Qt::Uninitialized);
        while (!p->stopping) {
            if (p->unplugRequested) p->doUnplug();
            const auto now = Clock::now();
            p->runTimers(now);
            p->flush();

            pollfd fds[2] = {{p->wakeFd, POLLIN, 0}, {p->masterFd, 0, 0}};
            if (p->masterFd >= 0) {
                if (p->output.size() < kOutputHighWater) fds[1].events |= POLLIN;
                if (!p->output.isEmpty()) fds[1].events |= POLLOUT;
            }
            const int timeout = p->pollTimeoutMs(now);
            const int master = p->masterFd;
            lock.unlock();
            ::poll(fds, master >= 0 ? 2 : 1, timeout);
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] auto n = ::read(p->wakeFd, &count, sizeof count);
            }
            ssize_t n = 0;
            if (master >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                n = ::read(master, chunk.data(), size_t(chunk.size()));
            const int readError = n < 0 ? errno : 0;
            lock.lock();
            if (readError != 0 && readError != EAGAIN && readError != EINTR) {
                // EIO: nobody has the port open. Look again shortly rather than spin on it.
                lock.unlock();
                std::this_thread::sleep_for(milliseconds(5));
                lock.lock();
            }
            if (n > 0) p->handleInput(QByteArray(chunk.constData(), n), lock, *this);
        }
    });
}

SimRadio::~SimRadio()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
        d->wake();
    }
    d->worker.join();
    d->doUnplug();
    ::close(d->wakeFd);
    ::unlink((d->linkPath + ".new").constData());
    ::rmdir(d->dir.constData());
}

QString SimRadio::devicePath() const
{
    return QString::fromLocal8Bit(d->linkPath);
}

void SimRadio::setIdentity(const QByteArray& idReply)
{
    std::lock_guard lock(d->mutex);
    d->identity = idReply;
}

void SimRadio::setAutoInfo(int mode)
{
    std::lock_guard lock(d->mutex);
    d->autoInfo = mode;
    d->wake();
}

int SimRadio::autoInfo() const
{
    std::lock_guard lock(d->mutex);
    return d->autoInfo;
}

void SimRadio::setReplyDelay(int milliseconds)
{
    std::lock_guard lock(d->mutex);
    d->replyDelayMs = std::max(0, milliseconds);
}

void SimRadio::setSilent(bool silent)
{
    std::lock_guard lock(d->mutex);
    d->silent = silent;
}

void SimRadio::setSplitReplies(bool split, int gapMilliseconds)
{
    std::lock_guard lock(d->mutex);
    d->split = split;
    d->splitGapMs = std::max(0, gapMilliseconds);
}

void SimRadio::setEcho(bool echo)
{
    std::lock_guard lock(d->mutex);
    d->echo = echo;
}

void SimRadio::setChatty(bool chatty, int intervalMilliseconds)
{
    std::lock_guard lock(d->mutex);
    d->chatty = chatty;
    // Reports need automatic information on; a program may switch it off again ("ai0;").
    if (chatty && d->autoInfo == 0) d->autoInfo = 1;
    d->chattyIntervalMs = std::max(1, intervalMilliseconds);
    d->nextChatty = Clock::now() + milliseconds(d->chattyIntervalMs);
    d->wake();
}

void SimRadio::send(const QByteArray& bytes)
{
    std::lock_guard lock(d->mutex);
    if (d->masterFd < 0) return;
    d->output += bytes;
    d->flush();
    if (!d->output.isEmpty()) d->wake();
}

void SimRadio::reply(const QByteArray& bytes)
{
    std::lock_guard lock(d->mutex);
    if (d->silent || d->masterFd < 0 || bytes.isEmpty()) return;
    const auto due = Clock::now() + milliseconds(d->replyDelayMs);
    if (d->split && bytes.size() > 1) {
        const qsizetype half = bytes.size() / 2;
        d->schedule(due, bytes.left(half));
        d->schedule(due + milliseconds(d->splitGapMs), bytes.mid(half));
    } else {
        d->schedule(due, bytes);
    }
    if (!d->onWorker()) d->wake();
}

QByteArray SimRadio::received() const
{
    std::lock_guard lock(d->mutex);
    return d->received;
}

QList<QByteArray> SimRadio::commands() const
{
    std::lock_guard lock(d->mutex);
    return d->commands;
}

void SimRadio::clearReceived()
{
    std::lock_guard lock(d->mutex);
    d->received.clear();
    d->commands.clear();
    d->partial.clear();
}

bool SimRadio::waitForCommands(int count, int timeoutMilliseconds) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, milliseconds(timeoutMilliseconds),
                               [&] { return d->commands.size() >= count; });
}

termios SimRadio::lineSettings() const
{
    std::lock_guard lock(d->mutex);
    termios tio{};
    if (d->masterFd >= 0) tcgetattr(d->masterFd, &tio);
    return tio;
}

void SimRadio::unplug()
{
    std::unique_lock lock(d->mutex);
    if (d->masterFd < 0) return;
    if (d->onWorker()) {
        d->doUnplug();
        return;
    }
    // Only the worker closes the master, so that it never polls a closed or reused descriptor.
    d->unplugRequested = true;
    d->wake();
    d->changed.wait(lock, [&] { return d->masterFd < 0; });
}

void SimRadio::replug()
{
    std::lock_guard lock(d->mutex);
    if (d->masterFd >= 0) return;
    d->plug();
    d->wake();
}

void SimRadio::setCommandHandler(CommandHandler handler)
{
    std::lock_guard lock(d->mutex);
    d->handler = std::move(handler);
}

} // namespace sim
