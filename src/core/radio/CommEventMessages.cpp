/*
 * Maps serial port event codes to the operator's message text through a fixed table searched in
 * order. Codes not in the table, received data among them, give an empty text.
 */
#include "core/radio/CommEventMessages.h"

#include "platform/MSComm.h"

namespace
{
struct EventMessage {
    short code;
    const char* text;
};
const EventMessage kEventMessages[] = {
    {platform::comEvCTS, "Change detected in Clear To Send (CTS) line"},
    {platform::comEvDSR, "Change detected in Data Set Ready (DSR) line"},
    {platform::comEvCD, "Change detected in the Carrier Detect (CD) line"},
    {platform::comEvRing, "Change in the Ring Indicator"},
    {platform::comEvEOF, "EOF character detected in input stream (ASCII char 26)"},
    {platform::comEventBreak, "A Break was received"},
    {platform::comEventFrame, "Framing error"},
    {platform::comEventOverrun, "Data was lost"},
    {platform::comEventRxOver, "Receive buffer overflow"},
    {platform::comEventRxParity, "Parity error"},
    {platform::comEventTxFull, "Transmit buffer full"},
    {platform::comEventDCB, "Unexpected error retrieving DCB"},
};

} // namespace

// A linear search in which the first matching code wins; an unknown code returns an empty QString.
QString commEventMessage(short commEvent)
{
    for (const EventMessage& message : kEventMessages)
        if (message.code == commEvent) return QString::fromLatin1(message.text);
    return {};
}
