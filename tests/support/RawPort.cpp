/*
 * Works on a serial or pseudo-terminal device through POSIX calls on a nonblocking descriptor.
 * read() waits with poll, writeAll() retries until every byte is out, and readAvailable() takes
 * only what is already queued. A port that failed to open keeps fd -1.
 */
#include "RawPort.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

RawPort::RawPort(const QString& path, Settings settings)
{
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0 || settings == Settings::AsFound) return;
    termios tio{};
    tcgetattr(m_fd, &tio);
    cfmakeraw(&tio);
    // cfmakeraw turns off line editing, echo and character translation. VMIN 1 with VTIME 0 lets a
    // read return as soon as one byte is there.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(m_fd, TCSANOW, &tio);
}

RawPort::~RawPort()
{
    if (m_fd >= 0) ::close(m_fd);
}

bool RawPort::write(const QByteArray& bytes)
{
    return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

void RawPort::writeAll(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (n > 0)
            sent += n;
        else
            QTest::qWait(1);
    }
}

QByteArray RawPort::read(int ms, qsizetype want)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (want < 0 || got.size() < want) {
        const int left = ms - int(timer.elapsed());
        if (left <= 0) break;
        pollfd p{m_fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again. The time left is then worked out
        // afresh, and at zero the loop ends.
        if (::poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        // End of file, or any read error, ends the reading early with what has come so far.
        if (n <= 0) break;
        got.append(buf, n);
    }
    return got;
}

QByteArray RawPort::readAvailable()
{
    QByteArray data;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, n);
    return data;
}

QByteArray RawPort::exchange(const QByteArray& command, qsizetype expected)
{
    if (!write(command)) return "<write failed>";
    QByteArray got = read(1000, expected);
    // After `expected` bytes, or once 1 s has passed, a further 30 ms catches extra bytes. A reply
    // longer than expected therefore shows up whole.
    return got + read(30);
}
