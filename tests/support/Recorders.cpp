/*
 * Test doubles for the platform's message box and pause hooks, plus helpers for waiting and
 * networking. Each recorder installs its handler in its constructor and puts the previous one back
 * in its destructor. Recorders can therefore nest, but they must be destroyed in reverse order of
 * creation. waitUntil is the shared polling loop: it runs events, so timers, sockets and process
 * signals in this thread keep making progress.
 */
#include "Recorders.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

MessageRecorder::MessageRecorder()
{
    m_previous = platform::setMessageBoxHandler(
        [this](const QString& text, int style, const QString& title) {
            messages.append({text, style, title});
            if (onShow) onShow(messages.last());
            // Questions get the test's chosen answer and every other style gets OK, so code that
            // shows a box goes on at once.
            return platform::isQuestion(style) ? answer : int(platform::vbOK);
        });
}

MessageRecorder::~MessageRecorder()
{
    platform::setMessageBoxHandler(std::move(m_previous));
}

QStringList MessageRecorder::texts() const
{
    QStringList result;
    for (const Message& message : messages)
        result << message.text;
    return result;
}

PauseRecorder::PauseRecorder(double scale) : m_scale(scale)
{
    m_previous = platform::setPauseHandler([this](int ms) {
        pauses.append(ms);
        if (onPause) onPause(ms);
        // With scale 0.5, a 200 ms pause sleeps 100 ms. The cast truncates, so a 3 ms pause sleeps
        // 1 ms.
        platform::blockingSleep(static_cast<int>(ms * m_scale));
    });
}

PauseRecorder::~PauseRecorder()
{
    platform::setPauseHandler(std::move(m_previous));
}

QByteArray everyByteValue()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        // Up to 10 ms of events and then a 1 ms sleep, so `done` is checked again every few
        // milliseconds. It is checked before the deadline, so a condition that is true at expiry
        // still counts as success.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::AnyIPv4, 0);
    // Listening on port 0 lets the system choose a port. The probe closes when it goes out of
    // scope, which leaves the port unused.
    return probe.serverPort();
}

Knock knock(quint16 port, const QHostAddress& from, const QByteArray& data, int timeoutMs)
{
    Knock result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from.toIPv4Address());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the system completes the handshake by itself, whatever the server does then.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        if (fd >= 0) ::close(fd);
        return result;
    }
    ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    result.ended = waitUntil(
        [&] {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) result.received.append(buffer, n);
            // Zero means an orderly close, and any real error such as a reset also ends the wait.
            // EAGAIN only means nothing has come yet.
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        timeoutMs);
    ::close(fd);
    return result;
}

PrivateSettings::PrivateSettings()
{
    // Test mode moves the standard locations to test folders. Both setPath calls send user-scope
    // settings, native and INI, to the temporary folder.
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_folder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_folder.path());
}
