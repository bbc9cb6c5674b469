/*
 * Walks the finished replies, each ending at a ";", and compares each whole reply, terminator
 * included, with the one expected.
 */
#include "core/radio/RadioReplies.h"

bool hasReply(QByteArrayView received, QByteArrayView reply)
{
    qsizetype start = 0;
    for (qsizetype end = received.indexOf(';'); end >= 0; end = received.indexOf(';', start)) {
        if (received.sliced(start, end + 1 - start) == reply) return true;
        start = end + 1;
    }
    return false;
}
