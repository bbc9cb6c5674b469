#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <termios.h>

namespace sim
{

// A simulated K3 on a pseudo-terminal. It answers on a thread of its own, so it answers while
// the program sits in a blocking pause, exactly as a real radio would.
//
// Commands are taken case-insensitively and answered in upper case: "id;", "ai;"/"aiN;" (0-3),
// "fa;"/"fb;" and their 11-digit settings, "md;"/"mdN;", "if;" (38 bytes), "ps;", "k2;"/"k2N;",
// "k3;"/"k3N;". Settings are not answered; anything else is answered "?;". Replies leave in the
// order of their commands; the radio keeps receiving while a delayed reply waits. Silence
// concerns replies only: send() and the chatty reports still go out.
class SimRadio
{
public:
    SimRadio();
    ~SimRadio();
    SimRadio(const SimRadio&) = delete;
    SimRadio& operator=(const SimRadio&) = delete;

    // The path the program opens: a stable link to the current pseudo-terminal, so that it
    // stays the same across unplug() and replug().
    QString devicePath() const;

    // Behaviour.
    void setIdentity(const QByteArray& idReply); // reply to "id;", "ID017;" by default
    void setAutoInfo(int mode);                  // "ai;" answers "AI<mode>;"
    int autoInfo() const;
    void setReplyDelay(int milliseconds); // wait before each reply (a slow radio)
    void setSilent(bool silent);          // answer nothing at all
    void setSplitReplies(bool split, int gapMilliseconds = 20); // each reply in two pieces
    void setEcho(bool echo); // send every received byte straight back
    // Someone turning the VFO A knob: a report every interval while automatic information is on.
    // Turning it on switches automatic information on (AI1) when it is off; "ai0;" stops the
    // reports, a later "ai1;" resumes them.
    void setChatty(bool chatty, int intervalMilliseconds = 50);
    void send(const QByteArray& bytes); // unsolicited output, now

    // What the radio received.
    QByteArray received() const;        // every byte, in order
    QList<QByteArray> commands() const; // split after each ';', ';' included
    void clearReceived();
    // Waits (without events) until `count` commands were received.
    bool waitForCommands(int count, int timeoutMilliseconds = 2000) const;

    // The line settings the program put on the device.
    termios lineSettings() const;

    // A USB adapter pulled out and put back: unplug() closes the pseudo-terminal's other side
    // (the device goes away); replug() makes a new one behind the same devicePath().
    void unplug();
    void replug();

    // Extension point: consulted first for every complete command (';' included); returns true
    // when it handled the command, answering through reply().
    using CommandHandler = std::function<bool(const QByteArray& command, SimRadio& radio)>;
    void setCommandHandler(CommandHandler handler);
    // Sends a reply as the radio's own, honouring delay, split and silence.
    void reply(const QByteArray& bytes);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace sim
