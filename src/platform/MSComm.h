#pragma once

#include "platform/Error.h"
#include "platform/HotPath.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace platform
{

// Error raised by the serial port object; handlers trap it and show the serial error report.
struct CommError : Error {
    using Error::Error;
    // With 8005, when a lock file is what holds the port: that file, and the pid it names
    // (nothing when it names none or cannot be read).
    QString lockFile;
    std::optional<qint64> lockPid;
};

// Error numbers the handlers tell apart; every other failure carries its own description.
inline constexpr int kErrInvalidPropertyValue = 380;
inline constexpr int kErrInvalidPortNumber = 8002;
inline constexpr int kErrPortAlreadyOpen = 8005;
inline constexpr int kErrDeviceUnavailable = 8010;
inline constexpr int kErrPortNotOpen = 8018;
inline constexpr int kErrDeviceIo = 8020;

// CommEvent codes.
enum CommEventCode : short {
    comEvSend = 1,
    comEvReceive = 2,
    comEvCTS = 3,
    comEvDSR = 4,
    comEvCD = 5,
    comEvRing = 6,
    comEvEOF = 7,
    comEventBreak = 1001,
    comEventFrame = 1004,
    comEventOverrun = 1006,
    comEventRxOver = 1008,
    comEventRxParity = 1009,
    comEventTxFull = 1010,
    comEventDCB = 1011,
};

// The serial port object: one radio port on a POSIX tty (a pseudo-terminal included).
// Data are bytes end to end. Raw mode, no flow control, DTR and RTS held off.
class MSComm : public QObject
{
    Q_OBJECT
public:
    explicit MSComm(QObject* parent = nullptr);
    ~MSComm() override;

    // Port number, COM1 = 1. Setting a number below 1 raises 8002; setting it while the port is
    // open raises 8005.
    short CommPort() const;
    void setCommPort(short port);

    // "baud,parity,data,stop", e.g. "38400,N,8,1"; an invalid string raises 380.
    // Applied at once when the port is open.
    QString Settings() const;
    void setSettings(const QString& settings);
    // The baud rate of Settings().
    int BaudRate() const;

    bool DTREnable() const;
    void setDTREnable(bool enable);
    bool RTSEnable() const;
    void setRTSEnable(bool enable);

    // Opening: 8002 when the port number names no device, 8005 when another program holds it
    // (a lock file, which the error then names, an flock, the exclusive flag or just an open
    // descriptor; nothing is written then) or the port is open already, another number with a
    // description naming the device and the reason otherwise. While open, the port holds a lock
    // file, an flock and the exclusive flag; closing (also on device loss and destruction) lets
    // them go and drops what is still queued; closing a closed port does nothing.
    bool PortOpen() const;
    void setPortOpen(bool open);

    // Sends the bytes, in order, after any still queued: what the device does not take at once
    // waits in the queue, however much it is. Raises 8018 when the port is closed. A device
    // found gone here closes the port and DeviceLost follows; no error is raised.
    void setOutput(const QByteArray& data);
    // Bytes written by setOutput that the device has not taken yet.
    int OutBufferCount() const;
    // Bytes the device has taken but not sent yet (the system's queue, TIOCOUTQ); 0 when closed
    // or when the device does not say.
    int SystemOutBufferCount() const;

    // Returns and removes what was received so far (at most InputLen bytes when that is not 0),
    // including bytes that arrived during a blocking pause. Raises 8018 when the port is closed.
    QByteArray Input();
    // Bytes waiting to be read; 0 when the port is closed.
    int InBufferCount();
    // 0 discards everything received so far, including what the device still holds; any other
    // count raises 380. Raises 8018 when the port is closed.
    void setInBufferCount(int count);

    short InputLen() const;
    void setInputLen(short length);
    int InputMode() const;
    void setInputMode(int mode);
    // Received bytes that raise OnComm with comEvReceive; 0 = no receive event.
    short RThreshold() const;
    void setRThreshold(short threshold);
    // Code of the event being reported by OnComm.
    short CommEvent() const;

    // The device path the port number maps to when the port was last opened (empty before).
    QString devicePath() const;
    // Opens this device rather than the one CommPort maps to; empty lets CommPort decide. For a
    // service given a device path rather than a COM number.
    void setDevicePath(const QString& path);

    // Pseudo-terminals opened from now on get their line errors marked as a serial port does,
    // which they otherwise are spared. For tests of a serial port's receive path on one.
    static void setMarkingOnPseudoTerminals(bool marking);
    // Port objects created from now on keep their lock files in these folders rather than the
    // system's (an empty list restores those). For tests, which keep their own files out of the
    // system's folders.
    static void setLockFolders(const QStringList& folders);

signals:
    // Received data or a line event; CommEvent() tells which. Byte 26 raises no event: radio
    // data pass unchanged.
    QUARROW_HOT void OnComm();
    // The device went away while open (a USB adapter pulled out): raised once, from the event
    // loop; the port is closed by then and may be opened again once the device is back.
    void DeviceLost(const QString& description);
    // The output queue emptied after OutBufferCount() was above zero.
    void OutputDrained();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace platform
