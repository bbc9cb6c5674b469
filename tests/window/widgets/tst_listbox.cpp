// The settings lists: lines kept as bytes, TABs drawn as jumps to the default tab stops, and the
// fields of all lines lined up in columns.
#include "window/widgets/ListBox.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QTest>

class tst_ListBox : public QObject
{
    Q_OBJECT
private slots:
    void linesStayBytes();
    void tabStopsEveryEightAverageCharacters();
    void fieldPositions_data();
    void fieldPositions();
    void drawsFieldsAtTheStops();
    void columnsLineUpInAnyFont_data();
    void columnsLineUpInAnyFont();
    void drawsColumnsLinedUp();
    void columnsFollowTheFont();
};

namespace
{

// Lines of both listings as they are built: one TAB or two between fields, values of any width,
// blanks where the radio did not answer, and one value the radio never filled.
const QList<QByteArray> kListing = {
    "K3 Configuration Menu Settings",
    "Menu Item\tSetting\t\tDefault",
    "=========\t=======\t\t=======",
    "2 Tone   \t\t     OFF\t\tOFF",
    "AF GAIN  \t      HI\t\tHI",
    "AF LIM   \t\t     NOR\tNOR",
    "CW PADL  \tTIP=DOT\tTIP=DOT",
    "REF CAL  \t49.380.000\t49.380.000",
    "KRX3     \t\tNOT INST\tNOT INST",
    "L-MIX-R  \t\t    A  B\t\tA  B",
    "VFO B->A \tFUNCTION\tFunction",
    "XV1 IF   \t\t      28\t\t 28",
    "ALARM    \tOFF . \tOFF",
    "MIC SEL  \tFP.L BIAS\tFP.L, bias off",
    "RX EQ    \t+1+0-1+0+2+0+0-2\t+0 dB/band",
    "AFX MD   \t        \t\tDELAY 5",
    "BND MAP  \t\t\t{band} IN",
};

// The text of each field of `line` (the first, and every one that is not empty) with the
// position the list draws it at.
QList<QPair<QString, qreal>> fieldsAsDrawn(const ListBox& list, const QString& line)
{
    const QStringList cells = line.split(QLatin1Char('\t'));
    const QList<qreal> positions = list.fieldPositions(line);
    QList<QPair<QString, qreal>> fields;
    for (qsizetype i = 0; i < cells.size(); ++i)
        if (i == 0 || !cells[i].isEmpty()) fields.append({cells[i], positions[i]});
    return fields;
}

} // namespace

void tst_ListBox::linesStayBytes()
{
    ListBox list;
    const QByteArray line("BAT MIN  \t\xB0\xC3\xA9\t\xFF");
    list.AddItem(line);
    list.AddItem("second");
    QCOMPARE(list.ListCount(), 2);
    QCOMPARE(list.List(0), line);
    QCOMPARE(list.item(0)->text().size(), line.size());
    QCOMPARE(list.List(1), QByteArray("second"));
    QCOMPARE(list.List(2), QByteArray());
    list.Clear();
    QCOMPARE(list.ListCount(), 0);
}

void tst_ListBox::tabStopsEveryEightAverageCharacters()
{
    ListBox list;
    QFont font = list.font();
    for (int pixels : {9, 12, 15}) {
        font.setPixelSize(pixels);
        list.setFont(font);
        QCOMPARE(list.tabStopDistance(), 8.0 * QFontMetrics(font).averageCharWidth());
    }
}

void tst_ListBox::fieldPositions_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QList<int>>("stops");
    // Stops in units of the tab distance; -1 stands for "the text's own width".
    QTest::newRow("no tab") << "Menu" << QList<int>{0};
    QTest::newRow("leading tab") << "\tX" << QList<int>{0, 1};
    QTest::newRow("two tabs") << "\t\tX" << QList<int>{0, 1, 2};
    QTest::newRow("short field") << "ab\tc" << QList<int>{0, 1};
    QTest::newRow("short field, two tabs") << "ab\t\tc" << QList<int>{0, 1, 2};
    QTest::newRow("wide field") << "@wide\tc" << QList<int>{0, 2};
    QTest::newRow("wide field, two tabs") << "@wide\t\tc" << QList<int>{0, 2, 3};
}

void tst_ListBox::fieldPositions()
{
    QFETCH(QString, line);
    QFETCH(QList<int>, stops);
    ListBox list;
    const qreal tab = list.tabStopDistance();
    QVERIFY(tab > 0);
    // "@wide" is a field that ends between the first and the second stop.
    if (line.startsWith(QLatin1Char('@'))) {
        const QFontMetricsF metrics(list.font());
        QString wide = QStringLiteral("M");
        while (metrics.horizontalAdvance(wide) <= tab)
            wide += QLatin1Char('M');
        QVERIFY(metrics.horizontalAdvance(wide) < 2 * tab);
        line.replace(QStringLiteral("@wide"), wide);
    }
    const QList<qreal> positions = list.fieldPositions(line);
    QCOMPARE(positions.size(), stops.size());
    for (qsizetype i = 0; i < stops.size(); ++i)
        QCOMPARE(positions[i], stops[i] * tab);
}

void tst_ListBox::drawsFieldsAtTheStops()
{
    ListBox list;
    list.resize(400, 120);
    list.AddItem("l\tl\t\tl");
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    const QRect row = list.visualItemRect(list.item(0));
    const QImage image = list.viewport()->grab().toImage();
    // Left edges of the inked columns of the first line.
    QList<int> edges;
    bool inked = false;
    for (int x = 0; x < row.width(); ++x) {
        bool dark = false;
        for (int y = row.top(); y <= row.bottom() && !dark; ++y)
            dark = qGray(image.pixel(x, y)) < 128;
        if (dark && !inked) edges << x;
        inked = dark;
    }
    QCOMPARE(edges.size(), 3);
    const qreal tab = list.tabStopDistance();
    QVERIFY(qAbs(edges[1] - edges[0] - tab) <= 1);
    QVERIFY(qAbs(edges[2] - edges[0] - 3 * tab) <= 1);
}

void tst_ListBox::columnsLineUpInAnyFont_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixels");
    QTest::newRow("DejaVu Sans 12 px") << "DejaVu Sans" << 12;
    QTest::newRow("DejaVu Sans Condensed 11 px") << "DejaVu Sans Condensed" << 11;
    QTest::newRow("Liberation Sans Narrow 12 px") << "Liberation Sans Narrow" << 12;
    QTest::newRow("DejaVu Sans Mono 13 px") << "DejaVu Sans Mono" << 13;
    QTest::newRow("DejaVu Serif 20 px") << "DejaVu Serif" << 20;
    QTest::newRow("DejaVu Sans 8 px") << "DejaVu Sans" << 8;
}

void tst_ListBox::columnsLineUpInAnyFont()
{
    QFETCH(QString, family);
    QFETCH(int, pixels);
    ListBox list;
    QFont font(family);
    font.setPixelSize(pixels);
    list.setFont(font);
    for (const QByteArray& line : kListing)
        list.AddItem(line);
    for (int i = 0; i < kListing.size(); ++i)
        QCOMPARE(list.List(i), kListing[i]); // kept byte for byte, TABs included

    // Field n of every line starts where field n of the column line starts; a line that lacks
    // its value still has its default under "Default".
    const QFontMetricsF metrics(font);
    const QList<QPair<QString, qreal>> heading =
        fieldsAsDrawn(list, QString::fromLatin1(kListing[1]));
    QCOMPARE(heading.size(), 3);
    QCOMPARE(heading[0].second, 0.0);
    for (qsizetype i = 1; i < kListing.size(); ++i) {
        const QString line = QString::fromLatin1(kListing[i]);
        const QList<QPair<QString, qreal>> fields = fieldsAsDrawn(list, line);
        for (qsizetype n = 0; n < fields.size(); ++n) {
            const qsizetype column = n == fields.size() - 1 ? heading.size() - 1 : n;
            QVERIFY2(fields[n].second == heading[column].second,
                     qPrintable(QStringLiteral("%1: field %2").arg(line).arg(n)));
            // Clear of the field before it.
            if (n > 0)
                QVERIFY2(fields[n].second >
                             fields[n - 1].second + metrics.horizontalAdvance(fields[n - 1].first),
                         qPrintable(line));
        }
    }
    // The title line has no TAB and starts at the left.
    QCOMPARE(list.fieldPositions(QString::fromLatin1(kListing[0])), QList<qreal>{0});
}

void tst_ListBox::drawsColumnsLinedUp()
{
    ListBox list;
    list.resize(600, 120);
    // The same fields, one line with two TABs after short fields, the other with one TAB after
    // fields widened by blanks past two tab stops: the ink of each field starts at one x.
    const QString wide(int(3 * list.tabStopDistance() /
                           QFontMetricsF(list.font()).horizontalAdvance(QLatin1Char(' '))),
                       QLatin1Char(' '));
    list.AddItem("l\t\tl\t\tl");
    list.AddItem(("l" + wide + "\tl" + wide + "\tl").toLatin1());
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    const QImage image = list.viewport()->grab().toImage();
    const auto inkEdges = [&](int row) {
        const QRect rect = list.visualItemRect(list.item(row));
        QList<int> edges;
        bool inked = false;
        for (int x = 0; x < rect.width(); ++x) {
            bool dark = false;
            for (int y = rect.top(); y <= rect.bottom() && !dark; ++y)
                dark = qGray(image.pixel(x, y)) < 128;
            if (dark && !inked) edges << x;
            inked = dark;
        }
        return edges;
    };
    const QList<int> first = inkEdges(0);
    QCOMPARE(first.size(), 3);
    QCOMPARE(inkEdges(1), first);
    // The wide fields moved the columns beyond where the short line's TABs alone would reach.
    QVERIFY(first[1] - first[0] > 2 * list.tabStopDistance());
}

void tst_ListBox::columnsFollowTheFont()
{
    ListBox list;
    list.AddItem("Menu Item\tSetting\t\tDefault");
    list.AddItem("MIC SEL  \tFP.L BIAS\tFP.L, bias off");
    QFont font = list.font();
    font.setPixelSize(10);
    list.setFont(font);
    const qreal small =
        list.fieldPositions(QStringLiteral("MIC SEL  \tFP.L BIAS\tFP.L, bias off"))[2];
    font.setPixelSize(20);
    list.setFont(font);
    const QList<qreal> large =
        list.drawnPositions(QStringLiteral("MIC SEL  \tFP.L BIAS\tFP.L, bias off"));
    QVERIFY(large[2] > 1.5 * small);
    QCOMPARE(large, list.fieldPositions(QStringLiteral("MIC SEL  \tFP.L BIAS\tFP.L, bias off")));
    // Cleared, the list forgets its columns.
    list.Clear();
    list.AddItem("a\tb");
    QCOMPARE(list.drawnPositions(QStringLiteral("a\tb")),
             (QList<qreal>{0, list.tabStopDistance()}));
}

QTEST_MAIN(tst_ListBox)
#include "tst_listbox.moc"
