// What one 256-byte chunk of radio output costs a monitor box until the display shows it (as if
// each chunk had a frame of its own): into an empty box and into one that holds its full 1 MiB,
// with the window shown and not shown. And what laying out a full box afresh costs: when its
// page comes to the top, or when a flood has replaced all it showed.
#include "window/widgets/TextBox.h"

#include <QTest>
#include <QTextBlock>

#include <map>
#include <memory>

class TextBoxBench : public QObject
{
    Q_OBJECT
private slots:
    void appendChunk_data();
    void appendChunk();
    void appendFrameOfChunks_data();
    void appendFrameOfChunks();
    void layOutFullBox_data();
    void layOutFullBox();

private:
    widgets::TextBox& box(bool full, bool shown);
    // Qt Test runs a benchmark function once per measuring pass; the boxes (and the megabyte
    // that fills one) outlive the passes.
    std::map<std::pair<bool, bool>, std::unique_ptr<widgets::TextBox>> m_boxes;
};

namespace
{
constexpr int kLimit = 1 << 20;
constexpr int kChunkSize = 256;
// The "empty" box is emptied again whenever it grows past this, so that it stays small.
constexpr int kSmallBox = 16 * 1024;

QByteArray chunk()
{
    QByteArray bytes;
    while (bytes.size() < kChunkSize)
        bytes += "FA00014060000;";
    return bytes.first(kChunkSize);
}

void append(widgets::TextBox& box, const QByteArray& bytes)
{
    box.appendAtEnd(bytes);
    box.updateDisplay();
}
} // namespace

void TextBoxBench::appendChunk_data()
{
    QTest::addColumn<bool>("full");
    QTest::addColumn<bool>("shown");
    QTest::newRow("empty box, shown") << false << true;
    QTest::newRow("empty box, not shown") << false << false;
    QTest::newRow("1 MiB box, shown") << true << true;
    QTest::newRow("1 MiB box, not shown") << true << false;
}

widgets::TextBox& TextBoxBench::box(bool full, bool shown)
{
    std::unique_ptr<widgets::TextBox>& box = m_boxes[{full, shown}];
    if (box) return *box;
    box = std::make_unique<widgets::TextBox>();
    box->setMaximumLength(kLimit);
    box->resize(600, 200);
    if (shown) {
        box->show();
        if (!QTest::qWaitForWindowExposed(box.get())) qFatal("box not shown");
    }
    if (full)
        for (int i = 0; i < kLimit / kChunkSize; ++i)
            append(*box, chunk());
    return *box;
}

void TextBoxBench::appendChunk()
{
    QFETCH(bool, full);
    QFETCH(bool, shown);
    const QByteArray bytes = chunk();
    widgets::TextBox& box = this->box(full, shown);
    QBENCHMARK
    {
        if (!full && box.Text().size() > kSmallBox) box.setText(QString());
        append(box, bytes);
    }
    QVERIFY(box.Text().size() <= kLimit);
    QVERIFY(box.Text().endsWith(QLatin1String(bytes)));
}

void TextBoxBench::appendFrameOfChunks_data()
{
    appendChunk_data();
}

void TextBoxBench::appendFrameOfChunks()
{
    // A burst: sixteen chunks arrive within one frame and are drawn together.
    QFETCH(bool, full);
    QFETCH(bool, shown);
    const QByteArray bytes = chunk();
    widgets::TextBox& box = this->box(full, shown);
    int appended = 0;
    QBENCHMARK
    {
        if (!full && ++appended % (kSmallBox / kChunkSize / 16) == 0) box.setText(QString());
        for (int i = 0; i < 16; ++i)
            box.appendAtEnd(bytes);
        box.updateDisplay();
    }
    QVERIFY(box.Text().size() <= kLimit);
}

void TextBoxBench::layOutFullBox_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("radio reports") << chunk();
    // What the relay bench streams: numbered 8-byte blocks, line ends and NULs among them.
    QByteArray blocks;
    for (quint32 i = 0; blocks.size() < kLimit; ++i) {
        const quint32 words[] = {i, i ^ 0x5a17c3e9u};
        blocks.append(reinterpret_cast<const char*>(words), sizeof words);
    }
    QTest::newRow("binary") << blocks;
}

void TextBoxBench::layOutFullBox()
{
    QFETCH(QByteArray, bytes);
    widgets::TextBox box;
    box.setMaximumLength(kLimit);
    box.resize(600, 200);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QBENCHMARK
    {
        box.setCovered(true);
        for (int i = 0; i < kLimit / kChunkSize; ++i)
            box.appendAtEnd(bytes.sliced(i * kChunkSize % bytes.size(), kChunkSize));
        box.setCovered(false);
    }
    QCOMPARE(box.Text().right(kChunkSize), QLatin1String(bytes.right(kChunkSize)));
}

QTEST_MAIN(TextBoxBench)
#include "tst_textbox_bench.moc"
