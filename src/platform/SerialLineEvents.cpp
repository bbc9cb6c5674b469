#include "platform/SerialLineEvents.h"

#include "platform/MSComm.h"

#include <cstring>

namespace platform
{

void MarkedByteDecoder::decode(QByteArrayView raw, QByteArray& data, QList<LineMark>& marks)
{
    const char* p = raw.data();
    const char* const end = p + raw.size();
    while (p != end) {
        if (m_state == State::Data) {
            // Everything up to the next 0xFF is data as it came: copy the run in one piece.
            const auto* ff = static_cast<const char*>(std::memchr(p, 0xFF, end - p));
            const char* const runEnd = ff ? ff : end;
            if (runEnd != p) data.append(p, runEnd - p);
            if (!ff) break;
            m_state = State::SawFF;
            p = ff + 1;
            continue;
        }
        const char c = *p++;
        const auto byte = static_cast<unsigned char>(c);
        if (m_state == State::SawFF) {
            if (byte == 0xFF) {
                data.append(c);
                m_state = State::Data;
            } else if (byte == 0x00) {
                m_state = State::SawFF00;
            } else {
                // Not a mark the tty makes; keep both bytes rather than lose one.
                data.append('\xff');
                data.append(c);
                m_state = State::Data;
            }
            continue;
        }
        // A 0x00 received with a framing error looks the same as a break; the tty marks both
        // alike, and a break is what it nearly always is.
        if (byte == 0x00) {
            marks.append({LineMark::Break, data.size()});
        } else {
            marks.append({LineMark::BadByte, data.size()});
            data.append(c);
        }
        m_state = State::Data;
    }
}

bool MarkedByteDecoder::isPlain(QByteArrayView raw) const
{
    return m_state == State::Data && (raw.isEmpty() || !std::memchr(raw.data(), 0xFF, raw.size()));
}

QList<short> lineEventsFromCounts(const LineCounts& before, const LineCounts& after)
{
    const struct {
        int LineCounts::*count;
        short code;
    } kinds[] = {
        {&LineCounts::cts, comEvCTS},
        {&LineCounts::dsr, comEvDSR},
        {&LineCounts::dcd, comEvCD},
        {&LineCounts::rng, comEvRing},
        {&LineCounts::brk, comEventBreak},
        {&LineCounts::frame, comEventFrame},
        {&LineCounts::overrun, comEventOverrun},
        {&LineCounts::bufOverrun, comEventRxOver},
        {&LineCounts::parity, comEventRxParity},
    };
    QList<short> events;
    for (const auto& kind : kinds)
        if (after.*kind.count != before.*kind.count) events.append(kind.code);
    return events;
}

QList<short> lineEventsFromMarks(const QList<LineMark>& marks, bool parityChecked)
{
    bool sawBreak = false;
    bool sawBadByte = false;
    for (const LineMark& mark : marks)
        (mark.kind == LineMark::Break ? sawBreak : sawBadByte) = true;
    QList<short> events;
    if (sawBreak) events.append(comEventBreak);
    if (sawBadByte && !parityChecked) events.append(comEventFrame);
    if (sawBadByte && parityChecked) events.append(comEventRxParity);
    return events;
}

} // namespace platform
