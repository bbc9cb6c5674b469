// What the receive decoder costs for one read's worth of bytes (a pseudo-terminal or adapter
// hands over up to 4 KiB at a time), so that a slower decoder shows up here.
#include "Recorders.h"
#include "platform/SerialLineEvents.h"

#include <QTest>

using platform::LineMark;
using platform::MarkedByteDecoder;

class DecoderBench : public QObject
{
    Q_OBJECT
private slots:
    void decodeOneRead_data();
    void decodeOneRead();
};

namespace
{
constexpr qsizetype kReadSize = 4096;

// Radio replies as the tty hands them over: no 0xFF, so no marks at all.
QByteArray radioText()
{
    QByteArray raw;
    while (raw.size() < kReadSize)
        raw += "FA00014060000;IF00014060000     -000000 0001000001 ;";
    return raw.first(kReadSize);
}

// Every byte value with 0xFF doubled by the tty, and a break after every 256 bytes.
QByteArray markedBytes()
{
    QByteArray raw;
    while (raw.size() < kReadSize) {
        QByteArray values = everyByteValue();
        raw += values.replace("\xff", QByteArray("\xff\xff", 2));
        raw += QByteArray("\xff\x00\x00", 3);
    }
    return raw.first(kReadSize);
}
} // namespace

void DecoderBench::decodeOneRead_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("4 KiB without marks") << radioText();
    QTest::newRow("4 KiB with marks") << markedBytes();
}

void DecoderBench::decodeOneRead()
{
    QFETCH(QByteArray, raw);
    MarkedByteDecoder decoder;
    QByteArray data;
    data.reserve(2 * kReadSize);
    QList<LineMark> marks;
    QBENCHMARK
    {
        data.truncate(0);
        marks.clear();
        decoder.reset();
        decoder.decode(raw, data, marks);
    }
    QVERIFY(data.size() > kReadSize * 3 / 4);
}

QTEST_MAIN(DecoderBench)
#include "tst_decoder_bench.moc"
