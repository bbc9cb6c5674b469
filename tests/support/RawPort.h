#pragma once

#include <QByteArray>
#include <QString>

// A program's side of a serial device (a simulated radio, a local port): opened as a terminal
// program opens a port, raw and without blocking.
class RawPort
{
public:
    // AsFound leaves the terminal's settings as the last program left them.
    enum class Settings { Raw, AsFound };
    explicit RawPort(const QString& path, Settings settings = Settings::Raw);
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }

    // One write: true when the device took every byte.
    bool write(const QByteArray& bytes);
    // Every byte, processing events while the device is full.
    void writeAll(const QByteArray& bytes);
    // Everything that arrives within `ms`, or less once `want` bytes are in.
    QByteArray read(int ms, qsizetype want = -1);
    // What has arrived already.
    QByteArray readAvailable();
    // The reply to one command: waits for `expected` bytes, then briefly for any excess.
    QByteArray exchange(const QByteArray& command, qsizetype expected);

private:
    int m_fd = -1;
};
