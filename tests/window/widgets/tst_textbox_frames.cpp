// Radio output appended to a monitor box reaches the display once per frame, in one batch,
// while the text, the caret and the operator see the same box as if every chunk were shown at
// once. A box that nobody can see lays nothing out, and under a flood the drawing leaves most
// of the time to the relay.
#include "Recorders.h"
#include "window/widgets/TextBox.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

namespace
{
QString shownText(widgets::TextBox& box)
{
    QString text;
    for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next())
        text += b.text();
    return text;
}

QString withoutLineEnds(QString text)
{
    return text.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
}

// Puts the caret before character `position` of the box's text, as a click there would. Each
// display line records in its user state how many characters of the text its end stands for.
void placeCaret(widgets::TextBox& box, int position)
{
    QTextCursor cursor = box.textCursor();
    for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) {
        const int length = b.length() - 1;
        if (position <= length || !b.next().isValid()) {
            cursor.setPosition(b.position() + qMin(position, length));
            break;
        }
        position -= length + qMax(0, b.userState());
    }
    box.setTextCursor(cursor);
}

// A box on screen, as the Monitor page has it.
struct ShownBox {
    widgets::TextBox box;
    explicit ShownBox(int limit = 0)
    {
        box.setMaximumLength(limit);
        box.resize(400, 150);
        box.show();
    }
};
} // namespace

class TextBoxFramesTest : public QObject
{
    Q_OBJECT
private slots:
    void burstIsDrawnInOneBatch();
    void displayFollowsWithoutInteraction();
    void sameAsMovingToTheEndAndInserting_data();
    void sameAsMovingToTheEndAndInserting();
    void operatorActsOnTheUpToDateBox_data();
    void operatorActsOnTheUpToDateBox();
    void unshownBoundedBoxLaysNothingOut();
    void unseenBoundedBoxLaysNothingOut_data();
    void unseenBoundedBoxLaysNothingOut();
    void coveringAloneLeavesTheCaretAlone();
    void textDroppedBeforeItIsDrawnIsNeverLaidOut();
    void floodLeavesMostOfTheTimeToTheRelay();
    void bothBoxesLookLiveAtRadioSpeed();
};

void TextBoxFramesTest::burstIsDrawnInOneBatch()
{
    ShownBox shown;
    widgets::TextBox& box = shown.box;
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QSignalSpy changes(box.document(), &QTextDocument::contentsChange);
    QString sent;
    for (int i = 0; i < 500; ++i) {
        const QByteArray chunk =
            "FA" + QByteArray::number(14060000 + i).rightJustified(11, '0') + ';';
        box.appendAtEnd(chunk);
        sent += QString::fromLatin1(chunk);
        QCOMPARE(box.Text().size(), sent.size()); // exact at once
    }
    QCOMPARE(box.Text(), sent);
    QCOMPARE(changes.size(), 0);
    QVERIFY(waitUntil([&] { return shownText(box) == sent; }));
    QCOMPARE(changes.size(), 1);
    QVERIFY(box.textCursor().atEnd());
    QCOMPARE(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());
}

void TextBoxFramesTest::displayFollowsWithoutInteraction()
{
    // Replies trickling in at radio speed show up by themselves, each within a few frames.
    ShownBox shown;
    widgets::TextBox& box = shown.box;
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QElapsedTimer slowest;
    qint64 slowestMs = 0;
    for (int i = 0; i < 10; ++i) {
        const QByteArray reply = "IF0001406" + QByteArray::number(1000 + i) + ';';
        box.appendAtEnd(reply);
        slowest.start();
        QVERIFY(waitUntil([&] { return shownText(box).endsWith(QLatin1String(reply)); }));
        slowestMs = qMax(slowestMs, slowest.elapsed());
        QTest::qWait(5);
    }
    // Generous for a loaded machine; a display that waited for the operator would never get here.
    QVERIFY2(slowestMs < 1000, qPrintable(QString::number(slowestMs)));
}

void TextBoxFramesTest::sameAsMovingToTheEndAndInserting_data()
{
    // Steps: "a<bytes>" appends, "s<text>" inserts at the caret, "c<n>" puts the caret before
    // character n of the text, "f" lets a frame pass.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("limit");
    QTest::newRow("chunks") << QStringList{"aID0", "a17;", "f", "aFA00014060000;"} << 0;
    QTest::newRow("exchange after waiting chunks")
        << QStringList{"aIF00014060000;", "c3", "aMD3;", "sfa; FA00014060000;\r\n", "aAI0;"} << 0;
    QTest::newRow("caret placed after a frame")
        << QStringList{"aIF00014060000;", "f", "c3", "aMD3;", "f", "s<>", "c5", "s#"} << 0;
    QTest::newRow("empty chunk moves the caret") << QStringList{"aABC;", "f", "c1", "a", "sX"} << 0;
    QTest::newRow("line ends split over chunks")
        << QStringList{"aone\r", "a\ntwo\r", "f", "a\n", "sX"} << 0;
    QStringList bounded(100, QStringLiteral("aFA00014060000;"));
    bounded << "c20"
            << "sid; ID017;\r\n"
            << QStringList(100, QStringLiteral("aMD3;"));
    QTest::newRow("bounded, oldest pieces drop") << bounded << 500;
    // What is shown drops off while an append waits for the frame.
    QStringList shownThenDropped(30, QStringLiteral("aFA00014060000;"));
    shownThenDropped << "f" << QStringList(12, QStringLiteral("aIF00014060000;")) << "c20"
                     << "s#" << QStringList(12, QStringLiteral("aMD3;")) << "f"
                     << "c3"
                     << "s<";
    QTest::newRow("bounded, shown text drops") << shownThenDropped << 500;
}

void TextBoxFramesTest::sameAsMovingToTheEndAndInserting()
{
    QFETCH(QStringList, steps);
    QFETCH(int, limit);
    ShownBox batched(limit);
    ShownBox direct(limit);
    QVERIFY(QTest::qWaitForWindowExposed(&batched.box));
    QVERIFY(QTest::qWaitForWindowExposed(&direct.box));
    for (const QString& step : steps) {
        const QString argument = step.mid(1);
        switch (step.at(0).unicode()) {
        case 'a':
            batched.box.appendAtEnd(argument.toLatin1());
            direct.box.moveCaretToEnd();
            direct.box.SelText(argument);
            break;
        case 's':
            batched.box.SelText(argument);
            direct.box.SelText(argument);
            break;
        case 'c':
            placeCaret(batched.box, argument.toInt());
            placeCaret(direct.box, argument.toInt());
            break;
        case 'f':
            QTest::qWait(2 * widgets::TextBox::kFrameInterval);
            break;
        }
        QCOMPARE(batched.box.Text(), direct.box.Text());
        QCOMPARE(batched.box.SelStart(), direct.box.SelStart());
    }
    // The display lines may break elsewhere; the characters shown are the same.
    batched.box.updateDisplay();
    QCOMPARE(shownText(batched.box), shownText(direct.box));
    if (limit > 0) QVERIFY(batched.box.Text().size() <= limit);
}

void TextBoxFramesTest::operatorActsOnTheUpToDateBox_data()
{
    QTest::addColumn<QString>("action");
    // After the action the caret is at the text's start, not moved to the end by the chunks
    // that waited for the display when the operator acted.
    QTest::newRow("click at the start") << "click";
    QTest::newRow("Ctrl+Home") << "home";
    // Select all and copy take in what waited too.
    QTest::newRow("Ctrl+A, Ctrl+C") << "copy all";
}

void TextBoxFramesTest::operatorActsOnTheUpToDateBox()
{
    QFETCH(QString, action);
    ShownBox shown;
    widgets::TextBox& box = shown.box;
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.appendAtEnd("FA00014060000;");
    box.updateDisplay();
    box.appendAtEnd("MD3;IF00014060000;"); // waits for the next frame
    const QString all = box.Text();
    if (action == QLatin1String("click")) {
        QTest::mouseClick(box.viewport(), Qt::LeftButton, {}, QPoint(1, 3));
    } else if (action == QLatin1String("home")) {
        QTest::keyClick(&box, Qt::Key_Home, Qt::ControlModifier);
    } else {
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), all);
    }
    QCOMPARE(withoutLineEnds(shownText(box)), all);
    QTest::qWait(3 * widgets::TextBox::kFrameInterval);
    if (action == QLatin1String("copy all")) {
        QCOMPARE(box.textCursor().selectedText(), all);
    } else {
        QCOMPARE(box.SelStart(), 0);
        box.SelText(QStringLiteral("<"));
        QCOMPARE(box.Text(), QStringLiteral("<") + all);
    }
}

void TextBoxFramesTest::unshownBoundedBoxLaysNothingOut()
{
    // The service's boxes: nobody sees them, so the chunks are only kept.
    widgets::TextBox box;
    box.setMaximumLength(1000);
    QByteArray sent;
    for (int round = 0; round < 20; ++round) {
        box.appendAtEnd(everyByteValue());
        sent += everyByteValue();
    }
    QCOMPARE(box.document()->characterCount(), 1);
    QVERIFY(box.Text().size() <= 1000);
    QCOMPARE(box.Text().toLatin1(), sent.right(box.Text().size()));
    QCOMPARE(box.SelStart(), box.Text().size());
    QTest::qWait(2 * widgets::TextBox::kFrameInterval);
    QCOMPARE(box.document()->characterCount(), 1);

    box.resize(300, 120);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QCOMPARE(withoutLineEnds(shownText(box)), withoutLineEnds(box.Text()));
    QVERIFY(box.textCursor().atEnd());
}

void TextBoxFramesTest::unseenBoundedBoxLaysNothingOut_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("limit");
    QTest::newRow("covered by another page") << "covered" << 1000;
    QTest::newRow("window minimised") << "minimised" << 1000;
    // Only a bounded box takes appends for the whole text; any other is laid out as ever.
    QTest::newRow("unbounded, covered") << "covered" << 0;
}

void TextBoxFramesTest::unseenBoundedBoxLaysNothingOut()
{
    QFETCH(QString, how);
    QFETCH(int, limit);
    ShownBox shown(limit);
    widgets::TextBox& box = shown.box;
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.appendAtEnd("ID017;");
    box.updateDisplay();
    const bool covered = how == QLatin1String("covered");
    if (covered)
        box.setCovered(true);
    else
        box.showMinimized();

    QByteArray sent = "ID017;";
    for (int round = 0; round < 20; ++round) {
        box.appendAtEnd(everyByteValue());
        sent += everyByteValue();
    }
    QTest::qWait(3 * widgets::TextBox::kFrameInterval);
    if (limit > 0) {
        QCOMPARE(box.document()->characterCount(), 1);
        QVERIFY(box.Text().size() <= limit);
    } else {
        QCOMPARE(withoutLineEnds(shownText(box)), withoutLineEnds(box.Text()));
    }
    QCOMPARE(box.Text().toLatin1(), sent.right(box.Text().size()));
    QCOMPARE(box.SelStart(), box.Text().size());

    // Seen again, it shows what it keeps at once, newest line in view, and goes on as any box.
    if (covered)
        box.setCovered(false);
    else
        box.showNormal();
    QCOMPARE(withoutLineEnds(shownText(box)), withoutLineEnds(box.Text()));
    QVERIFY(box.textCursor().atEnd());
    QCOMPARE(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());
    box.appendAtEnd("FA00014060000;");
    QVERIFY(waitUntil([&] { return shownText(box).endsWith(QLatin1String("FA00014060000;")); }));
}

void TextBoxFramesTest::coveringAloneLeavesTheCaretAlone()
{
    // The operator selected something and looked at another page; nothing came meanwhile.
    ShownBox shown(1000);
    widgets::TextBox& box = shown.box;
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.appendAtEnd("FA00014060000;IF00014060000;");
    placeCaret(box, 2);
    QTextCursor cursor = box.textCursor();
    cursor.setPosition(cursor.position() + 9, QTextCursor::KeepAnchor);
    box.setTextCursor(cursor);
    box.setCovered(true);
    QTest::qWait(2 * widgets::TextBox::kFrameInterval);
    box.setCovered(false);
    QCOMPARE(box.SelStart(), 2);
    QCOMPARE(box.textCursor().selectedText(), QStringLiteral("000140600"));
}

void TextBoxFramesTest::textDroppedBeforeItIsDrawnIsNeverLaidOut()
{
    // Ten times the bound arrives within one frame: only what the box keeps is laid out.
    ShownBox shown(1000);
    widgets::TextBox& box = shown.box;
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.appendAtEnd("ID017;");
    box.updateDisplay();
    QSignalSpy changes(box.document(), &QTextDocument::contentsChange);
    for (int i = 0; i < 100; ++i)
        box.appendAtEnd(QByteArray::number(i).rightJustified(100, 'x') + ';');
    box.updateDisplay();
    qsizetype laidOut = 0;
    for (const QList<QVariant>& change : changes)
        laidOut += change.at(2).toInt();
    // Each change counts the document's closing paragraph end as well.
    QVERIFY2(laidOut <= box.document()->characterCount() + changes.size(),
             qPrintable(QString::number(laidOut)));
    QCOMPARE(withoutLineEnds(shownText(box)), box.Text());
}

void TextBoxFramesTest::floodLeavesMostOfTheTimeToTheRelay()
{
    // Both monitor boxes on screen while lines pour in far faster than they can be laid out.
    // The loop stands for the relay: it gets most of the time, and the boxes still follow.
    constexpr int kLimit = 256 * 1024;
    ShownBox fromRadio(kLimit);
    ShownBox fromClient(kLimit);
    QVERIFY(QTest::qWaitForWindowExposed(&fromRadio.box));
    QVERIFY(QTest::qWaitForWindowExposed(&fromClient.box));
    QByteArray lines;
    for (int i = 0; lines.size() < 16 * 1024; ++i)
        lines += "FA000140" + QByteArray::number(60000 + i % 1000) + ";\r\n";
    QSignalSpy radioUpdates(fromRadio.box.document(), &QTextDocument::contentsChange);
    QSignalSpy clientUpdates(fromClient.box.document(), &QTextDocument::contentsChange);
    QElapsedTimer flood;
    qint64 drawingNs = 0;
    flood.start();
    while (flood.elapsed() < 2000) {
        fromRadio.box.appendAtEnd(lines);
        fromClient.box.appendAtEnd(lines);
        const auto updatesBefore = radioUpdates.size() + clientUpdates.size();
        QElapsedTimer events;
        events.start();
        QCoreApplication::processEvents();
        if (radioUpdates.size() + clientUpdates.size() > updatesBefore)
            drawingNs += events.nsecsElapsed();
    }
    const double share = double(drawingNs) / double(flood.nsecsElapsed());
    // Spaced as they are, updates take about a fifth of the time; drawn every frame, each
    // would take more than the frame.
    QVERIFY2(share < 0.35, qPrintable(QString::number(share)));
    QVERIFY(radioUpdates.size() > 0);
    QVERIFY(clientUpdates.size() > 0);
    const QString newest = QString::fromLatin1(lines).remove(u'\r').remove(u'\n');
    QVERIFY(waitUntil([&] { return shownText(fromRadio.box).endsWith(newest); }, 10000));
    QVERIFY(waitUntil([&] { return shownText(fromClient.box).endsWith(newest); }, 10000));
}

void TextBoxFramesTest::bothBoxesLookLiveAtRadioSpeed()
{
    // A phone polls the radio: a few kilobytes a second in each box. Each box shows the traffic
    // frame by frame, not in the spaced batches of a flood.
    ShownBox fromRadio(1 << 20);
    ShownBox fromClient(1 << 20);
    QVERIFY(QTest::qWaitForWindowExposed(&fromRadio.box));
    QVERIFY(QTest::qWaitForWindowExposed(&fromClient.box));
    QSignalSpy radioUpdates(fromRadio.box.document(), &QTextDocument::contentsChange);
    QSignalSpy clientUpdates(fromClient.box.document(), &QTextDocument::contentsChange);
    QElapsedTimer polling;
    polling.start();
    for (int i = 0; polling.elapsed() < 1000; ++i) {
        fromClient.box.appendAtEnd("fa;");
        fromRadio.box.appendAtEnd("FA000140" + QByteArray::number(60000 + i % 1000) + ';');
        QTest::qWait(5);
    }
    const qint64 frames = polling.elapsed() / widgets::TextBox::kFrameInterval;
    // Half the frames leaves room for a loaded machine; spaced batches would give far fewer.
#ifdef QUARROW_SANITIZED
    // Under the sanitizers every append and paint costs several times as much: 4 to 8 updates
    // a second were seen on a loaded machine, where batches would give one or two.
    const qint64 least = frames / 12;
#else
    const qint64 least = frames / 2;
#endif
    QVERIFY2(radioUpdates.size() >= least, qPrintable(QString::number(radioUpdates.size())));
    QVERIFY2(clientUpdates.size() >= least, qPrintable(QString::number(clientUpdates.size())));
}

QTEST_MAIN(TextBoxFramesTest)
#include "tst_textbox_frames.moc"
