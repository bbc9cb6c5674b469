// JOURNAL_STREAM: which values name a stream, and whether a descriptor is the one named.
#include "platform/JournalStream.h"

#include <QTemporaryFile>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

class JournalStreamTest : public QObject
{
    Q_OBJECT
private slots:
    void readsValues_data();
    void readsValues();
    void tellsTheStreamNamed();
};

// Each row gives a value, whether it should parse, and the device and inode expected; invalid rows
// carry zeros that readsValues never compares.
void JournalStreamTest::readsValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("device");
    QTest::addColumn<quint64>("inode");
    QTest::newRow("systemd's") << QByteArray("8:123456") << true << 8ull << 123456ull;
    QTest::newRow("zeros") << QByteArray("0:0") << true << 0ull << 0ull;
    // 18446744073709551615 is the largest quint64, so it parses, while the next row, one more,
    // must overflow and be refused.
    QTest::newRow("largest") << QByteArray("18446744073709551615:1") << true
                             << 18446744073709551615ull << 1ull;
    QTest::newRow("leading zeros") << QByteArray("008:01") << true << 8ull << 1ull;
    QTest::newRow("too large") << QByteArray("18446744073709551616:1") << false << 0ull << 0ull;
    // The value is only 1, yet 21 digits are refused, so the digit count alone can reject a value
    // even though leading zeros pass in shorter values such as "008:01".
    QTest::newRow("21 digits") << QByteArray("000000000000000000001:1") << false << 0ull << 0ull;
    QTest::newRow("empty") << QByteArray() << false << 0ull << 0ull;
    QTest::newRow("no colon") << QByteArray("8123456") << false << 0ull << 0ull;
    QTest::newRow("no device") << QByteArray(":5") << false << 0ull << 0ull;
    QTest::newRow("no inode") << QByteArray("8:") << false << 0ull << 0ull;
    QTest::newRow("two colons") << QByteArray("8:1:2") << false << 0ull << 0ull;
    // From here on, anything besides decimal digits and the one colon is refused: blanks, signs, a
    // hex prefix, a trailing newline.
    QTest::newRow("blank") << QByteArray(" 8:12") << false << 0ull << 0ull;
    QTest::newRow("sign") << QByteArray("8:+12") << false << 0ull << 0ull;
    QTest::newRow("minus") << QByteArray("-8:12") << false << 0ull << 0ull;
    QTest::newRow("hex") << QByteArray("0x8:12") << false << 0ull << 0ull;
    QTest::newRow("newline") << QByteArray("8:12\n") << false << 0ull << 0ull;
}

void JournalStreamTest::readsValues()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(quint64, device);
    QFETCH(quint64, inode);
    const std::optional<platform::JournalStream> stream = platform::parseJournalStream(value);
    QCOMPARE(stream.has_value(), valid);
    // A refused value has no fields to check.
    if (!valid) return;
    QCOMPARE(stream->device, device);
    QCOMPARE(stream->inode, inode);
}

// The service prefixes its lines with priorities only when standard error is the journal's own
// stream, not a terminal or a file that inherited the variable.
void JournalStreamTest::tellsTheStreamNamed()
{
    QTemporaryFile named, other;
    QVERIFY(named.open() && other.open());
    struct stat info = {};
    QCOMPARE(fstat(int(named.handle()), &info), 0);
    // Builds the value from the named file's own device and inode, in the decimal "device:inode"
    // form the table accepts.
    const QByteArray value =
        QByteArray::number(quint64(info.st_dev)) + ':' + QByteArray::number(quint64(info.st_ino));
    QVERIFY(platform::isJournalStream(value, int(named.handle())));
    // Both temporary files sit in the same folder, so the other file's inode must differ for this
    // to be refused.
    QVERIFY(!platform::isJournalStream(value, int(other.handle())));
    QVERIFY(!platform::isJournalStream(value, -1));
    // Appending "0" multiplies the inode by ten, naming a different file on the same device.
    QVERIFY(!platform::isJournalStream(value + "0", int(named.handle())));
    QVERIFY(!platform::isJournalStream(QByteArray(), int(named.handle())));
}

QTEST_GUILESS_MAIN(JournalStreamTest)
#include "tst_journalstream.moc"
