#pragma once

#include <QByteArrayView>

// True when one complete reply in what was read from the radio is exactly `reply` (";"
// included). The radio ends every reply with ";", so automatic reports around an answer stay
// whole replies of their own; text before the first ";" that merely ends in `reply` is one
// reply, and not this one. An unfinished reply at the end counts for nothing.
bool hasReply(QByteArrayView received, QByteArrayView reply);
