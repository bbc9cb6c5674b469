#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace platform
{

// Probes a silent connection (kKeepAliveIdleSeconds and the rest in Winsock.h), so that a client
// that vanished without closing (no FIN, no RST) fails with an error event and frees its place;
// and sends each reply at once instead of after the previous one's acknowledgement (no Nagle).
void detectDeadPeer(qintptr descriptor);

// Sends what the system takes at once, without waiting or raising SIGPIPE; returns how much
// that was (0 also on failure, which the socket's own write then reports).
qsizetype sendNow(qintptr descriptor, const QByteArray& bytes);

} // namespace platform
