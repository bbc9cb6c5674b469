#pragma once

#include <QString>

// What the operator is told for a serial port event other than received data: the text of its
// message box, or an empty text for an event that shows nothing.
QString commEventMessage(short commEvent);
