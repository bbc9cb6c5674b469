#include "platform/SerialLineEvents.h"

#include "platform/MSComm.h"

namespace platform
{

void MarkedByteDecoder::decode(QByteArrayView raw, QByteArray& data, QList<LineMark>& marks)
{
    data.reserve(data.size() + raw.size());
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        switch (m_state) {
        case State::Data:
            if (byte == 0xFF)
                m_state = State::SawFF;
            else
                data.append(c);
            break;
        case State::SawFF:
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
            break;
        case State::SawFF00:
            // A 0x00 received with a framing error looks the same as a break; the tty marks both
            // alike, and a break is what it nearly always is.
            if (byte == 0x00) {
                marks.append({LineMark::Break, data.size()});
            } else {
                marks.append({LineMark::BadByte, data.size()});
                data.append(c);
            }
            m_state = State::Data;
            break;
        }
    }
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
