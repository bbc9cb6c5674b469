/*
 * Sets up a client's TCP descriptor so a vanished peer is detected and replies leave without Nagle
 * delay, and sends bytes without blocking or raising SIGPIPE.
 */
#include "platform/TcpKeepAlive.h"

#include "platform/Winsock.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform
{

void detectDeadPeer(qintptr descriptor)
{
    if (descriptor < 0) return;
    const int fd = static_cast<int>(descriptor);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
    // TCP_USER_TIMEOUT takes an unsigned int in milliseconds, hence the copy.
    const unsigned int timeout = kUnacknowledgedTimeoutMs;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

qsizetype sendNow(qintptr descriptor, const QByteArray& bytes)
{
    if (descriptor < 0) return 0;
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(descriptor), bytes.constData(), bytes.size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        // A partial send returns only its count; the caller handles the rest.
        if (n >= 0) return n;
        // Only an interrupted call is retried; EAGAIN and every other error give 0.
        if (errno != EINTR) return 0;
    }
}

} // namespace platform
