/*
 * Socket helpers for tests: both wait through waitUntil, which processes events, so a server in
 * this thread can accept the connection and reply meanwhile.
 */
#include "Clients.h"

#include "Recorders.h"

std::unique_ptr<QTcpSocket> connectFrom(const QHostAddress& from, quint16 port)
{
    auto client = std::make_unique<QTcpSocket>();
    client->bind(from, 0);
    client->connectToHost(QHostAddress::LocalHost, port);
    // A refused connection becomes Unconnected, which also ends the wait, so a refusal returns at
    // once rather than after the timeout.
    waitUntil([&] {
        return client->state() == QAbstractSocket::ConnectedState ||
               client->state() == QAbstractSocket::UnconnectedState;
    });
    return client;
}

QByteArray readUntil(QTcpSocket& client, int size, int timeoutMs)
{
    QByteArray data;
    waitUntil(
        [&] {
            data += client.readAll();
            return data.size() >= size || client.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    // One last readAll picks up bytes that came after the final check, including any beyond
    // `size`.
    return data + client.readAll();
}
