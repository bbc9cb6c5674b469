#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace platform
{

// With PARMRK the tty marks line errors in the byte stream: "\xff\x00\x00" is a break,
// "\xff\x00" X is the byte X received with a framing or parity error, and a data byte 0xFF
// arrives doubled. The decoder takes the marks out and hands back the data exactly as sent.
struct LineMark {
    enum Kind { Break, BadByte };
    Kind kind;
    // Position in the decoded data: where the break fell, or the index of the bad byte.
    qsizetype offset;
    bool operator==(const LineMark& other) const = default;
};

class MarkedByteDecoder
{
public:
    // Appends the data bytes of `raw` to `data` and the marks found to `marks`. A mark or a
    // doubled 0xFF split across two calls is completed by the next call.
    void decode(QByteArrayView raw, QByteArray& data, QList<LineMark>& marks);
    // True when decoding `raw` would append it unchanged and find no mark: the usual case,
    // in which a reader can keep the bytes where they are.
    bool isPlain(QByteArrayView raw) const;
    // True while the input so far ends inside a mark; more bytes are due.
    bool pending() const { return m_state != State::Data; }
    void reset() { m_state = State::Data; }

private:
    enum class State { Data, SawFF, SawFF00 };
    State m_state = State::Data;
};

// The tty's running counts of line changes and errors (what TIOCGICOUNT reports).
struct LineCounts {
    int cts = 0;
    int dsr = 0;
    int rng = 0;
    int dcd = 0;
    int frame = 0;
    int overrun = 0;
    int parity = 0;
    int brk = 0;
    int bufOverrun = 0;
};

// Event codes for what changed between two readings, each code once, in code order: control
// lines (CTS, DSR, CD, ring) and line errors (break, framing, overrun, receive buffer overflow,
// parity).
QList<short> lineEventsFromCounts(const LineCounts& before, const LineCounts& after);

// Event codes for marks found in the stream when the device keeps no counts (each code once):
// a bad byte is a parity error when parity is checked, a framing error otherwise.
QList<short> lineEventsFromMarks(const QList<LineMark>& marks, bool parityChecked);

} // namespace platform
