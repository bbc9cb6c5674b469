#pragma once

#include <QtGlobal>

namespace platform
{

// Probes a silent connection as the socket object does (kKeepAliveIdleSeconds and the rest in
// Winsock.h), so that a client that vanished without closing frees its place.
void detectDeadPeer(qintptr descriptor);

} // namespace platform
