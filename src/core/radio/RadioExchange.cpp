#include "core/radio/RadioExchange.h"

#include "platform/MSComm.h"
#include "platform/Pause.h"

namespace core
{

void RadioExchange::tell(const QByteArray& command, int pauseMs)
{
    m_port.setOutput(command);
    if (pauseMs > 0) platform::Sleep(pauseMs);
}

QByteArray RadioExchange::ask(const QByteArray& command, int pauseMs)
{
    tell(command, pauseMs);
    // Everything waiting, as bytes.
    m_port.setInputLen(0);
    m_port.setInputMode(0);
    return m_port.Input();
}

} // namespace core
