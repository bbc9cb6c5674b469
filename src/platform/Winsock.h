#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <memory>

namespace platform {

// Error raised by Listen when the port cannot be bound (in use, no permission, invalid).
struct SocketError : Error {
    using Error::Error;
};

// State values.
enum SocketState : short {
    sckClosed = 0,
    sckOpen = 1,
    sckListening = 2,
    sckConnectionPending = 3,
    sckResolvingHost = 4,
    sckHostResolved = 5,
    sckConnecting = 6,
    sckConnected = 7,
    sckClosing = 8,
    sckError = 9,
};

// The socket object: one object that is either the listener or the one client connection.
// While it is connected nothing listens, so the system refuses a second client.
class Winsock : public QObject {
    Q_OBJECT
public:
    explicit Winsock(QObject* parent = nullptr);
    ~Winsock() override;

    int Protocol() const; // 0 = TCP
    void setProtocol(int protocol);
    int LocalPort() const;
    void setLocalPort(int port);
    // The machine's first non-loopback IPv4 address, else 127.0.0.1.
    QString LocalIP() const;
    QString RemoteHostIP() const;
    int RemotePort() const;
    short State() const;

    // Address Listen binds to; all interfaces unless set (the headless service may narrow it).
    void setListenAddress(const QHostAddress& address);

    // Listens on LocalPort (0: the system picks one, and LocalPort then reports it). Raises
    // SocketError when the port cannot be bound.
    void Listen();
    // Takes over the pending connection announced by ConnectionRequest.
    void Accept(int requestID);
    // Queues bytes for the client.
    void SendData(const QByteArray& data);
    // Takes every byte received so far.
    QByteArray GetData();
    // Bytes received and not yet taken.
    qint64 BytesReceived() const;
    // Bytes queued for the client and not yet sent.
    qint64 BytesToWrite() const;
    // Closes the connection or stops listening; raises no Closed event.
    void Close();

signals:
    void ConnectionRequest(int requestID);
    void DataArrival(int bytesTotal);
    // The client closed the connection.
    void Closed();
    void Error(int number, const QString& description);
    // Everything queued by SendData has been handed to the system.
    void SendComplete();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace platform
