/*
 * Decides whether a descriptor is the journal stream that a JOURNAL_STREAM value names. The value
 * is split at its first ':' into two strict decimal numbers, and isJournalStream compares them
 * with the device and inode that fstat reports for the descriptor.
 */
#include "platform/JournalStream.h"

#include <QByteArray>
#include <algorithm>
#include <sys/stat.h>

namespace platform
{

namespace
{
// Accepts 1 to 20 ASCII digits only, so signs, spaces and hex are refused before the conversion.
std::optional<quint64> decimal(QByteArrayView digits)
{
    // 20 digits hold any 64-bit number; toULongLong() tells one that does not fit.
    if (digits.isEmpty() || digits.size() > 20 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const quint64 number = digits.toULongLong(&ok);
    if (!ok) return std::nullopt;
    return number;
}
} // namespace

std::optional<JournalStream> parseJournalStream(QByteArrayView value)
{
    const qsizetype colon = value.indexOf(':');
    if (colon < 0) return std::nullopt;
    const std::optional<quint64> device = decimal(value.first(colon));
    // Everything after the first colon is the inode: "8:9:1" gives "9:1", which has a non-digit,
    // so the whole value is refused.
    const std::optional<quint64> inode = decimal(value.sliced(colon + 1));
    if (!device || !inode) return std::nullopt;
    return JournalStream{*device, *inode};
}

bool isJournalStream(QByteArrayView value, int fd)
{
    const std::optional<JournalStream> stream = parseJournalStream(value);
    struct stat info = {};
    // An unparsable value and a failed fstat, such as on a closed descriptor, both answer false.
    if (!stream || ::fstat(fd, &info) != 0) return false;
    return quint64(info.st_dev) == stream->device && quint64(info.st_ino) == stream->inode;
}

} // namespace platform
