// The line-status decoder: bytes as the tty hands them over with PARMRK, cut anywhere.
#include "platform/SerialLineEvents.h"

#include <QByteArray>
#include <QList>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using platform::LineCounts;
using platform::LineMark;
using platform::MarkedByteDecoder;

namespace
{

struct Decoded {
    QByteArray data;
    QList<LineMark> marks;
};

// Decodes `raw` in pieces ending at each of `cuts` (ascending), as reads of a port would.
Decoded decodeInPieces(QByteArrayView raw, const QList<qsizetype>& cuts)
{
    MarkedByteDecoder decoder;
    Decoded out;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        const QByteArrayView piece = raw.sliced(from, cut - from);
        const qsizetype before = out.data.size();
        const qsizetype marksBefore = out.marks.size();
        const bool plain = decoder.isPlain(piece);
        decoder.decode(piece, out.data, out.marks);
        // A piece called plain is kept where it is by the reader: it must decode to itself.
        if (plain && (out.data.size() - before != piece.size() ||
                      out.data.sliced(before) != piece || out.marks.size() != marksBefore))
            std::abort();
        from = cut;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // The first byte places up to four cuts; the rest is the stream.
    if (size < 1) return 0;
    const QByteArrayView raw(reinterpret_cast<const char*>(bytes) + 1, qsizetype(size - 1));
    const qsizetype n = raw.size();

    const Decoded whole = decodeInPieces(raw, {n});
    // Never more data than bytes, every mark within the data, in order.
    if (whole.data.size() > n) std::abort();
    qsizetype last = 0;
    for (const LineMark& mark : whole.marks) {
        if (mark.offset < last || mark.offset > whole.data.size()) std::abort();
        if (mark.kind == LineMark::BadByte && mark.offset >= whole.data.size()) std::abort();
        last = mark.offset;
    }

    QList<qsizetype> cuts;
    unsigned seed = bytes[0];
    for (int i = 0; i < 4 && n > 0; ++i) {
        seed = seed * 1103515245u + 12345u;
        cuts.append(qsizetype((seed >> 8) % unsigned(n + 1)));
    }
    cuts.append(n);
    std::sort(cuts.begin(), cuts.end());
    const Decoded pieces = decodeInPieces(raw, cuts);
    // Where the reads fall changes nothing.
    if (pieces.data != whole.data || pieces.marks != whole.marks) std::abort();

    // The events of the marks and of counts read from the stream: each code at most once.
    for (bool parity : {false, true}) {
        const QList<short> events = platform::lineEventsFromMarks(whole.marks, parity);
        for (qsizetype i = 0; i < events.size(); ++i)
            if (events.indexOf(events[i]) != i) std::abort();
    }
    LineCounts before, after;
    if (n >= qsizetype(2 * sizeof(LineCounts))) {
        std::memcpy(&before, raw.data(), sizeof before);
        std::memcpy(&after, raw.data() + sizeof before, sizeof after);
        const QList<short> events = platform::lineEventsFromCounts(before, after);
        if (events.size() > 9) std::abort();
    }
    return 0;
}
