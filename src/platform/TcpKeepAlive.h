#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace platform
{

// Probes a silent connection as the socket object does (kKeepAliveIdleSeconds and the rest in
// Winsock.h), so that a client that vanished without closing frees its place.
void detectDeadPeer(qintptr descriptor);

// Sends what the system takes at once, without waiting or raising SIGPIPE; returns how much
// that was (0 also on failure, which the socket's own write then reports).
qsizetype sendNow(qintptr descriptor, const QByteArray& bytes);

} // namespace platform
