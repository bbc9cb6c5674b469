#pragma once

#include "platform/MessageBox.h"
#include "platform/Pause.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <functional>

// Records every message box instead of showing it; nothing modal ever runs in a test.
class MessageRecorder
{
public:
    struct Message {
        QString text;
        int style;
        QString title;
    };
    MessageRecorder();
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    QList<Message> messages;
    // Runs while the "box" is open, before the handler that showed it goes on.
    std::function<void(const Message&)> onShow;
    // What the "operator" answers to a question (an OK box is answered OK).
    int answer = platform::vbNo;
    QStringList texts() const;

private:
    platform::MessageBoxHandler m_previous;
};

// Records the pauses asked for; really waits `scale` times each length (1.0 = real length).
class PauseRecorder
{
public:
    explicit PauseRecorder(double scale = 1.0);
    ~PauseRecorder();
    PauseRecorder(const PauseRecorder&) = delete;
    PauseRecorder& operator=(const PauseRecorder&) = delete;

    QList<int> pauses;
    // Runs at the start of each pause, before the waiting.
    std::function<void(int)> onPause;

private:
    platform::PauseHandler m_previous;
    double m_scale;
};

// Every byte value 0..255 in order: the fixture for "bytes cross unchanged".
QByteArray everyByteValue();

// A TCP port that nobody listens on right now.
quint16 freeTcpPort();

// What a client got that connected to the IPv4 loopback `port` from `from`, sent `data` and read
// until the server ended the connection, processing events meanwhile. A plain socket: Qt's own
// connects again by itself when a connection is reset while Qt is still setting it up.
struct Knock {
    bool ended = false; // by the server, within the time
    QByteArray received;
};
Knock knock(quint16 port, const QHostAddress& from, const QByteArray& data, int timeoutMs = 3000);

// Keeps what the program remembers (QSettings) in a folder of this test run while it lives, so
// that test programs running alongside each other never read each other's choices.
class PrivateSettings
{
public:
    PrivateSettings();
    QString path() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
};

// Processes events until `done` is true or `timeoutMs` passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
