// The settings lists: lines kept as bytes, TABs drawn as jumps to the default tab stops.
#include "settings/ListBox.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QTest>

class tst_ListBox : public QObject
{
    Q_OBJECT
private slots:
    void linesStayBytes();
    // ListBox is built afresh in each slot, so no font or item state carries from one slot to the
    // next.
    void tabStopsEveryEightAverageCharacters();
    void fieldPositions_data();
    void fieldPositions();
    void drawsFieldsAtTheStops();
};

void tst_ListBox::linesStayBytes()
{
    ListBox list;
    // The line mixes spaces, TABs and bytes above 0x7F; List(0) must give it back byte for byte,
    // and the item's text must have as many characters as the line has bytes.
    const QByteArray line("BAT MIN  \t\xB0\xC3\xA9\t\xFF");
    list.AddItem(line);
    list.AddItem("second");
    QCOMPARE(list.ListCount(), 2);
    QCOMPARE(list.List(0), line);
    QCOMPARE(list.item(0)->text().size(), line.size());
    QCOMPARE(list.List(1), QByteArray("second"));
    // An index past the last item gives an empty array rather than failing.
    QCOMPARE(list.List(2), QByteArray());
    list.Clear();
    QCOMPARE(list.ListCount(), 0);
}

void tst_ListBox::tabStopsEveryEightAverageCharacters()
{
    ListBox list;
    QFont font = list.font();
    // The distance is checked exactly at three pixel sizes, so it has to follow each setFont. For
    // example, an average width of 7 pixels gives a distance of 56.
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
    // The first position is always 0, for the field's start, and each TAB adds one more stop. A
    // second TAB right after the first moves on one further stop.
    QTest::newRow("leading tab") << "\tX" << QList<int>{0, 1};
    QTest::newRow("two tabs") << "\t\tX" << QList<int>{0, 1, 2};
    QTest::newRow("short field") << "ab\tc" << QList<int>{0, 1};
    QTest::newRow("short field, two tabs") << "ab\t\tc" << QList<int>{0, 1, 2};
    // A field wider than one stop carries its TAB past stop 1 to stop 2, while "ab" is narrow
    // enough to stop at 1.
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
        // Adds 'M's until the run is wider than one stop. The check below then requires it to end
        // before the second stop, which the font must allow.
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
    // A column counts as dark if any pixel in the first row's height is below gray 128. An edge is
    // kept wherever a dark column follows a light one, so each 'l' should give one edge.
    for (int x = 0; x < row.width(); ++x) {
        bool dark = false;
        for (int y = row.top(); y <= row.bottom() && !dark; ++y)
            dark = qGray(image.pixel(x, y)) < 128;
        if (dark && !inked) edges << x;
        inked = dark;
    }
    QCOMPARE(edges.size(), 3);
    const qreal tab = list.tabStopDistance();
    // Edges are measured from the first 'l', which leaves the item's margin out. The second 'l'
    // follows one TAB and sits one stop later. The third follows two more TABs and sits three
    // stops later. One pixel of slack allows for rounding.
    QVERIFY(qAbs(edges[1] - edges[0] - tab) <= 1);
    QVERIFY(qAbs(edges[2] - edges[0] - 3 * tab) <= 1);
}

QTEST_MAIN(tst_ListBox)
#include "tst_listbox.moc"
