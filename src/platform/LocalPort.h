#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace platform
{

// A serial port for programs on this computer: a pseudo-terminal in raw mode and a symlink to it
// that a program opens as if it were the radio. The port is there whether or not a program has
// it open, and serves the next one after a program closes it: a descriptor of its own on the
// other side keeps the terminal from hanging up.
//
// The link is made only where nothing is, or over a link left by an earlier run (one into
// /dev/pts); any other file in the way is left alone and refused. It is removed on close.
class LocalPort : public QObject
{
    Q_OBJECT
public:
    explicit LocalPort(QObject* parent = nullptr);
    ~LocalPort() override;

    // Makes the terminal and the link `linkPath`. Raises Error with a description naming the
    // path on failure; nothing is left behind then.
    void open(const QString& linkPath);
    // Removes the link, if it is still ours, and closes the terminal.
    void close();
    bool isOpen() const { return m_master >= 0; }
    QString linkPath() const { return m_linkPath; }
    // The terminal the link points to, /dev/pts/N.
    QString devicePath() const { return m_devicePath; }

    // What the program wrote, at most `maxBytes`; empty when nothing waits.
    QByteArray read(qint64 maxBytes);
    // readyRead is raised only while reading is on.
    void setReading(bool reading);
    // Bytes for the program, in order. What the terminal does not take at once is queued.
    void write(const QByteArray& bytes);
    // Bytes queued because the terminal was full: nobody reads them yet.
    qint64 bytesToWrite() const { return m_out.size() - m_outSent; }
    // Drops the queue and what the terminal holds unread, for a program that reads nothing.
    void discardOutput();

    // A program has the port open: the system tells each open and close of the terminal.
    bool inUse() const { return m_users > 0; }
    // Takes in the opens and closes the system has told of so far (inUseChanged follows a
    // change), so that bytes are judged by who has the port now.
    void readOpensAndCloses();
    // For the next program: drops what the last one left unread either way and puts the
    // terminal back in raw mode, whatever that program set (echo, canonical mode).
    void reset();

    // A link at `path` that an earlier run left: one into /dev/pts whose terminal no process
    // holds.
    static bool isStaleLink(const QString& path);
    // Why a local port cannot be made at `path` (nothing when it can): the folder is missing,
    // or something other than a stale link is there.
    static QString whyNot(const QString& path);

signals:
    void readyRead();
    // A program opened the port, or the last one closed it.
    void inUseChanged(bool inUse);

private:
    void flush();
    void makeRaw();

    int m_master = -1;
    int m_slave = -1;
    QString m_linkPath;
    QString m_devicePath;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QByteArray m_out;
    qsizetype m_outSent = 0;
    // Opens and closes of the terminal by other programs, from inotify.
    int m_watch = -1;
    QSocketNotifier* m_watchNotifier = nullptr;
    int m_users = 0;
};

} // namespace platform
