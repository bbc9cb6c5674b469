// JOURNAL_STREAM as anybody may set it in the environment before starting the service.
#include "platform/JournalStream.h"

#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    QByteArray value(reinterpret_cast<const char*>(bytes), qsizetype(size));
    // The environment ends a value at its first NUL.
    value.truncate(value.indexOf('\0') < 0 ? value.size() : value.indexOf('\0'));
    const std::optional<platform::JournalStream> stream = platform::parseJournalStream(value);
    if (stream) {
        // What it read is what systemd would have written for that stream.
        const QByteArray written =
            QByteArray::number(stream->device) + ':' + QByteArray::number(stream->inode);
        const std::optional<platform::JournalStream> again = platform::parseJournalStream(written);
        if (!again || again->device != stream->device || again->inode != stream->inode)
            std::abort();
    }
    // Standard input is whatever libFuzzer left there; the value names it only by chance, but
    // then it must say so.
    struct stat info = {};
    if (fstat(STDIN_FILENO, &info) == 0) {
        const bool named = stream && stream->device == quint64(info.st_dev) &&
                           stream->inode == quint64(info.st_ino);
        if (platform::isJournalStream(value, STDIN_FILENO) != named) std::abort();
    }
    return 0;
}
