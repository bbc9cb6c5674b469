#pragma once

#include <QByteArrayView>
#include <QtGlobal>
#include <optional>

namespace platform
{

// systemd hands the journal's stream to a service as its standard error and names it in the
// environment: JOURNAL_STREAM="device:inode", both in decimal.
struct JournalStream {
    quint64 device = 0;
    quint64 inode = 0;
};

// The stream a JOURNAL_STREAM value names; nothing when it is not two decimal numbers and a ':'.
std::optional<JournalStream> parseJournalStream(QByteArrayView value);

// True when descriptor `fd` is the stream that `value` names. A program may have passed the
// variable on to a child whose standard error is something else: that child is not logging to
// the journal.
bool isJournalStream(QByteArrayView value, int fd);

} // namespace platform
