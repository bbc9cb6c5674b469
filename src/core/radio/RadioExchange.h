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
    // While the radio is shared, both go the route instead (see setRoute).
    QByteArray ask(const QByteArray& command, int pauseMs);
    // The same with the radio to itself, shared or not: the check when the port opens, which
    // must hear the radio's own answers.
    void tellAlone(const QByteArray& command, int pauseMs = 0);
    QByteArray askAlone(const QByteArray& command, int pauseMs);

    platform::MSComm& port() const { return m_port; }

    // Called before and after each tell() and ask(), for a relay that shares the radio: it
    // writes nothing in between, and the bytes read are the exchange's.
    struct Guard {
        std::function<void()> enter;
        std::function<void()> leave;
    };
    void setGuard(Guard guard) { m_guard = std::move(guard); }

    // While the radio is shared, a tool is one more client of the relay: its command goes in
    // turn with the others', its pause holds only itself, and it reads only its own replies.
    // The route writes `command`, waits `pauseMs` and returns the replies when `read`. None
    // when unset: the tools write, pause and read on the port itself.
    using Route = std::function<QByteArray(const QByteArray& command, int pauseMs, bool read)>;
    void setRoute(Route route) { m_route = std::move(route); }

private:
    class Scope;
    void write(const QByteArray& command, int pauseMs);

    platform::MSComm& m_port;
    Guard m_guard;
    Route m_route;
};

} // namespace core
