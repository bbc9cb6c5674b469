#pragma once

#include <QByteArray>
#include <functional>

namespace platform
{
class MSComm;
}

namespace core
{

// "Write, pause, read": how the program talks to the radio outside the relay (the check when the
// port opens, the command tester, the settings readout). The pause really blocks, so nothing
// else reaches the port meanwhile and the relay waits. A closed or failing port raises
// platform::Error from the write or the read.
class RadioExchange
{
public:
    explicit RadioExchange(platform::MSComm& port) : m_port(port) {}

    // Writes `command` as it is and pauses `pauseMs` (none for 0) for the radio to act on it.
    void tell(const QByteArray& command, int pauseMs = 0);
    // Writes `command`, pauses `pauseMs` and returns everything received by then, including
    // what was already waiting: the radio's answer has no marker that would tell it apart.
    QByteArray ask(const QByteArray& command, int pauseMs);

    platform::MSComm& port() const { return m_port; }

    // Called before and after each tell() and ask(), for a relay that shares the radio: it
    // writes nothing in between, and the bytes read are the exchange's.
    struct Guard {
        std::function<void()> enter;
        std::function<void()> leave;
    };
    void setGuard(Guard guard) { m_guard = std::move(guard); }

private:
    class Scope;
    void write(const QByteArray& command, int pauseMs);

    platform::MSComm& m_port;
    Guard m_guard;
};

} // namespace core
