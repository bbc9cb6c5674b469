#include "platform/MSComm.h"

#include "platform/DeviceNames.h"
#include "platform/DirectNotifier.h"
#include "platform/Pause.h"
#include "platform/PortLock.h"
#include "platform/SerialLineEvents.h"
#include "platform/SerialSettings.h"

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace platform
{

namespace
{

const char kInvalidPropertyValue[] = "Invalid property value";
const char kPortAlreadyOpen[] = "Port already open";
const char kPortNotOpen[] = "Operation valid only when the port is open";

// Received data that nobody reads is kept up to this size; beyond it the oldest bytes go and
// the receive-overflow event tells why.
constexpr qsizetype kInBufferLimit = 1 << 20;
// Most read from the device before the handlers see it. A device that delivers as fast as it
// is read (a pseudo-terminal, a fast USB radio) would otherwise keep one read going until the
// buffer above overflows, although the handlers take everything at each event.
constexpr qsizetype kReadBurst = 64 * 1024;
// One read from the device; a tty hands over no more than this at a time.
constexpr qsizetype kReadChunk = 4096;
// A read this large means a flood: the tty refills its buffer as it is read, so the next read
// mostly finds more, and the client gets fewer, larger sends. A smaller one (a radio's answer)
// ends the burst, since asking again would cost a system call that finds nothing.
constexpr qsizetype kFloodRead = 1024;
// How often a real serial port's line and error counters are read.
constexpr int kLineCountIntervalMs = 100;

bool markingOnPseudoTerminals = false;

QStringList& lockFolders()
{
    static QStringList folders;
    return folders;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

CommError openError(int error, const QString& path)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return CommError(kErrInvalidPortNumber,
                         QStringLiteral("Invalid port number: there is no device %1").arg(path));
    case EBUSY:
    case EWOULDBLOCK:
        return CommError(kErrPortAlreadyOpen, QString::fromLatin1(kPortAlreadyOpen));
    case EACCES:
    case EPERM:
        return CommError(kErrDeviceUnavailable,
                         QStringLiteral("No permission to use %1: this user needs read and write "
                                        "access to it (usually by membership of the dialout "
                                        "group)")
                             .arg(path));
    default:
        return CommError(kErrDeviceUnavailable,
                         QStringLiteral("Cannot open %1: %2").arg(path, systemError(error)));
    }
}

bool readLineCounts(int fd, LineCounts& counts)
{
    serial_icounter_struct icount{};
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0) return false;
    counts.cts = icount.cts;
    counts.dsr = icount.dsr;
    counts.rng = icount.rng;
    counts.dcd = icount.dcd;
    counts.frame = icount.frame;
    counts.overrun = icount.overrun;
    counts.parity = icount.parity;
    counts.brk = icount.brk;
    counts.bufOverrun = icount.buf_overrun;
    return true;
}

} // namespace

struct MSComm::Private final : DirectNotifier::Handler {
    explicit Private(MSComm* q) : q(q) {}

    MSComm* q;
    PortLock lock{lockFolders().isEmpty() ? systemLockFolders() : lockFolders()};
    short commPort = 1;
    QString chosenPath;
    LineSettings line;
    bool dtrEnable = false;
    bool rtsEnable = false;
    short inputLen = 0;
    int inputMode = 0;
    short rThreshold = 0;
    short commEvent = 0;

    int fd = -1;
    QString path;
    unsigned long long deviceNumber = 0;
    // Changes with every open and close, so that work queued for one session never touches
    // the next.
    quint64 session = 0;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    QTimer* lineCountTimer = nullptr;
    bool hasLineCounts = false;
    LineCounts lineCounts;

    // Marked: the device marks line errors in the stream, which the decoder takes out.
    LineErrors lineErrors = LineErrors::Marked;
    MarkedByteDecoder decoder;
    QByteArray inBuffer;
    // Set while the receive event of a read is being handled: its session and pause count.
    std::optional<std::pair<quint64, quint64>> justRead;
    bool inOverflowReported = false;
    QByteArray outQueue;
    qsizetype outSent = 0;

    enum class ReadResult { Ok, HungUp };

    void open();
    void close();
    void configureDevice();
    void applyControlLines();
    ReadResult readAvailable(QList<short>& events, bool& gotData);
    void descriptorReady(DirectNotifier* notifier) override;
    void onReadable();
    void onWritable();
    bool writeQueued();
    void pollLineCounts();
    void emitEvents(const QList<short>& events);
    void emitEvent(short code);
    void postEvents(const QList<short>& events);
    void lose();
    qsizetype queuedOut() const { return outQueue.size() - outSent; }
};

void MSComm::Private::open()
{
    path = chosenPath.isEmpty() ? devicePathForPort(commPort) : chosenPath;
    if (path.isEmpty())
        throw CommError(kErrInvalidPortNumber,
                        QStringLiteral("Invalid port number: no device for COM %1").arg(commPort));
    const QByteArray name = QFile::encodeName(path);
    struct stat info = {};
    if (stat(name.constData(), &info) != 0) throw openError(errno, path);
    if (!S_ISCHR(info.st_mode))
        throw CommError(kErrDeviceUnavailable,
                        QStringLiteral("%1 is not a serial device").arg(path));

    // A second port object of ours on this device would find its own locks below and take them
    // for another program's.
    if (isDeviceHeldHere(info.st_rdev))
        throw CommError(kErrPortAlreadyOpen, QString::fromLatin1(kPortAlreadyOpen));
    // Before opening: opening a real port raises its control lines, which a program holding the
    // lock file may be using.
    if (!lock.lockFile(path)) {
        CommError error(kErrPortAlreadyOpen, QString::fromLatin1(kPortAlreadyOpen));
        // Named, so that the operator can find the program behind it, or remove a file that
        // we cannot judge.
        error.lockFile = lock.blockingFile();
        error.lockPid = lock.blockingPid();
        throw error;
    }

    int handle = -1;
    const auto fail = [this, &handle](CommError error) {
        lock.release(handle);
        if (handle >= 0) ::close(handle);
        return error;
    };
    do
        handle = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (handle < 0 && errno == EINTR);
    if (handle < 0) throw fail(openError(errno, path));

    termios tio{};
    if (tcgetattr(handle, &tio) != 0) {
        const int error = errno;
        if (error == ENOTTY || error == EINVAL)
            throw fail(CommError(kErrDeviceUnavailable,
                                 QStringLiteral("%1 is not a serial device").arg(path)));
        throw fail(openError(error, path));
    }
    // Nothing is written, flushed or set on a device that another program holds.
    if (!lock.claim(handle, path))
        throw fail(CommError(kErrPortAlreadyOpen, QString::fromLatin1(kPortAlreadyOpen)));
    fd = handle;
    lineErrors = isPseudoTerminal(info.st_rdev) && !markingOnPseudoTerminals ? LineErrors::Absent
                                                                             : LineErrors::Marked;
    try {
        configureDevice();
    } catch (...) {
        fd = -1;
        lock.release(handle);
        ::close(handle);
        throw;
    }
    // A freshly opened port starts empty, whatever the device buffered while it was closed.
    tcflush(fd, TCIOFLUSH);
    applyControlLines();

    deviceNumber = info.st_rdev;
    noteDeviceHeld(deviceNumber, true);
    ++session;
    decoder.reset();
    inBuffer.clear();
    inOverflowReported = false;
    outQueue.clear();
    outSent = 0;

    readNotifier = new DirectNotifier(fd, QSocketNotifier::Read, true, q, this);
    writeNotifier = new DirectNotifier(fd, QSocketNotifier::Write, false, q, this);

    // Only real serial ports keep line counters; a pseudo-terminal has none and costs nothing.
    hasLineCounts = readLineCounts(fd, lineCounts);
    if (hasLineCounts) {
        lineCountTimer = new QTimer(q);
        QObject::connect(lineCountTimer, &QTimer::timeout, q, [this] { pollLineCounts(); });
        lineCountTimer->start(kLineCountIntervalMs);
    }
}

void MSComm::Private::close()
{
    if (fd < 0) return;
    ++session;
    // The notifiers may be the ones running this; let them go when control returns.
    for (QSocketNotifier* notifier : {readNotifier, writeNotifier}) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    readNotifier = writeNotifier = nullptr;
    if (lineCountTimer) {
        lineCountTimer->stop();
        lineCountTimer->deleteLater();
        lineCountTimer = nullptr;
    }
    hasLineCounts = false;
    lock.release(fd);
    ::close(fd);
    fd = -1;
    noteDeviceHeld(deviceNumber, false);
    inBuffer.clear();
    outQueue.clear();
    outSent = 0;
    decoder.reset();
}

void MSComm::Private::configureDevice()
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        throw CommError(
            kErrDeviceIo,
            QStringLiteral("Cannot read the settings of %1: %2").arg(path, systemError(errno)));
    applyLineSettings(tio, line, lineErrors);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        throw CommError(kErrDeviceIo, QStringLiteral("Cannot apply the settings %1 to %2: %3")
                                          .arg(line.text(), path, systemError(errno)));
}

void MSComm::Private::applyControlLines()
{
    // A pseudo-terminal has no control lines (ENOTTY); a transmitter keyed by DTR or RTS must
    // see them off on a real port.
    int set = 0;
    int clear = 0;
    (dtrEnable ? set : clear) |= TIOCM_DTR;
    (rtsEnable ? set : clear) |= TIOCM_RTS;
    if (clear) ioctl(fd, TIOCMBIC, &clear);
    if (set) ioctl(fd, TIOCMBIS, &set);
}

QUARROW_HOT MSComm::Private::ReadResult MSComm::Private::readAvailable(QList<short>& events,
                                                                       bool& gotData)
{
    QList<LineMark> marks;
    ReadResult result = ReadResult::Ok;
    char chunk[kReadChunk];
    for (qsizetype taken = 0; taken < kReadBurst;) {
        // A buffer with room (a burst under way) takes the read directly. An empty one, as the
        // last Input left it, would need a fresh block of kReadChunk for what is mostly a short
        // answer: that read goes through the stack and keeps only its own bytes.
        const qsizetype before = inBuffer.size();
        const bool direct = inBuffer.capacity() - before >= kReadChunk;
        if (direct) inBuffer.resize(before + kReadChunk);
        char* const target = direct ? inBuffer.data() + before : chunk;
        const ssize_t n = ::read(fd, target, kReadChunk);
        if (n > 0) {
            const QByteArrayView raw(target, n);
            if (lineErrors == LineErrors::Absent || decoder.isPlain(raw)) {
                if (direct)
                    inBuffer.resize(before + n);
                else
                    inBuffer.append(raw);
            } else {
                // Decoded from the stack: the decoder appends to the buffer it reads from.
                if (direct) std::memcpy(chunk, target, n);
                inBuffer.resize(before);
                decoder.decode(QByteArrayView(chunk, n), inBuffer, marks);
            }
            gotData = gotData || inBuffer.size() > before;
            taken += n;
            if (n < kFloodRead) break;
            continue;
        }
        if (direct) inBuffer.resize(before);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        result = ReadResult::HungUp; // 0 with VMIN=1, EIO, or the device gone
        break;
    }
    if (inBuffer.size() > kInBufferLimit) {
        inBuffer.remove(0, inBuffer.size() - kInBufferLimit);
        if (!inOverflowReported) events.append(comEventRxOver);
        inOverflowReported = true;
    }
    if (!marks.isEmpty() && result == ReadResult::Ok) {
        if (hasLineCounts) {
            // The counters tell a framing error from a parity error; the marks cannot.
            LineCounts now;
            if (readLineCounts(fd, now)) {
                events.append(lineEventsFromCounts(lineCounts, now));
                lineCounts = now;
            }
        } else {
            events.append(lineEventsFromMarks(marks, line.parity != 'N'));
        }
    }
    return result;
}

QUARROW_HOT void MSComm::Private::descriptorReady(DirectNotifier* notifier)
{
    if (notifier->type() == QSocketNotifier::Read)
        onReadable();
    else
        onWritable();
}

QUARROW_HOT void MSComm::Private::onReadable()
{
    QList<short> events;
    bool gotData = false;
    if (readAvailable(events, gotData) == ReadResult::HungUp) {
        lose();
        return;
    }
    if (inBuffer.size() < kInBufferLimit / 2) inOverflowReported = false;
    const bool receive = gotData && rThreshold >= 1 && inBuffer.size() >= rThreshold;
    // The receive handler's Input right after this read would only find the device empty.
    justRead = {session, pausesTaken()};
    const QPointer<MSComm> alive(q);
    if (events.isEmpty()) {
        // The usual case, one receive event, without building a list for it.
        if (receive) emitEvent(comEvReceive);
    } else {
        if (receive) events.append(comEvReceive);
        emitEvents(events);
    }
    if (alive) justRead.reset();
}

QUARROW_HOT bool MSComm::Private::writeQueued()
{
    while (queuedOut() > 0) {
        const ssize_t n = ::write(fd, outQueue.constData() + outSent, queuedOut());
        if (n > 0) {
            outSent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        return false;
    }
    if (queuedOut() == 0) {
        outQueue.clear();
        outSent = 0;
    } else if (outSent > outQueue.size() / 2) {
        outQueue.remove(0, outSent);
        outSent = 0;
    }
    return true;
}

void MSComm::Private::onWritable()
{
    if (!writeQueued()) {
        lose();
        return;
    }
    if (queuedOut() == 0) {
        writeNotifier->setEnabled(false);
        emit q->OutputDrained();
    }
}

void MSComm::Private::pollLineCounts()
{
    LineCounts now;
    if (fd < 0 || !readLineCounts(fd, now)) return;
    const QList<short> events = lineEventsFromCounts(lineCounts, now);
    lineCounts = now;
    emitEvents(events);
}

void MSComm::Private::emitEvents(const QList<short>& events)
{
    // A handler may close the port, or show a box whose event loop reads more; stop as soon as
    // this session has ended.
    const QPointer<MSComm> alive(q);
    const quint64 current = session;
    for (const short code : events) {
        commEvent = code;
        emit q->OnComm();
        if (!alive || session != current) return;
    }
}

QUARROW_HOT void MSComm::Private::emitEvent(short code)
{
    commEvent = code;
    emit q->OnComm();
}

QUARROW_HOT void MSComm::Private::postEvents(const QList<short>& events)
{
    if (events.isEmpty()) return;
    const quint64 current = session;
    QMetaObject::invokeMethod(
        q,
        [this, events, current] {
            if (session == current) emitEvents(events);
        },
        Qt::QueuedConnection);
}

void MSComm::Private::lose()
{
    const QString device =
        chosenPath.isEmpty() ? QStringLiteral("%1 (COM %2)").arg(path).arg(commPort) : path;
    const QString description =
        QStringLiteral("The serial device %1 is no longer available; the port has been closed.")
            .arg(device);
    close();
    // Told from the event loop, so that a handler in the middle of reading or writing never
    // meets the report inside its own call.
    QMetaObject::invokeMethod(
        q, [q = q, description] { emit q->DeviceLost(description); }, Qt::QueuedConnection);
}

MSComm::MSComm(QObject* parent) : QObject(parent), d(new Private(this)) {}

MSComm::~MSComm()
{
    d->close();
}

short MSComm::CommPort() const
{
    return d->commPort;
}

void MSComm::setCommPort(short port)
{
    if (port < 1) throw CommError(kErrInvalidPortNumber, QStringLiteral("Invalid port number"));
    if (d->fd >= 0) throw CommError(kErrPortAlreadyOpen, QString::fromLatin1(kPortAlreadyOpen));
    d->commPort = port;
}

QString MSComm::Settings() const
{
    return d->line.text();
}

int MSComm::BaudRate() const
{
    return d->line.baud;
}

void MSComm::setSettings(const QString& settings)
{
    const std::optional<LineSettings> line = parseLineSettings(settings);
    if (!line)
        throw CommError(kErrInvalidPropertyValue, QString::fromLatin1(kInvalidPropertyValue));
    const LineSettings previous = d->line;
    d->line = *line;
    if (d->fd < 0) return;
    try {
        d->configureDevice();
    } catch (...) {
        d->line = previous;
        throw;
    }
}

bool MSComm::DTREnable() const
{
    return d->dtrEnable;
}

void MSComm::setDTREnable(bool enable)
{
    d->dtrEnable = enable;
    if (d->fd >= 0) d->applyControlLines();
}

bool MSComm::RTSEnable() const
{
    return d->rtsEnable;
}

void MSComm::setRTSEnable(bool enable)
{
    d->rtsEnable = enable;
    if (d->fd >= 0) d->applyControlLines();
}

QUARROW_HOT bool MSComm::PortOpen() const
{
    return d->fd >= 0;
}

void MSComm::setPortOpen(bool open)
{
    if (open && d->fd >= 0)
        throw CommError(kErrPortAlreadyOpen, QString::fromLatin1(kPortAlreadyOpen));
    if (open)
        d->open();
    else
        d->close();
}

QUARROW_HOT void MSComm::setOutput(const QByteArray& data)
{
    if (d->fd < 0) throw CommError(kErrPortNotOpen, QString::fromLatin1(kPortNotOpen));
    if (data.isEmpty()) return;
    // Bytes go out in the order given: behind anything still queued.
    d->outQueue.append(data);
    if (d->queuedOut() > data.size()) return;
    if (!d->writeQueued()) {
        d->lose();
        return;
    }
    if (d->queuedOut() > 0) d->writeNotifier->setEnabled(true);
}

QUARROW_HOT int MSComm::OutBufferCount() const
{
    return static_cast<int>(d->queuedOut());
}

QUARROW_HOT int MSComm::SystemOutBufferCount() const
{
    int queued = 0;
    if (d->fd < 0 || ioctl(d->fd, TIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

QUARROW_HOT QByteArray MSComm::Input()
{
    if (d->fd < 0) throw CommError(kErrPortNotOpen, QString::fromLatin1(kPortNotOpen));
    // What arrived while the program sat in a blocking pause is still in the device; take it.
    QList<short> events;
    bool gotData = false;
    // Read again unless the device was read just before this handler ran and nothing could have
    // come in since that the notifier would not announce (a blocking pause lets the radio talk).
    const auto justRead = std::exchange(d->justRead, std::nullopt);
    const bool fresh = justRead && *justRead == std::pair{d->session, pausesTaken()};
    const bool hungUp = !fresh && d->readAvailable(events, gotData) == Private::ReadResult::HungUp;
    const qsizetype take =
        d->inputLen > 0 ? qMin<qsizetype>(d->inputLen, d->inBuffer.size()) : d->inBuffer.size();
    QByteArray data;
    if (take == d->inBuffer.size()) {
        // The usual read takes everything: hand the buffer over rather than copy it.
        data = std::exchange(d->inBuffer, QByteArray());
    } else {
        data = d->inBuffer.left(take);
        d->inBuffer.remove(0, take);
    }
    if (hungUp) {
        d->lose();
        return data;
    }
    if (d->inBuffer.size() < kInBufferLimit / 2) d->inOverflowReported = false;
    // Bytes left behind by a limited read still call for the receive event.
    if (d->rThreshold >= 1 && d->inBuffer.size() >= d->rThreshold) events.append(comEvReceive);
    d->postEvents(events);
    return data;
}

void MSComm::setInBufferCount(int count)
{
    if (d->fd < 0) throw CommError(kErrPortNotOpen, QString::fromLatin1(kPortNotOpen));
    if (count != 0)
        throw CommError(kErrInvalidPropertyValue, QString::fromLatin1(kInvalidPropertyValue));
    // What the device has received but we have not read yet goes too.
    tcflush(d->fd, TCIFLUSH);
    d->inBuffer.clear();
    d->decoder.reset();
    d->inOverflowReported = false;
}

int MSComm::InBufferCount()
{
    if (d->fd < 0) return 0;
    QList<short> events;
    bool gotData = false;
    if (d->readAvailable(events, gotData) == Private::ReadResult::HungUp) {
        d->lose();
        return 0;
    }
    // The notifier will not see what this read took from the device.
    if (gotData && d->rThreshold >= 1 && d->inBuffer.size() >= d->rThreshold)
        events.append(comEvReceive);
    d->postEvents(events);
    return static_cast<int>(d->inBuffer.size());
}

short MSComm::InputLen() const
{
    return d->inputLen;
}

void MSComm::setInputLen(short length)
{
    if (length < 0)
        throw CommError(kErrInvalidPropertyValue, QString::fromLatin1(kInvalidPropertyValue));
    d->inputLen = length;
}

int MSComm::InputMode() const
{
    return d->inputMode;
}

void MSComm::setInputMode(int mode)
{
    // Text and binary read alike here: bytes, unchanged.
    if (mode != 0 && mode != 1)
        throw CommError(kErrInvalidPropertyValue, QString::fromLatin1(kInvalidPropertyValue));
    d->inputMode = mode;
}

short MSComm::RThreshold() const
{
    return d->rThreshold;
}

void MSComm::setRThreshold(short threshold)
{
    if (threshold < 0)
        throw CommError(kErrInvalidPropertyValue, QString::fromLatin1(kInvalidPropertyValue));
    d->rThreshold = threshold;
}

QUARROW_HOT short MSComm::CommEvent() const
{
    return d->commEvent;
}

QString MSComm::devicePath() const
{
    return d->path;
}

void MSComm::setDevicePath(const QString& path)
{
    if (d->fd >= 0) throw CommError(kErrPortAlreadyOpen, QString::fromLatin1(kPortAlreadyOpen));
    d->chosenPath = path;
}

void MSComm::setMarkingOnPseudoTerminals(bool marking)
{
    markingOnPseudoTerminals = marking;
}

void MSComm::setLockFolders(const QStringList& folders)
{
    lockFolders() = folders;
}

} // namespace platform
