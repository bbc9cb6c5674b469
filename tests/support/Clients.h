#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>
#include <memory>

// A client connected to the loopback `port` from the local address `from`, processing events
// while it connects (the server may be in this process); unconnected when it was refused.
std::unique_ptr<QTcpSocket> connectFrom(const QHostAddress& from, quint16 port);

// Reads until `size` bytes have come or the connection has ended.
QByteArray readUntil(QTcpSocket& client, int size, int timeoutMs = 3000);
