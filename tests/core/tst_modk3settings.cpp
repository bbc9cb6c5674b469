// Decoding the radio's display bytes, and the listing tables.
#include "core/settings/modK3Settings.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace modK3Settings;

class tst_modK3Settings : public QObject
{
    Q_OBJECT
private slots:
    void decodeDisplayText_data();
    void decodeDisplayText();
    void clearDecimalPoint_data();
    void clearDecimalPoint();
    void decodeEqualizerBars_data();
    void decodeEqualizerBars();
    void decodeAlarmText_data();
    void decodeAlarmText();
    void decodeMicSelectText_data();
    void decodeMicSelectText();
    void decodeMicLineText_data();
    void decodeMicLineText();

    void configTableShape();
    void mainTableShape();
    void tabCountsOfNamedEntries_data();
    void tabCountsOfNamedEntries();
    void headingLines();
    void listingLines_data();
    void listingLines();
};

void tst_modK3Settings::decodeDisplayText_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("text");
    // @ reads as a blank, and M and Q read as N and O. R has no substitute and passes unchanged.
    QTest::newRow("blanks and substitutes") << QByteArray("@@@MQR@@") << QByteArray("   NOR  ");
    // 0xB0 is '0' with the top bit set, so it becomes ".0". The eight raw bytes give nine
    // characters of text.
    QTest::newRow("decimal point") << QByteArray("     11\xB0") << QByteArray("     11.0");
    // The whole substitution set: @ becomes a blank, < L, > -, K H, M N, W I, Q O and V U.
    QTest::newRow("every substitute") << QByteArray("@<>KMWQV") << QByteArray(" L-HNIOU");
    // Z is substituted too, as C.
    QTest::newRow("Z") << QByteArray("ZZ@@@@@@") << QByteArray("CC      ");
    QTest::newRow("other codes as they are") << QByteArray("AB12/-=.") << QByteArray("AB12/-=.");
    // Substitution is case-sensitive: lower-case k, m, z, q, v and w pass as they are, while < is
    // still changed to L.
    QTest::newRow("lower case passes") << QByteArray("km@zqvw<") << QByteArray("km zqvwL");
    // A marked character only loses its mark. 0xCD is M with the top bit set, and it comes out as
    // .M, not .N.
    QTest::newRow("205 not substituted") << QByteArray("@@@@@@@\xCD") << QByteArray("       .M");
    // In the same way a marked @ stays @ instead of turning blank.
    QTest::newRow("marked @ stays @") << QByteArray("\xC0@@@@@@@") << QByteArray(".@       ");
    // The literal is split after \xB1 because a hex escape runs on over every hex digit that
    // follows it. Joined, the digits 2345678 would be read into the escape.
    QTest::newRow("point first") << QByteArray("\xB1"
                                               "2345678")
                                 << QByteArray(".12345678");
    // Each point adds one character, so eight raw bytes give the ten of 49.380.000. The literal is
    // split for the same hex-escape reason as above.
    QTest::newRow("two points") << QByteArray("49\xB3"
                                              "80\xB0"
                                              "00")
                                << QByteArray("49.380.000");
    // 0xA0 is a marked blank, so it gives a point followed by a space.
    QTest::newRow("point on a blank") << QByteArray("1\xA0@@@@@@") << QByteArray("1.       ");
    // As UTF-8 these two bytes would be one letter; here they are two marked characters.
    QTest::newRow("no text codec") << QByteArray("\xC3\xA9@@@@@@") << QByteArray(".C.)      ");
    // Missing positions are filled with blanks, so empty input still gives eight positions of
    // text.
    QTest::newRow("empty") << QByteArray() << QByteArray("        ");
    QTest::newRow("short") << QByteArray("MQ") << QByteArray("NO      ");
    // One marked byte and seven missing positions give nine characters: the point, 1 and seven
    // blanks.
    QTest::newRow("short with point") << QByteArray("\xB1") << QByteArray(".1       ");
    // Bytes after the eighth are dropped.
    QTest::newRow("only eight rounds") << QByteArray("123456789") << QByteArray("12345678");
}

// Runs once for each row above. The text must match byte for byte, trailing blanks included.
void tst_modK3Settings::decodeDisplayText()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, text);
    QCOMPARE(DecodeDisplayText(raw), text);
}

void tst_modK3Settings::clearDecimalPoint_data()
{
    // ClearDecimalPoint takes the first byte, drops its mark and returns it as a single character,
    // with no table substitution.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("character");
    QTest::newRow("marked digit") << QByteArray("\xB0") << QByteArray("0");
    QTest::newRow("marked table letter") << QByteArray("\xCD") << QByteArray("M");
    // Only the first byte counts; the rest of the input is ignored.
    QTest::newRow("first character only") << QByteArray("\xCCxyz") << QByteArray("L");
    QTest::newRow("unmarked unchanged") << QByteArray("5") << QByteArray("5");
    QTest::newRow("unmarked table letter") << QByteArray("M") << QByteArray("M");
    // An empty input yields a single blank rather than an empty array.
    QTest::newRow("empty gives a blank") << QByteArray() << QByteArray(" ");
    // A byte that is only the mark clears to NUL. QByteArray(1, '\0') is used because a plain
    // literal would end at that NUL.
    QTest::newRow("mark alone") << QByteArray("\x80") << QByteArray(1, '\0');
}

void tst_modK3Settings::clearDecimalPoint()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, character);
    QCOMPARE(ClearDecimalPoint(text), character);
}

void tst_modK3Settings::decodeEqualizerBars_data()
{
    // Each of the eight raw positions becomes a two-character level, so the result is always
    // sixteen characters.
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("levels");
    // > is +0, = is -1, ] is +1 and ^ is +2. Every other byte, such as x here, is -2.
    QTest::newRow("every level") << QByteArray(">=]^>>>x") << QByteArray("+0-1+1+2+0+0+0-2");
    QTest::newRow("flat") << QByteArray(">>>>>>>>") << QByteArray("+0+0+0+0+0+0+0+0");
    // Missing positions count as -2, the lowest level.
    QTest::newRow("empty") << QByteArray() << QByteArray("-2-2-2-2-2-2-2-2");
    QTest::newRow("three characters") << QByteArray("^]=") << QByteArray("+2+1-1-2-2-2-2-2");
    // Marked bars are not recognized: 0xBE is > with the top bit set and still reads -2.
    QTest::newRow("marked bar") << QByteArray("\xBE>>>>>>\xDE") << QByteArray("-2+0+0+0+0+0+0-2");
    // Blank, @, signs, digits and letters are none of the four bar codes, so they read -2 until
    // the final ^.
    QTest::newRow("blank and letters") << QByteArray("@ -+0MQ^") << QByteArray("-2-2-2-2-2-2-2+2");
    // Only eight positions are read, so the ninth ^ does not show.
    QTest::newRow("ninth ignored") << QByteArray("========^") << QByteArray("-1-1-1-1-1-1-1-1");
}

void tst_modK3Settings::decodeEqualizerBars()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, levels);
    const QByteArray decoded = DecodeEqualizerBars(raw);
    QCOMPARE(decoded, levels);
    // The size check holds for every row, including empty and short input.
    QCOMPARE(decoded.size(), 16);
}

void tst_modK3Settings::decodeAlarmText_data()
{
    // The text is ON plus a blank or OFF plus a blank, then raw positions 4 and 5, a point,
    // position 6 with its mark cleared, and position 7.
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("text");
    // The first two bytes are ON, giving "ON ". Then come 07, the point, 3 from the marked \xB3,
    // and 0. The literal is split so that 0 stays outside the hex escape.
    QTest::newRow("on") << QByteArray("ON@@07\xB3"
                                      "0")
                        << QByteArray("ON 07.30");
    QTest::newRow("off") << QByteArray("OFF 12\xB3"
                                       "0")
                         << QByteArray("OFF 12.30");
    // Only an exact upper-case ON at the start counts as on. Anything else, lower-case on
    // included, gives OFF.
    QTest::newRow("lower case is off") << QByteArray("on@@07\xB3"
                                                     "0")
                                       << QByteArray("OFF 07.30");
    QTest::newRow("marked O is off") << QByteArray("\xCFN@@07\xB3"
                                                   "0")
                                     << QByteArray("OFF 07.30");
    // Position 6 is only cleared of its mark, so a marked M stays M.
    QTest::newRow("marked table letter kept") << QByteArray("ON@@07\xCD"
                                                            "0")
                                              << QByteArray("ON 07.M0");
    // An unmarked position 6 still gets the point before it. The point is placed by position, not
    // by the mark.
    QTest::newRow("unmarked seventh") << QByteArray("ON@@0730") << QByteArray("ON 07.30");
    // Positions 4 to 7 are not substituted, so @ stays @ here.
    QTest::newRow("blanks not substituted") << QByteArray("ON@@@@\xC0@") << QByteArray("ON @@.@@");
    // A missing position 6 still yields one blank after the point, while a missing position 7
    // yields nothing.
    QTest::newRow("six characters") << QByteArray("ON@@07") << QByteArray("ON 07. ");
    QTest::newRow("two characters") << QByteArray("ON") << QByteArray("ON . ");
    // Empty input reads as off: OFF, a blank, the point and one blank.
    QTest::newRow("empty") << QByteArray() << QByteArray("OFF . ");
}

void tst_modK3Settings::decodeAlarmText()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, text);
    QCOMPARE(DecodeAlarmText(raw), text);
}

void tst_modK3Settings::decodeMicSelectText_data()
{
    // Input starting with FP or RP yields those two letters, a point, position 2 cleared of its
    // mark, a blank, and then BIAS or four blanks. The other rows yield LINE IN padded to nine
    // characters.
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("front, bias") << QByteArray("FP\xCC@BIAS") << QByteArray("FP.L BIAS");
    QTest::newRow("front, no bias") << QByteArray("FP\xCC@@@@@") << QByteArray("FP.L     ");
    // BIAS is chosen by position 4 alone: a B there is enough, whatever follows.
    QTest::newRow("rear, bias") << QByteArray("RP\xCB@B@@@") << QByteArray("RP.K BIAS");
    QTest::newRow("unmarked third") << QByteArray("FPH@B@@@") << QByteArray("FP.H BIAS");
    // Position 4 must be an unmarked upper-case B; lower-case b gives blanks, as does the marked B
    // below.
    QTest::newRow("lower-case b") << QByteArray("FP\xCC@bias") << QByteArray("FP.L     ");
    QTest::newRow("marked B") << QByteArray("FP\xCC@\xC2IAS") << QByteArray("FP.L     ");
    QTest::newRow("line in") << QByteArray("LINE@IN@") << QByteArray("LINE IN  ");
    // The FP match is case-sensitive, so lower-case fp falls back to LINE IN.
    QTest::newRow("lower-case fp") << QByteArray("fp\xCC@BIAS") << QByteArray("LINE IN  ");
    // With positions missing, position 2 becomes a blank and the absent B gives four blanks, still
    // nine characters in all.
    QTest::newRow("front only") << QByteArray("FP") << QByteArray("FP.      ");
    QTest::newRow("empty") << QByteArray() << QByteArray("LINE IN  ");
}

void tst_modK3Settings::decodeMicSelectText()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, text);
    QCOMPARE(DecodeMicSelectText(raw), text);
}

void tst_modK3Settings::decodeMicLineText_data()
{
    // N at position 0 means not applicable and wins over everything else. Otherwise ON at
    // positions 5 and 6 gives ON right-aligned in seven characters, and anything else gives OFF.
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("not applicable") << QByteArray("N/A@@@@@") << QByteArray("NOT APPL");
    QTest::newRow("N wins over ON") << QByteArray("N@@@@ON@") << QByteArray("NOT APPL");
    QTest::newRow("N alone") << QByteArray("N") << QByteArray("NOT APPL");
    QTest::newRow("on") << QByteArray("@@@@@ON@") << QByteArray("     ON");
    QTest::newRow("off") << QByteArray("@@@@@QFF") << QByteArray("    OFF");
    // ON must sit at positions 5 and 6; at 6 and 7 it is not seen.
    QTest::newRow("on at 7 and 8") << QByteArray("@@@@@@ON") << QByteArray("    OFF");
    QTest::newRow("lower case") << QByteArray("@@@@@on@") << QByteArray("    OFF");
    // Only upper-case N marks not applicable, so with lower-case n the ON at positions 5 and 6
    // decides.
    QTest::newRow("lower-case n") << QByteArray("n@@@@ON@") << QByteArray("     ON");
    QTest::newRow("marked O") << QByteArray("@@@@@\xCFN@") << QByteArray("    OFF");
    // The input is too short to hold both letters, so the result is off. The output is seven
    // characters, not eight.
    QTest::newRow("short") << QByteArray("@@@@@O") << QByteArray("    OFF");
    QTest::newRow("empty") << QByteArray() << QByteArray("    OFF");
}

void tst_modK3Settings::decodeMicLineText()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, text);
    QCOMPARE(DecodeMicLineText(raw), text);
}

void tst_modK3Settings::configTableShape()
{
    // Config selectors are mn and three digits with no closing semicolon, unlike the main menu's.
    static const QRegularExpression selectorForm(QStringLiteral("^mn\\d{3}$"));
    QSet<QByteArray> selectors;
    for (const ConfigMenuEntry& entry : kConfigMenu) {
        const QByteArray label(entry.label);
        // Every label is padded with blanks to exactly nine characters.
        QCOMPARE(label.size(), 9);
        QVERIFY2(
            QRegularExpression(selectorForm).match(QString::fromLatin1(entry.selector)).hasMatch(),
            entry.selector);
        // No entry may use mn255, the selector that kLeaveMenu sends.
        QVERIFY2(QByteArray(entry.selector) != "mn255", entry.label);
        // The set keeps distinct selectors only, so a duplicate would bring the count below 93.
        selectors.insert(entry.selector);
        QVERIFY(entry.tabsAfterLabel == 1 || entry.tabsAfterLabel == 2);
        QVERIFY(entry.tabsAfterValue == 1 || entry.tabsAfterValue == 2);
        // Every entry carries a default text for the listing's last column.
        QVERIFY(QByteArray(entry.defaultText).size() > 0);
    }
    // Ninety-three distinct selectors, with the table running from 2 Tone to XV1 ADR.
    QCOMPARE(selectors.size(), 93);
    QCOMPARE(QByteArray(kConfigMenu.front().label), QByteArray("2 Tone   "));
    QCOMPARE(QByteArray(kConfigMenu.back().label), QByteArray("XV1 ADR  "));
}

void tst_modK3Settings::mainTableShape()
{
    QSet<QByteArray> selectors;
    QByteArray previous;
    for (const MainMenuEntry& entry : kMainMenu) {
        const QByteArray label(entry.label);
        QCOMPARE(label.size(), 9);
        // Labels must rise strictly in byte order, which keeps the main table sorted and free of
        // repeated labels. The empty starting value lets the first label pass.
        QVERIFY2(label > previous, entry.label);
        previous = label;
        // Main selectors carry the closing semicolon.
        QVERIFY2(QRegularExpression(QStringLiteral("^mn\\d{3};$"))
                     .match(QString::fromLatin1(entry.selector))
                     .hasMatch(),
                 entry.selector);
        selectors.insert(entry.selector);
        // The long values (time, microphone, bars) leave room for one TAB only.
        const bool longValue = entry.decode == DecodeAlarmText ||
                               entry.decode == DecodeMicSelectText ||
                               entry.decode == DecodeEqualizerBars;
        // Which decoder an entry uses is found by comparing function addresses against the three
        // long-value decoders.
        QCOMPARE(entry.tabsAfterValue, longValue ? 1 : 2);
    }
    // The main table holds 13 distinct selectors.
    QCOMPARE(selectors.size(), 13);
}

void tst_modK3Settings::tabCountsOfNamedEntries_data()
{
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<int>("afterLabel");
    QTest::addColumn<int>("afterValue");
    QTest::addColumn<QByteArray>("defaultText");
    QTest::newRow("2 Tone") << QByteArray("2 Tone   ") << 2 << 2 << QByteArray("OFF");
    QTest::newRow("AF GAIN") << QByteArray("AF GAIN  ") << 1 << 2 << QByteArray("HI");
    QTest::newRow("CW PADL") << QByteArray("CW PADL  ") << 1 << 1 << QByteArray("TIP=DOT");
    QTest::newRow("AF LIM") << QByteArray("AF LIM   ") << 2 << 1 << QByteArray("NOR");
    QTest::newRow("L-MIX-R") << QByteArray("L-MIX-R  ") << 2 << 2 << QByteArray("A  B");
    QTest::newRow("BND MAP") << QByteArray("BND MAP  ") << 1 << 2 << QByteArray("{band} IN");
    QTest::newRow("DDS FRQ") << QByteArray("DDS FRQ  ") << 1 << 1 << QByteArray("{DDS freq}");
    QTest::newRow("NB SAVE") << QByteArray("NB SAVE  ") << 1 << 2 << QByteArray(" NO");
    QTest::newRow("XV1 IF") << QByteArray("XV1 IF   ") << 2 << 2 << QByteArray(" 28");
    QTest::newRow("VFO B->A") << QByteArray("VFO B->A ") << 1 << 1 << QByteArray("Function");
    QTest::newRow("REF CAL") << QByteArray("REF CAL  ") << 1 << 1 << QByteArray("49.380.000");
}

void tst_modK3Settings::tabCountsOfNamedEntries()
{
    QFETCH(QByteArray, label);
    QFETCH(int, afterLabel);
    QFETCH(int, afterValue);
    QFETCH(QByteArray, defaultText);
    // Entries are looked up by label, not index. Comparing the C string with a QByteArray compares
    // contents, so the label's trailing blanks must match.
    const auto entry = std::find_if(kConfigMenu.begin(), kConfigMenu.end(),
                                    [&](const ConfigMenuEntry& e) { return e.label == label; });
    // The check ends the row before end() would be dereferenced when no entry has this label.
    QVERIFY(entry != kConfigMenu.end());
    QCOMPARE(entry->tabsAfterLabel, afterLabel);
    QCOMPARE(entry->tabsAfterValue, afterValue);
    // Default texts are stored as listed, with leading blanks and brace placeholders kept.
    QCOMPARE(QByteArray(entry->defaultText), defaultText);
}

void tst_modK3Settings::headingLines()
{
    // Each heading is three lines: its own title, then the column names and the underline that
    // both tables share.
    QCOMPARE(QByteArray(kMainMenuHeading[0]), QByteArray("K3 Main Menu Settings"));
    QCOMPARE(QByteArray(kConfigMenuHeading[0]), QByteArray("K3 Configuration Menu Settings"));
    for (const auto* heading : {&kMainMenuHeading, &kConfigMenuHeading}) {
        QCOMPARE(QByteArray((*heading)[1]), QByteArray("Menu Item\tSetting\t\tDefault"));
        QCOMPARE(QByteArray((*heading)[2]), QByteArray("=========\t=======\t\t======="));
    }
    // The leave command, built on the selector that the config table may not use.
    QCOMPARE(QByteArray(kLeaveMenu), QByteArray("mn255;"));
}

void tst_modK3Settings::listingLines_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("line");
    // ConfigMenuLine joins the label, tabsAfterLabel TABs, the value as given, tabsAfterValue TABs
    // and the default text. Entry 0 has 2 and 2.
    QTest::newRow("2 Tone") << 0 << QByteArray("     OFF")
                            << QByteArray("2 Tone   \t\t     OFF\t\tOFF");
    // AF LIM has two TABs after the label and one after the value. The value's own blanks are
    // kept.
    QTest::newRow("AF LIM") << 2 << QByteArray("   NOR  ")
                            << QByteArray("AF LIM   \t\t   NOR  \tNOR");
    // A value with points is longer; the TABs stay as they are.
    QTest::newRow("BAT MIN") << 13 << QByteArray("     11.0")
                             << QByteArray("BAT MIN  \t     11.0\t\t11.0");
    // CW PADL has one TAB on each side of the value.
    QTest::newRow("CW PADL") << 17 << QByteArray("TIP=DOT ")
                             << QByteArray("CW PADL  \tTIP=DOT \tTIP=DOT");
}

void tst_modK3Settings::listingLines()
{
    QFETCH(int, index);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, line);
    // Entries are taken by position, so these rows are tied to the table's order.
    QCOMPARE(ConfigMenuLine(kConfigMenu[index], value), line);
}

QTEST_APPLESS_MAIN(tst_modK3Settings)
#include "tst_modk3settings.moc"
