// Line errors and control-line changes as the serial port reports them. A pseudo-terminal
// cannot produce them, so the decoding is checked here with bytes and counts.
#include "Recorders.h"
#include "platform/MSComm.h"
#include "platform/SerialLineEvents.h"

#include <QTest>

#include <limits>

using platform::LineCounts;
using platform::LineMark;
using platform::MarkedByteDecoder;

using Marks = QList<LineMark>;
using Codes = QList<short>;
// Registering the types lets them be used as data columns and fetched with QFETCH.
Q_DECLARE_METATYPE(LineMark)
Q_DECLARE_METATYPE(LineCounts)

namespace QTest
{
// Lets QCOMPARE print a mark readably, e.g. "Break@2". QTest frees the string with delete[], hence
// qstrdup.
template <> char* toString(const LineMark& mark)
{
    return qstrdup(QByteArray(mark.kind == LineMark::Break ? "Break@" : "BadByte@")
                       .append(QByteArray::number(mark.offset))
                       .constData());
}
} // namespace QTest

namespace
{
// A stream as the tty marks it, built together with what the decoder must give back.
struct MarkedStream {
    // The bytes as the tty delivers them, with 0xFF doubled and marks in-line.
    QByteArray raw;
    // What the decoder must output: every data byte once, with no mark bytes.
    QByteArray data;
    // Expected marks; each offset is the index in data where the mark falls.
    Marks marks;

    // A literal 0xFF is doubled in raw, as the tty does, but appears once in data.
    void bytes(QByteArrayView values)
    {
        for (const char c : values) {
            raw.append(c);
            if (c == '\xff') raw.append(c);
            data.append(c);
        }
    }
    void lineBreak()
    {
        raw.append("\xff\0\0", 3);
        // A break carries no data byte, so its offset is that of the next data byte to come.
        marks.append({LineMark::Break, data.size()});
    }
    void badByte(char c)
    {
        raw.append("\xff\0", 2).append(c);
        // The bad byte itself is kept: the mark's offset is the index of c in data.
        marks.append({LineMark::BadByte, data.size()});
        data.append(c);
    }
    // A 0xFF that the tty did not mark (neither 0x00 nor 0xFF follows) is kept with what follows.
    void strayFF(char c)
    {
        raw.append('\xff').append(c);
        data.append('\xff').append(c);
    }
};

// Decodes `raw` in pieces ending at `cuts`; true when the data and marks are `expected`'s.
bool decodesInPieces(const MarkedStream& expected, const QList<qsizetype>& cuts)
{
    // cuts must rise and stay within raw.size(), since each piece is sliced from the previous cut.
    // An empty list decodes raw in one call.
    MarkedByteDecoder decoder;
    QByteArray data;
    Marks marks;
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        decoder.decode(QByteArrayView(expected.raw).sliced(from, cut - from), data, marks);
        from = cut;
    }
    // The tail after the last cut, possibly empty.
    decoder.decode(QByteArrayView(expected.raw).sliced(from), data, marks);
    // !pending() makes sure no byte was held back at the end of a complete stream.
    return data == expected.data && marks == expected.marks && !decoder.pending();
}

QString describe(const QList<qsizetype>& cuts)
{
    QStringList parts;
    for (const qsizetype cut : cuts)
        parts << QString::number(cut);
    // For example, cuts {3, 5} give "cut at 3,5".
    return QStringLiteral("cut at ") + parts.join(QLatin1Char(','));
}
} // namespace
Q_DECLARE_METATYPE(MarkedStream)

class LineEventsTest : public QObject
{
    Q_OBJECT
private slots:
    void decodesMarkedStream_data();
    void decodesMarkedStream();
    void decodesAcrossEverySplitPoint_data();
    void decodesAcrossEverySplitPoint();
    void pendingUntilMarkCompletes();
    void everyByteValueSurvivesDoubling();
    void decodesInPiecesOfEveryLength_data();
    void decodesInPiecesOfEveryLength();
    void plainOnlyOutsideAMark();
    void eventsFromCounts_data();
    void eventsFromCounts();
    void eventsFromMarks_data();
    void eventsFromMarks();
};

void LineEventsTest::decodesMarkedStream_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<Marks>("marks");
    // The explicit size is needed because a QByteArray built from a bare const char* stops at the
    // first NUL.
    const auto bytes = [](const char* text, int size) { return QByteArray(text, size); };
    QTest::newRow("plain") << QByteArray("FA00014060000;") << QByteArray("FA00014060000;")
                           << Marks{};
    QTest::newRow("nul passes") << bytes("a\0b", 3) << bytes("a\0b", 3) << Marks{};
    QTest::newRow("literal ff") << bytes("\xff\xff", 2) << bytes("\xff", 1) << Marks{};
    QTest::newRow("two literal ff")
        << bytes("\xff\xff\xff\xff", 4) << bytes("\xff\xff", 2) << Marks{};
    // FF FF is one literal 0xFF, so the 00 00 after it is data, not the tail of a break.
    QTest::newRow("literal ff then nul nul")
        << bytes("\xff\xff\0\0", 4) << bytes("\xff\0\0", 3) << Marks{};
    QTest::newRow("bit 7 display bytes")
        << bytes("DS\xc1\xb2\x33;", 6) << bytes("DS\xc1\xb2\x33;", 6) << Marks{};
    QTest::newRow("break") << bytes("ab\xff\0\0cd", 7) << QByteArray("abcd")
                           << Marks{{LineMark::Break, 2}};
    QTest::newRow("bad byte kept")
        << bytes("a\xff\0Xb", 5) << QByteArray("aXb") << Marks{{LineMark::BadByte, 1}};
    // FF 00 FF is a bad byte whose value is 0xFF, not a literal.
    QTest::newRow("bad byte ff") << bytes("\xff\0\xff", 3) << bytes("\xff", 1)
                                 << Marks{{LineMark::BadByte, 0}};
    QTest::newRow("break then literal ff")
        << bytes("\xff\0\0\xff\xff", 5) << bytes("\xff", 1) << Marks{{LineMark::Break, 0}};
    // Nothing lies between the breaks, so both fall at offset 0.
    QTest::newRow("two breaks") << bytes("\xff\0\0\xff\0\0", 6) << QByteArray()
                                << Marks{{LineMark::Break, 0}, {LineMark::Break, 0}};
    // Not a mark the tty makes: nothing is dropped.
    QTest::newRow("stray ff") << bytes("\xff"
                                       "A",
                                       2)
                              << bytes("\xff"
                                       "A",
                                       2)
                              << Marks{};
}

void LineEventsTest::decodesMarkedStream()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, data);
    QFETCH(Marks, marks);
    MarkedByteDecoder decoder;
    QByteArray out;
    Marks found;
    decoder.decode(raw, out, found);
    QCOMPARE(out, data);
    QCOMPARE(found, marks);
    // A full stream leaves nothing pending.
    QVERIFY(!decoder.pending());
}

void LineEventsTest::decodesAcrossEverySplitPoint_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("markCount");
    // The literal is split because "\xffAB" would be read as one longer hex escape.
    QTest::newRow("literal ff in a reply") << QByteArray("DS\xff\xff"
                                                         "AB;",
                                                         7)
                                           << QByteArray("DS\xff"
                                                         "AB;",
                                                         6)
                                           << 0;
    QTest::newRow("break amid data") << QByteArray("ID\xff\0\0"
                                                   "017;",
                                                   9)
                                     << QByteArray("ID017;") << 1;
    // FF FF gives a literal 0xFF, FF 00 Z a bad Z, and the last FF FF another literal: data FF Z
    // FF with one mark.
    QTest::newRow("bad byte amid ff") << QByteArray("\xff\xff\xff\0Z\xff\xff", 7)
                                      << QByteArray("\xff"
                                                    "Z\xff",
                                                    3)
                                      << 1;
}

void LineEventsTest::decodesAcrossEverySplitPoint()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, data);
    QFETCH(int, markCount);
    // The split runs from 0 to size inclusive, so either piece may be empty.
    for (int split = 0; split <= raw.size(); ++split) {
        MarkedByteDecoder decoder;
        QByteArray out;
        Marks marks;
        decoder.decode(QByteArrayView(raw).first(split), out, marks);
        decoder.decode(QByteArrayView(raw).sliced(split), out, marks);
        QVERIFY2(out == data, qPrintable(QStringLiteral("split at %1").arg(split)));
        QCOMPARE(marks.size(), markCount);
    }
    // One byte at a time, as a slow line delivers them.
    MarkedByteDecoder decoder;
    QByteArray out;
    Marks marks;
    // Each byte goes in its own call, so every mark and literal pair is spread over several calls.
    for (const char c : raw)
        decoder.decode(QByteArrayView(&c, 1), out, marks);
    QCOMPARE(out, data);
    QCOMPARE(marks.size(), markCount);
}

void LineEventsTest::pendingUntilMarkCompletes()
{
    MarkedByteDecoder decoder;
    QByteArray out;
    Marks marks;
    // The trailing 0xFF may start a mark, so it is held and only A comes out.
    decoder.decode(QByteArray("A\xff", 2), out, marks);
    QVERIFY(decoder.pending());
    QCOMPARE(out, QByteArray("A"));
    decoder.decode(QByteArray("\0", 1), out, marks);
    // FF 00 could still become a break or a bad byte, so it stays pending.
    QVERIFY(decoder.pending());
    decoder.decode(QByteArray("\0", 1), out, marks);
    QVERIFY(!decoder.pending());
    QCOMPARE(out, QByteArray("A"));
    // The break falls after A, at offset 1, and the mark bytes add no data.
    QCOMPARE(marks, (Marks{{LineMark::Break, 1}}));

    decoder.decode(QByteArray("\xff", 1), out, marks);
    // reset() drops the held 0xFF, so B follows A with nothing between.
    decoder.reset();
    decoder.decode(QByteArray("B", 1), out, marks);
    QCOMPARE(out, QByteArray("AB"));
}

void LineEventsTest::everyByteValueSurvivesDoubling()
{
    QByteArray sent;
    QByteArray marked;
    for (int round = 0; round < 2; ++round)
        for (int value = 0; value < 256; ++value) {
            sent.append(char(value));
            marked.append(char(value));
            // Only 0xFF is doubled, as in a tty's marked stream; every other value passes alone.
            if (value == 0xFF) marked.append(char(value));
        }
    MarkedByteDecoder decoder;
    QByteArray out;
    Marks marks;
    // The last piece is shorter when 7 does not divide the size.
    for (qsizetype at = 0; at < marked.size(); at += 7)
        decoder.decode(QByteArrayView(marked).sliced(at, qMin<qsizetype>(7, marked.size() - at)),
                       out, marks);
    QCOMPARE(out, sent);
    // Doubled 0xFF pairs must never be taken for marks.
    QVERIFY(marks.isEmpty());
}

void LineEventsTest::decodesInPiecesOfEveryLength_data()
{
    QTest::addColumn<MarkedStream>("stream");
    const QByteArray values = everyByteValue();
    MarkedStream plain;
    plain.bytes(values);
    plain.bytes(values);
    QTest::newRow("every byte value") << plain;
    MarkedStream breaks;
    for (const char c : values) {
        breaks.bytes(QByteArrayView(&c, 1));
        // Each byte is followed by a break mark, so marks and data alternate through the stream.
        breaks.lineBreak();
    }
    QTest::newRow("a break after every byte value") << breaks;
    MarkedStream bad;
    for (const char c : values.sliced(1)) { // a bad 0x00 is marked as a break
        bad.badByte(c);
        bad.bytes("x");
    }
    QTest::newRow("every byte value received bad") << bad;
    MarkedStream stray;
    // The slice drops the first and last values, because a stray 0xFF must be followed by neither
    // 0x00 nor 0xFF.
    for (const char c : values.sliced(1, 254))
        stray.strayFF(c);
    QTest::newRow("unmarked 0xff before every byte value") << stray;
    MarkedStream runs;
    QByteArray replies;
    // The loop builds at least 9000 bytes so every first() call below has enough to take.
    while (replies.size() < 9000)
        replies += "FA00014060000;";
    // 5000, 4096 and 4097 byte runs fall just around the 4096-byte read length tried below, so
    // marks land at and beside read boundaries.
    runs.bytes(replies.first(5000));
    runs.lineBreak();
    runs.bytes(replies.first(4096));
    // A bad 0xFF (FF 00 FF) followed by two literals (FF FF FF FF) gives seven 0xFF and NUL bytes
    // in a row, all to be told apart.
    runs.badByte('\xff');
    runs.bytes("\xff\xff");
    runs.bytes(replies.first(4097));
    QTest::newRow("runs longer than a read between marks") << runs;
}

void LineEventsTest::decodesInPiecesOfEveryLength()
{
    // However the device splits the stream into reads, the same bytes and marks come out.
    QFETCH(MarkedStream, stream);
    const qsizetype size = stream.raw.size();
    // The whole stream in a single call first.
    QVERIFY(decodesInPieces(stream, {}));
    for (qsizetype cut = 0; cut <= size; ++cut)
        if (!decodesInPieces(stream, {cut})) QFAIL(qPrintable(describe({cut})));
    // A mark (at most three bytes) spread over three reads.
    for (qsizetype cut = 0; cut + 1 <= size; ++cut)
        for (qsizetype middle = 1; middle <= 2 && cut + middle <= size; ++middle)
            if (!decodesInPieces(stream, {cut, cut + middle}))
                QFAIL(qPrintable(describe({cut, cut + middle})));
    // Reads of every length up to a pseudo-terminal's 4 KiB.
    for (const qsizetype length : {1, 2, 3, 5, 7, 64, 255, 256, 1000, 4095, 4096}) {
        QList<qsizetype> cuts;
        // Cuts fall at each multiple of length below size, so the last piece holds the remainder.
        for (qsizetype cut = length; cut < size; cut += length)
            cuts.append(cut);
        if (!decodesInPieces(stream, cuts))
            QFAIL(qPrintable(QStringLiteral("reads of %1 bytes").arg(length)));
    }
}

void LineEventsTest::plainOnlyOutsideAMark()
{
    // The port keeps a read where it landed only when decoding would not change it.
    MarkedByteDecoder decoder;
    QByteArray data;
    Marks marks;
    // With no 0xFF and no mark pending, decoding would return the bytes unchanged.
    QVERIFY(decoder.isPlain("FA00014060000;"));
    QVERIFY(decoder.isPlain({}));
    // A doubled 0xFF would be shortened by decoding, so the read is not plain.
    QVERIFY(!decoder.isPlain(QByteArray("DS\xff\xff;", 5)));
    // Both a lone FF and FF 00 leave a mark open.
    for (const QByteArray& markStart : {QByteArray("ID\xff", 3), QByteArray("ID\xff\0", 4)}) {
        decoder.decode(markStart, data, marks);
        QVERIFY(!decoder.isPlain("017;"));
        // Even an empty read is not plain while a mark is open, since the held bytes still have to
        // come out.
        QVERIFY(!decoder.isPlain({}));
        // reset() closes the open mark so each start is checked from a clean decoder.
        decoder.reset();
    }
}

void LineEventsTest::eventsFromCounts_data()
{
    QTest::addColumn<LineCounts>("before");
    QTest::addColumn<LineCounts>("after");
    QTest::addColumn<Codes>("codes");
    // Each field has a different value, so a field compared against the wrong one would show as a
    // change.
    const LineCounts base{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The pointer to member picks the one field to move, so each row changes a single counter.
    const auto with = [&](int LineCounts::*field, int delta) {
        LineCounts counts = base;
        counts.*field += delta;
        return counts;
    };
    QTest::newRow("nothing") << base << base << Codes{};
    QTest::newRow("cts") << base << with(&LineCounts::cts, 1) << Codes{platform::comEvCTS};
    QTest::newRow("dsr") << base << with(&LineCounts::dsr, 2) << Codes{platform::comEvDSR};
    QTest::newRow("cd") << base << with(&LineCounts::dcd, 1) << Codes{platform::comEvCD};
    QTest::newRow("ring") << base << with(&LineCounts::rng, 1) << Codes{platform::comEvRing};
    QTest::newRow("break") << base << with(&LineCounts::brk, 1) << Codes{platform::comEventBreak};
    QTest::newRow("framing") << base << with(&LineCounts::frame, 1)
                             << Codes{platform::comEventFrame};
    // A rise of 5 still gives one event.
    QTest::newRow("overrun") << base << with(&LineCounts::overrun, 5)
                             << Codes{platform::comEventOverrun};
    QTest::newRow("buffer overrun")
        << base << with(&LineCounts::bufOverrun, 1) << Codes{platform::comEventRxOver};
    QTest::newRow("parity") << base << with(&LineCounts::parity, 1)
                            << Codes{platform::comEventRxParity};
    // Many errors between two readings are one event each kind, never a flood.
    QTest::newRow("many framing errors once")
        << base << with(&LineCounts::frame, 500) << Codes{platform::comEventFrame};
    LineCounts several = base;
    several.parity += 3;
    several.cts += 1;
    several.brk += 1;
    // The codes come out in code order, whatever order the counters were changed in.
    QTest::newRow("several in code order")
        << base << several
        << Codes{platform::comEvCTS, platform::comEventBreak, platform::comEventRxParity};
    LineCounts wrapped = base;
    wrapped.cts = std::numeric_limits<int>::max();
    LineCounts afterWrap = wrapped;
    afterWrap.cts = std::numeric_limits<int>::min();
    // A counter that goes from the largest int to the smallest is still one change and gives one
    // CTS event.
    QTest::newRow("counter wraps") << wrapped << afterWrap << Codes{platform::comEvCTS};
}

void LineEventsTest::eventsFromCounts()
{
    QFETCH(LineCounts, before);
    QFETCH(LineCounts, after);
    QFETCH(Codes, codes);
    QCOMPARE(platform::lineEventsFromCounts(before, after), codes);
}

void LineEventsTest::eventsFromMarks_data()
{
    QTest::addColumn<Marks>("marks");
    QTest::addColumn<bool>("parityChecked");
    QTest::addColumn<Codes>("codes");
    const LineMark brk{LineMark::Break, 0};
    const LineMark bad{LineMark::BadByte, 3};
    QTest::newRow("none") << Marks{} << true << Codes{};
    QTest::newRow("break") << Marks{brk} << false << Codes{platform::comEventBreak};
    // Without parity checking, a bad byte is reported as a framing error.
    QTest::newRow("bad byte, no parity") << Marks{bad} << false << Codes{platform::comEventFrame};
    // With parity checking, the same mark is reported as a parity error.
    QTest::newRow("bad byte, parity") << Marks{bad} << true << Codes{platform::comEventRxParity};
    // Repeats of a kind collapse into one code, and a break comes before a framing error even when
    // listed after it.
    QTest::newRow("many alike once") << Marks{bad, bad, bad, brk, brk} << false
                                     << Codes{platform::comEventBreak, platform::comEventFrame};
}

void LineEventsTest::eventsFromMarks()
{
    QFETCH(Marks, marks);
    QFETCH(bool, parityChecked);
    QFETCH(Codes, codes);
    QCOMPARE(platform::lineEventsFromMarks(marks, parityChecked), codes);
}

// No GUI is needed here, unlike the burst test, which uses QTEST_MAIN.
QTEST_GUILESS_MAIN(LineEventsTest)
#include "tst_mscomm_lineevents.moc"
