/*
 * Carries out write-pause-read exchanges with the radio, either on the port under the optional
 * guard or through the route set while the radio is shared. tell and ask use the route whenever
 * one is set. tellAlone and askAlone always use the port, with a Scope around the write and the
 * read.
 */
#include "core/radio/RadioExchange.h"

#include "platform/MSComm.h"
#include "platform/Pause.h"

namespace core
{

class RadioExchange::Scope
{
public:
    // enter runs on construction and leave on destruction, so leave also runs when the write or
    // read throws platform::Error; either function may be unset.
    explicit Scope(const Guard& guard) : m_guard(guard)
    {
        if (m_guard.enter) m_guard.enter();
    }
    ~Scope()
    {
        if (m_guard.leave) m_guard.leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const Guard& m_guard;
};

void RadioExchange::write(const QByteArray& command, int pauseMs)
{
    m_port.setOutput(command);
    // A pause of 0 or less skips the sleep.
    if (pauseMs > 0) platform::Sleep(pauseMs);
}

void RadioExchange::tell(const QByteArray& command, int pauseMs)
{
    if (m_route) {
        m_route(command, pauseMs, false);
        return;
    }
    tellAlone(command, pauseMs);
}

QByteArray RadioExchange::ask(const QByteArray& command, int pauseMs)
{
    // The route gets read true here and false from tell, which drops the route's result.
    return m_route ? m_route(command, pauseMs, true) : askAlone(command, pauseMs);
}

void RadioExchange::tellAlone(const QByteArray& command, int pauseMs)
{
    const Scope scope(m_guard);
    write(command, pauseMs);
}

QByteArray RadioExchange::askAlone(const QByteArray& command, int pauseMs)
{
    const Scope scope(m_guard);
    write(command, pauseMs);
    // Everything waiting, as bytes.
    m_port.setInputLen(0);
    m_port.setInputMode(0);
    return m_port.Input();
}

} // namespace core
