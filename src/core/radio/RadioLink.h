#pragma once

#include "core/radio/RadioExchange.h"
#include "platform/Error.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

namespace platform
{
class MSComm;
}

namespace core
{

// The radio's port and what is done with it: opening it and proving that a K3 answers, closing
// it, the serial error report, and the port's events. It knows no window: status lines and
// received data leave as signals, messages go through the message-box seam, pauses through the
// pause seam. The window and the service are its two faces.
class RadioLink : public QObject
{
    Q_OBJECT
public:
    // The few texts that name what only one face has: a COM number, a drop-down to choose from.
    struct Wording {
        // How the port is named in "Port: ..." and in the already-open message: "COM 3".
        std::function<QString(const platform::MSComm& port)> portName;
        // The text for a port number that names no device.
        std::function<QString(const platform::Error& error)> invalidPort;
    };
    // The window's texts.
    static Wording windowWording();

    explicit RadioLink(QObject* parent = nullptr);
    ~RadioLink() override;

    platform::MSComm* port() const { return m_port; }
    // Write, pause, read on the radio's port, for the tools that talk to the radio themselves.
    RadioExchange& exchange() { return m_exchange; }
    void setWording(Wording wording);

    enum class Outcome {
        AlreadyOpen,  // nothing was done
        Verified,     // a K3 answered; the port stays open
        NotAnswering, // the port opened, but no K3 answered; closed again
        Failed,       // an error was reported with the serial error report
    };
    // Opens port `portNumber` and verifies the radio. `settings` gives the line settings; it is
    // asked for once the port line has been written, and an error it raises is reported like the
    // port's own.
    Outcome open(int portNumber, const std::function<QString()>& settings);
    // Closes an open port and says so; a closed port is left alone.
    void close();

    // The serial error report: one box titled "Serial Port Error", its text by error number.
    void ShowSerialError(const platform::Error& error);
    // The report for bytes that met a closed port.
    void ShowPortClosed();
    // Raises the port's error for an operation that needs it open (8018) when it is closed.
    void requireOpen() const;

    // Opens this device rather than the one the port number maps to (empty: the number decides).
    void setDevicePath(const QString& path);

    // The relays' side of the port. Nothing else of the program touches the serial object.
    bool isOpen() const;
    // Every byte received raises the receive event and is handed on whole (Start Server).
    void armReceive();
    // Bytes for the radio, after any still queued. Raises platform::Error (8018 when closed).
    QUARROW_HOT void write(const QByteArray& bytes);
    // Bytes written that the port has not handed to the device yet; 0 when closed.
    qint64 queued() const;
    // Bytes written that have not left for the radio: the port's queue and the system's.
    qint64 backlog() const;
    // The line's baud rate.
    int baudRate() const;
    // Blocks until what was written has left the system's queue, or `maxMs` have passed: a tool
    // that talks to the radio itself must not find its reply behind the relay's commands.
    void waitUntilSent(int maxMs);

    // The port's event: received data is read and handed on, line events are shown.
    void MSComm1_OnComm();

signals:
    // A line for the serial status box, "\r\n" included.
    void statusLine(const QString& line);
    // What one receive event read from the radio (possibly nothing).
    QUARROW_HOT void dataReceived(const QByteArray& InBuff);
    // The device went away while open; the port is closed and the operator has been told.
    void deviceLost();
    // The port's queue has emptied after holding bytes back.
    void outputDrained();

private:
    void MSComm1_DeviceLost(const QString& description);
    void status(const QString& text);

    platform::MSComm* m_port;
    RadioExchange m_exchange;
    Wording m_wording;
};

} // namespace core
