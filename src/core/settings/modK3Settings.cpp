/*
 * Reads the K3's menu settings over a RadioExchange: a selector command picks a menu entry, "ds;"
 * asks for the display, and eight display characters are cut from the reply and decoded into text.
 * The two tables give, for each entry, its label, selector, how its raw display text is decoded,
 * tab counts and the default shown beside it. ListMainMenu and ListConfigMenu pass three heading
 * lines and then one line per entry to the sink, reading entries one after another and leaving the
 * menu once at the end. EnableTechMode uses the same select-then-read steps to turn TECH MD on
 * when it reads OFF.
 */
#include "core/settings/modK3Settings.h"

#include "core/radio/RadioExchange.h"

namespace modK3Settings
{

namespace
{

// The radio needs this long to act on a command; the replies are read after it, not awaited.
constexpr int kCommandPause = 100;

// Selects the TECH MD entry, the same one the configuration table lists as "mn072".
constexpr char kTechModeSelector[] = "mn072;";
// The reply starts with "DS", followed by the display characters.
constexpr char kDisplayRequest[] = "ds;";
constexpr char kStepUp[] = "up;";
// Compared with display characters 6 to 8, where the value stands right aligned.
constexpr char kTechModeOff[] = "OFF";

// The display marks a lit decimal point by setting the top bit of a character's byte.
bool hasDecimalPoint(char c)
{
    return (static_cast<unsigned char>(c) & 0x80) != 0;
}

// D[n..m] of a display text, counting from 1; positions beyond the end give nothing.
QByteArray chars(const QByteArray& raw, int first, int last)
{
    // Example: chars(raw, 5, 6) is raw.mid(4, 2), display characters 5 and 6; a start past the end
    // gives an empty array.
    return raw.mid(first - 1, last - first + 1);
}

// The display shows a few letters as other codes; everything else stands for itself.
char substitute(char c)
{
    switch (c) {
    case '@':
        return ' ';
    case '<':
        return 'L';
    case '>':
        return '-';
    case 'K':
        return 'H';
    case 'M':
        return 'N';
    case 'W':
        return 'I';
    case 'Q':
        return 'O';
    case 'V':
        return 'U';
    case 'Z':
        return 'C';
    default:
        return c;
    }
}

// Every result is two characters, so eight bands make sixteen bytes; any character not listed,
// '\0' included, reads as "-2".
const char* equalizerLevel(char c)
{
    switch (c) {
    case '>':
        return "+0";
    case '=':
        return "-1";
    case ']':
        return "+1";
    case '^':
        return "+2";
    default:
        return "-2";
    }
}

} // namespace

QByteArray ReadDisplayCharacters(core::RadioExchange& radio, const QByteArray& selector)
{
    // The selector gets its ';' here, so callers pass it without one. In the reply "DS" plus eight
    // characters, left(10) keeps both and right(8) drops the "DS".
    radio.tell(selector + ';', kCommandPause);
    // The reply is "DS", the eight display characters and more. Nothing is checked: text that
    // was already waiting stands in front of it and shifts the window.
    return radio.ask(kDisplayRequest, kCommandPause).left(10).right(8);
}

// For selectors that have no ';', as in the configuration table.
QByteArray ReadMenuEntry(core::RadioExchange& radio, const QByteArray& selector)
{
    return DecodeDisplayText(ReadDisplayCharacters(radio, selector));
}

QByteArray DecodeDisplayText(const QByteArray& raw)
{
    // A point adds a character, so up to sixteen bytes can come out of eight.
    QByteArray text;
    text.reserve(16);
    for (int i = 0; i < 8; ++i) {
        if (i >= raw.size()) {
            // The radio sent less: keep the value eight characters wide.
            text += ' ';
        } else if (hasDecimalPoint(raw[i])) {
            // The point goes in front; the character behind it is shown as it is.
            text += '.';
            // This character skips substitute(): a '1' with its top bit set gives ".1", not a
            // mapped letter.
            text += ClearDecimalPoint(raw.mid(i, 1));
        } else {
            text += substitute(raw[i]);
        }
    }
    return text;
}

QByteArray ClearDecimalPoint(const QByteArray& text)
{
    // An empty field still yields one space, so the fixed-width texts built from it keep their
    // width.
    if (text.isEmpty()) return QByteArray(1, ' ');
    return QByteArray(1, static_cast<char>(static_cast<unsigned char>(text[0]) & 0x7F));
}

QByteArray DecodeEqualizerBars(const QByteArray& raw)
{
    QByteArray levels;
    levels.reserve(16);
    for (int i = 0; i < 8; ++i)
        levels += equalizerLevel(i < raw.size() ? raw[i] : '\0');
    return levels;
}

QByteArray DecodeAlarmText(const QByteArray& raw)
{
    // Anything but "ON" in positions 1-2 reads as OFF. Example: "ON  0730" gives "ON 07.30", from
    // characters 5-6, a point, 7 with its top bit cleared, and 8.
    const QByteArray state = chars(raw, 1, 2) == "ON" ? "ON" : "OFF";
    return state + ' ' + chars(raw, 5, 6) + '.' + ClearDecimalPoint(chars(raw, 7, 7)) +
           chars(raw, 8, 8);
}

QByteArray DecodeMicSelectText(const QByteArray& raw)
{
    const QByteArray input = chars(raw, 1, 2);
    // Only "FP" and "RP" are decoded further; every other input reads as the nine-character "LINE
    // IN  ".
    if (input != "FP" && input != "RP") return "LINE IN  ";
    const QByteArray bias = chars(raw, 5, 5) == "B" ? " BIAS" : "     ";
    // Example: "FP", character 3 'L', character 5 'B' gives "FP.L BIAS", as wide as "LINE IN  ".
    return input + '.' + ClearDecimalPoint(chars(raw, 3, 3)) + bias;
}

QByteArray DecodeMicLineText(const QByteArray& raw)
{
    // An 'N' first yields "NOT APPL"; otherwise characters 6-7 decide, and both results are seven
    // wide, right aligned.
    if (chars(raw, 1, 1) == "N") return "NOT APPL";
    return chars(raw, 6, 7) == "ON" ? "     ON" : "    OFF";
}

void EnableTechMode(core::RadioExchange& radio)
{
    // The step up is sent only when the value reads exactly "OFF"; a reply shifted by text already
    // waiting reads as something else, and then the setting is left as it is.
    radio.tell(kTechModeSelector, kCommandPause);
    // Display characters 6 to 8 of a complete reply: the value, right aligned.
    if (radio.ask(kDisplayRequest, kCommandPause).left(10).right(3) == kTechModeOff)
        radio.tell(kStepUp, kCommandPause);
    // Sent in every case, so the radio does not stay in the menu after the check.
    radio.tell(kLeaveMenu, kCommandPause);
}

// Alphabetical by label, as the operator looks them up.
const std::array<MainMenuEntry, 13> kMainMenu = {{
    {"AFX MD   ", "mn105;", DecodeDisplayText, 2, "DELAY 5"},
    {"ALARM    ", "mn000;", DecodeAlarmText, 1, "OFF"},
    {"ANTIVOX  ", "mn011;", DecodeDisplayText, 2, "0"},
    {"LCD ADJ  ", "mn002;", DecodeDisplayText, 2, "8"},
    {"LCD BRT  ", "mn003;", DecodeDisplayText, 2, "6"},
    {"LED BRT  ", "mn004;", DecodeDisplayText, 2, "4"},
    {"MIC SEL  ", "mn053;", DecodeMicSelectText, 1, "FP.L, bias off"},
    {"MIC+LIN  ", "mn015;", DecodeMicLineText, 2, "OFF"},
    {"MSG RPT  ", "mn005;", DecodeDisplayText, 2, "6"},
    {"RPT OFS  ", "mn007;", DecodeDisplayText, 2, "600"},
    {"RX EQ    ", "mn008;", DecodeEqualizerBars, 1, "+0 dB/band"},
    {"TX EQ    ", "mn009;", DecodeEqualizerBars, 1, "+0 dB/band"},
    {"VOX GN   ", "mn010;", DecodeDisplayText, 2, "0"},
}};

// The program's own order: mostly, not strictly, alphabetical. The TAB counts line the columns
// up at the list's default tab stops.
const std::array<ConfigMenuEntry, 93> kConfigMenu = {{
    {"2 Tone   ", "mn013", 2, 2, "OFF"},        {"AF GAIN  ", "mn095", 1, 2, "HI"},
    {"AF LIM   ", "mn047", 2, 1, "NOR"},        {"AFSK TX  ", "mn107", 1, 2, "FIL OFF"},
    {"AFV TIM  ", "mn014", 1, 2, "1000"},       {"AGC DCY  ", "mn108", 1, 2, "NOR"},
    {"AGC HLD  ", "mn020", 1, 2, "0.00"},       {"AGC PLS  ", "mn099", 1, 2, "NOR"},
    {"AGC SLP  ", "mn017", 1, 2, "012"},        {"AGC THR  ", "mn074", 1, 2, "005"},
    {"AGC - F  ", "mn061", 2, 2, "120"},        {"AGC - S  ", "mn037", 2, 2, "020"},
    {"AUTOINF  ", "mn045", 1, 2, "NOR"},        {"BAT MIN  ", "mn024", 1, 2, "11.0"},
    {"BND MAP  ", "mn076", 1, 2, "{band} IN"},  {"CW QRQ   ", "mn112", 1, 2, "OFF"},
    {"CW IAMB  ", "mn001", 1, 2, "A"},          {"CW PADL  ", "mn006", 1, 1, "TIP=DOT"},
    {"CW WGHT  ", "mn012", 1, 2, "1.15"},       {"DATE     ", "mn029", 2, 1, "N/A"},
    {"DATE MD  ", "mn030", 1, 2, "US"},         {"DDS FRQ  ", "mn031", 1, 1, "{DDS freq}"},
    {"DIGOUT1  ", "mn019", 1, 2, "OFF"},        {"DUAL PB  ", "mn115", 1, 2, "APF"},
    {"EXT ALC  ", "mn022", 1, 1, "OFF t-4.0"},  {"FM DEV   ", "mn021", 1, 2, "5.0"},
    {"FM MODE  ", "mn018", 1, 2, "ON"},         {"FP TEMP  ", "mn043", 1, 2, "N/A"},
    {"FSK POL  ", "mn044", 1, 2, "1"},          {"KAT3     ", "mn023", 2, 2, "NOT INST"},
    {"KBPF3    ", "mn046", 2, 2, "NOT INST"},   {"KDVR3    ", "mn036", 1, 2, "NOT INST"},
    {"KIO3     ", "mn033", 2, 2, "NOR"},        {"KNB3     ", "mn048", 2, 2, "NOR"},
    {"KPA3     ", "mn055", 2, 2, "NOT INST"},   {"KRC2     ", "mn049", 2, 2, "--"},
    {"KRX3     ", "mn050", 2, 1, "NOT INST"},   {"KXV3     ", "mn051", 2, 2, "NOT INST"},
    {"LCD TEST ", "mn052", 1, 2, "OFF"},        {"LIN OUT  ", "mn032", 1, 1, "NOR 010"},
    {"L-MIX-R  ", "mn111", 2, 2, "A  B"},       {"MIC BTN  ", "mn082", 1, 2, "OFF"},
    {"NB SAVE  ", "mn054", 1, 2, " NO"},        {"PA TEMP  ", "mn056", 1, 2, "N/A"},
    {"PB CTRL  ", "mn109", 1, 1, "Shift=0.5"},  {"PTT KEY  ", "mn103", 1, 2, "OFF-OFF"},
    {"PTT RLS  ", "mn075", 1, 2, "20"},         {"PWR SET  ", "mn081", 1, 2, "NOR"},
    {"REF CAL  ", "mn062", 1, 1, "49.380.000"}, {"RFI DET  ", "mn035", 1, 2, "NOR"},
    {"RIT CLR  ", "mn100", 1, 1, "UNDO OFF"},   {"RS232    ", "mn057", 2, 2, "4800 B"},
    {"SER NUM  ", "mn026", 1, 2, "N/A"},        {"SIG RMV  ", "mn106", 1, 2, "NOR"},
    {"SMTR OF  ", "mn065", 1, 2, "024"},        {"SMTR SC  ", "mn066", 1, 2, "014"},
    {"SMTR PK  ", "mn067", 1, 2, "OFF"},        {"SMTR MD  ", "mn060", 1, 2, "NOR"},
    {"SPLT SV  ", "mn068", 1, 2, " NO"},        {"SPKRS    ", "mn069", 1, 2, "1"},
    {"SPKR+PH  ", "mn097", 1, 2, " NO"},        {"SQ MAIN  ", "mn063", 1, 2, "0"},
    {"SQ SUB   ", "mn064", 1, 2, "0"},          {"SUB AF   ", "mn080", 1, 2, "NOR"},
    {"SW TEST  ", "mn070", 1, 2, "OFF"},        {"SW TONE  ", "mn071", 1, 2, "OFF"},
    {"SYNC DT  ", "mn059", 1, 1, "Function"},   {"TECH MD  ", "mn072", 1, 2, "OFF"},
    {"TIME     ", "mn073", 2, 1, "N/A"},        {"TTY LTR  ", "mn077", 1, 1, "Function"},
    {"TUN PWR  ", "mn058", 1, 2, "NOR"},        {"TX ALC   ", "mn078", 1, 2, " ON"},
    {"TX DLY   ", "mn016", 1, 1, "NOR 008"},    {"TX DVR   ", "mn113", 1, 2, "NOR"},
    {"TX ESSB  ", "mn096", 1, 2, "OFF 3.0"},    {"TX INH   ", "mn025", 2, 2, "OFF"},
    {"TX GN    ", "mn079", 2, 2, "00"},         {"TXG VCE  ", "mn027", 1, 2, "0.0 dB"},
    {"TX GATE  ", "mn101", 1, 2, "OFF 00"},     {"TX MON   ", "mn114", 1, 2, "NOR"},
    {"VCO MD   ", "mn083", 1, 1, "NOR xx"},     {"VFO B->A ", "mn098", 1, 1, "Function"},
    {"VFO CRS  ", "mn104", 1, 2, "Per-mode"},   {"VFO CTS  ", "mn084", 1, 2, "200"},
    {"VFO FST  ", "mn085", 1, 2, "50 Hz"},      {"VFO IND  ", "mn086", 1, 2, " NO"},
    {"VFO OFS  ", "mn087", 1, 2, "OFF"},        {"XV1 ON   ", "mn089", 1, 2, " NO"},
    {"XV1 RF   ", "mn090", 1, 2, "144"},        {"XV1 IF   ", "mn091", 2, 2, " 28"},
    {"XV1 PWR  ", "mn092", 1, 2, "L.01"},       {"XV1 OFS  ", "mn093", 1, 2, "0.00"},
    {"XV1 ADR  ", "mn094", 1, 1, "TRNx"},
}};

// The tabs in the column line match the ones MainMenuLine puts between label, value and default.
const std::array<const char*, 3> kMainMenuHeading = {
    "K3 Main Menu Settings", "Menu Item\tSetting\t\tDefault", "=========\t=======\t\t======="};

const std::array<const char*, 3> kConfigMenuHeading = {"K3 Configuration Menu Settings",
                                                       "Menu Item\tSetting\t\tDefault",
                                                       "=========\t=======\t\t======="};

QByteArray ReadMainMenuEntry(core::RadioExchange& radio, const MainMenuEntry& entry)
{
    // The table holds complete commands; the exchange adds the ';' itself.
    QByteArray selector(entry.selector);
    // "mn105;" becomes "mn105", and ReadDisplayCharacters sends "mn105;" again; without the chop
    // the selector would go out with two semicolons.
    selector.chop(1);
    return entry.decode(ReadDisplayCharacters(radio, selector));
}

QByteArray MainMenuLine(const MainMenuEntry& entry, const QByteArray& value)
{
    // Example: "ALARM    ", a tab, the value, one tab, "OFF"; tabsAfterValue lets short values
    // reach the Default column.
    return entry.label + QByteArray("\t") + value + QByteArray(entry.tabsAfterValue, '\t') +
           entry.defaultText;
}

QByteArray ConfigMenuLine(const ConfigMenuEntry& entry, const QByteArray& value)
{
    // Unlike the main menu, the tabs after the label vary per entry as well.
    return entry.label + QByteArray(entry.tabsAfterLabel, '\t') + value +
           QByteArray(entry.tabsAfterValue, '\t') + entry.defaultText;
}

void ListMainMenu(core::RadioExchange& radio, const LineSink& appendLine)
{
    // The headings go out before any exchange with the radio, so they appear even while the first
    // entry is being read.
    for (const char* line : kMainMenuHeading)
        appendLine(line);
    // Each selector moves straight to the next entry; the menu is left once, at the end.
    for (const MainMenuEntry& entry : kMainMenu)
        appendLine(MainMenuLine(entry, ReadMainMenuEntry(radio, entry)));
    // Only here, after the last entry, is the menu left, since each selector moves straight on to
    // the next entry.
    radio.tell(kLeaveMenu);
}

void ListConfigMenu(core::RadioExchange& radio, const LineSink& appendLine)
{
    for (const char* line : kConfigMenuHeading)
        appendLine(line);
    // Every configuration entry is decoded as plain display text; only the main menu has special
    // decoders.
    for (const ConfigMenuEntry& entry : kConfigMenu)
        appendLine(ConfigMenuLine(entry, ReadMenuEntry(radio, entry.selector)));
    radio.tell(kLeaveMenu);
}

} // namespace modK3Settings
