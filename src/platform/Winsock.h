#pragma once

#include "platform/Error.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <memory>

namespace platform
{

// Error raised by Listen when the port cannot be bound (in use, no permission, invalid), and by
// operations used in the wrong state.
struct SocketError : Error {
    using Error::Error;
};

// Error numbers of SocketError and of the Error event. System-level failures carry the classic
// socket numbers; any other network failure is kSckNetworkFailureBase plus Qt's
// QAbstractSocket::SocketError value.
inline constexpr int kSckInvalidPropertyValue = 380;
inline constexpr int kSckAccessDenied = 10013;    // port needs privileges
inline constexpr int kSckAddressInUse = 10048;    // port held by another socket
inline constexpr int kSckAddressNotAvail = 10049; // listen address not on this machine
inline constexpr int kSckNetworkDown = 10050;     // network failure on the connection
inline constexpr int kSckNoBufferSpace = 10055;   // out of sockets or memory
inline constexpr int kSckTimedOut = 10060;        // operation timed out
inline constexpr int kSckUnsupported = 10045;     // operation not supported here
inline constexpr int kSckBadState = 40006;        // wrong connection state for the operation
inline constexpr int kSckInvalidOp = 40020;       // invalid operation (e.g. unknown request)
inline constexpr int kSckNetworkFailureBase = 11000;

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

// Bytes the connection buffers from the client before it stops reading from the system. Data
// not taken with GetData stays with the system and then the client, which bounds memory.
inline constexpr qint64 kSockReadBufferSize = 64 * 1024;
// How often DataArrival is raised again while data that the handler did not take is waiting.
inline constexpr int kDataReminderMs = 100;

// A phone that leaves WiFi without closing its connection sends nothing more, and a radio with
// its automatic reports off says nothing unasked, so without probing the only client slot would
// stay taken for good. Probing a silent connection after 10 s, every 5 s, 3 times, and giving up
// on data unacknowledged for 30 s frees the slot within about 30 s, while a phone that is merely
// idle (its system answers the probes) keeps its connection.
inline constexpr int kKeepAliveIdleSeconds = 10;
inline constexpr int kKeepAliveIntervalSeconds = 5;
inline constexpr int kKeepAliveProbes = 3;
inline constexpr int kUnacknowledgedTimeoutMs = 30000;

// A client that ends its sending side after a command (a script piping into nc -N) still waits
// for the reply. Its connection stays until nothing has been sent to it for this long, then it
// closes as if the client had closed: the radio answers within tens of milliseconds, and the
// gaps in a burst of its reports are far shorter.
inline constexpr int kHalfCloseQuietMs = 500;

// The socket object: the listener and the one client connection. A connection accepted while
// listening leaves the listener open, so that ConnectionRequest still tells who knocks; a
// request left unaccepted is closed at once, before a byte is sent.
//
// States: sckClosed, sckListening, sckConnected (also while the listener is open), sckClosing
// (the client closed; data it sent before may still wait for GetData), sckError (a connection
// error was reported). Every event is raised from the event loop, so handlers may call any
// operation, Close included.
class Winsock : public QObject
{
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

    // Address Listen binds to; every IPv4 address unless set (the service may narrow it, or
    // widen it to IPv6 with QHostAddress::Any).
    void setListenAddress(const QHostAddress& address);
    // The address the socket is bound to: the listening address, or the connection's own.
    QHostAddress LocalAddress() const;

    // Listens on LocalPort (0: the system picks one, and LocalPort then reports it). Raises
    // SocketError when the port cannot be bound.
    void Listen();
    // Takes over the pending connection announced by ConnectionRequest, on this object or any
    // other (a listener hands its clients to objects of their own); allowed while closed or
    // listening (the listener stays open), and only from the handler of that event (a request
    // left unaccepted when the handler returns is refused). Raises SocketError otherwise.
    void Accept(int requestID);
    // The address a pending request comes from; null for an unknown request.
    QHostAddress RequestRemoteHost(int requestID) const;
    int RequestRemotePort(int requestID) const;
    // Drops the connection and goes on listening if the listener is open; raises no event.
    void Disconnect();
    // The client has ended its sending side; replies still go to it (kHalfCloseQuietMs).
    bool ClientEndedSending() const;
    // How long the client has sent nothing, as the system counts it; -1 without a connection or
    // where the system cannot say (then a returning client does not replace it).
    int ClientSilentMs() const;
    // Queues bytes for the client; raises SocketError when not connected.
    void SendData(const QByteArray& data);
    // Takes every byte received so far.
    QByteArray GetData();
    // Bytes received and not yet taken.
    qint64 BytesReceived() const;
    // Bytes queued for the client and not yet sent.
    qint64 BytesToWrite() const;
    // The system's descriptor of the listening socket or the connection; -1 when closed.
    qintptr SocketHandle() const;
    // Closes the connection or stops listening; raises no Closed event.
    void Close();
    // Reads what the system holds for the connection now, so that a newcomer is judged on the
    // client's latest bytes and the end of its sending.
    void CatchUp();

signals:
    void ConnectionRequest(int requestID);
    // New data from the client; bytesTotal is everything waiting for GetData. Raised again every
    // kDataReminderMs while a handler leaves data untaken.
    QUARROW_HOT void DataArrival(int bytesTotal);
    // The client closed the connection (orderly or by reset). Raised once the data the client
    // sent before closing has been taken with GetData.
    void Closed();
    void Error(int number, const QString& description);
    // Everything queued by SendData has been handed to the system.
    QUARROW_HOT void SendComplete();

private:
    void raiseClosedLater();
    void raiseDataArrival();
    void readClient();
    void writeClient();
    void peerClosed();
    void clientEndedSending();
    void checkDrained();
    void failConnection(int number, const QString& description);
    // A read or send failed: a reset is the client's close, anything else a socket error.
    void connectionFailed(int systemError);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace platform
