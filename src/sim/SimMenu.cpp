#include "sim/SimMenu.h"

#include "sim/SimRadio.h"

namespace sim
{

namespace
{

constexpr int kLeaveMenu = 255;

// Outside the menu the display shows the frequency: " 14.200.00".
const char kFrequencyDisplay[] = "@14.200.00";
// Icon and flash bytes follow the eight display bytes; bit 7 is always set in both.
const char kIconByte = '\x8C';
const char kFlashByte = '\x80';

struct Factory {
    int number;
    const char* display;
};

// What the radio shows for each entry, written with marked points (see SimMenu::marked). The
// display uses its own codes for some characters: '@' a blank, 'M' an N, 'Q' an O, 'W' an I,
// 'K' an H, 'V' a U, 'Z' a C, '<' an L, '>' a '-'.
const Factory kFactory[] = {
    // Main menu.
    {0, "ON@@07.30"},  // ALARM
    {2, "@@@@@@@8"},   // LCD ADJ
    {3, "@@@@@@@6"},   // LCD BRT
    {4, "@@@@@@@4"},   // LED BRT
    {5, "@@@@@@@6"},   // MSG RPT
    {7, "@@@@@600"},   // RPT OFS
    {8, "]>=>^>>@"},   // RX EQ: one band per character
    {9, ">>>>>>>>"},   // TX EQ: flat
    {10, "@@@@@@12"},  // VOX GN
    {11, "@@@@@@@4"},  // ANTIVOX
    {15, "@@@@@QFF"},  // MIC+LIN
    {53, "FP.L@BIAS"}, // MIC SEL
    {105, "@@@@@QFF"}, // AFX MD
    // Configuration menu.
    {1, "@@@@@@@A"},    // CW IAMB
    {6, "TWP=DQT@"},    // CW PADL
    {12, "@@@@@1.15"},  // CW WGHT
    {13, "@@@@@QFF"},   // 2 Tone
    {14, "@@@@1000"},   // AFV TIM
    {16, "MQR@@008"},   // TX DLY
    {17, "@@@@@012"},   // AGC SLP
    {18, "@@@@@@QM"},   // FM MODE
    {19, "@@@@@QFF"},   // DIGOUT1
    {20, "@@@@@0.00"},  // AGC HLD
    {21, "@@@@@@5.0"},  // FM DEV
    {22, "QFF@T>4.0"},  // EXT ALC
    {23, "@@@@@BYP"},   // KAT3
    {24, "     11.0"},  // BAT MIN
    {25, "@@@@@QFF"},   // TX INH
    {26, "@@@@4711"},   // SER NUM
    {27, "@@@0.0@DB"},  // TXG VCE
    {29, "@@01.15.26"}, // DATE
    {30, "@@@@@@VS"},   // DATE MD
    {31, "12.287.500"}, // DDS FRQ
    {32, "MQR@@010"},   // LIN OUT
    {33, "@@@@@MQR"},   // KIO3
    {35, "@@@@@MQR"},   // RFI DET
    {36, "@@@@@MQR"},   // KDVR3
    {37, "@@@@@020"},   // AGC - S
    {43, "@@@@@25.0"},  // FP TEMP
    {44, "@@@@@@@1"},   // FSK POL
    {45, "@@@@@MQR"},   // AUTOINF
    {46, "@@@@@MQR"},   // KBPF3
    {47, "MQR@@010"},   // AF LIM
    {48, "@@@@@MQR"},   // KNB3
    {49, "@@@@@@>>"},   // KRC2
    {50, "MQT@WMST"},   // KRX3
    {51, "@@@@@MQR"},   // KXV3
    {52, "@@@@@QFF"},   // LCD TEST
    {54, "@@@@@@MQ"},   // NB SAVE
    {55, "@@@@@PA1"},   // KPA3
    {56, "@@@@@31.5"},  // PA TEMP
    {57, "@38400@B"},   // RS232
    {58, "@@@@@MQR"},   // TUN PWR
    {59, "FVMZTWQM"},   // SYNC DT
    {60, "@@@@@MQR"},   // SMTR MD
    {61, "@@@@@120"},   // AGC - F
    {62, "49.380.000"}, // REF CAL
    {63, "@@@@@@@0"},   // SQ MAIN
    {64, "@@@@@@@0"},   // SQ SUB
    {65, "@@@@@024"},   // SMTR OF
    {66, "@@@@@014"},   // SMTR SC
    {67, "@@@@@QFF"},   // SMTR PK
    {68, "@@@@@@MQ"},   // SPLT SV
    {69, "@@@@@@@2"},   // SPKRS
    {70, "@@@@@QFF"},   // SW TEST
    {71, "@@@@@@QM"},   // SW TONE
    {73, "@@12.34.56"}, // TIME
    {74, "@@@@@005"},   // AGC THR
    {75, "@@@@@@20"},   // PTT RLS
    {76, "@@@@@@WM"},   // BND MAP
    {77, "FVMZTWQM"},   // TTY LTR
    {78, "@@@@@@QM"},   // TX ALC
    {79, "@@@@@@03"},   // TX GN
    {80, "@@@@@MQR"},   // SUB AF
    {81, "@@@@@MQR"},   // PWR SET
    {82, "@@@@@@QM"},   // MIC BTN
    {83, "MQR@@128"},   // VCO MD
    {84, "@@@@@200"},   // VFO CTS
    {85, "@@@@@@50"},   // VFO FST
    {86, "@@@@@@MQ"},   // VFO IND
    {87, "@@@@@QFF"},   // VFO OFS
    {89, "@@@@@YES"},   // XV1 ON
    {90, "@@@@@144"},   // XV1 RF
    {91, "@@@@@@28"},   // XV1 IF
    {92, "@@@@@<.01"},  // XV1 PWR
    {93, "@@@@@0.00"},  // XV1 OFS
    {94, "@@@@TRM1"},   // XV1 ADR
    {95, "@@@@@@KW"},   // AF GAIN
    {96, "@@@@@QFF"},   // TX ESSB
    {97, "@@@@@YES"},   // SPKR+PH
    {98, "FVMZTWQM"},   // VFO B->A
    {99, "@@@@@MQR"},   // AGC PLS
    {100, "VMDQ@QFF"},  // RIT CLR
    {101, "QFF@@@00"},  // TX GATE
    {103, "QFF>QFF@"},  // PTT KEY
    {104, "@@@@@@10"},  // VFO CRS
    {106, "@@@@@MQR"},  // SIG RMV
    {107, "FWL@@QFF"},  // AFSK TX
    {108, "@@@@@MQR"},  // AGC DCY
    {109, "SKWFT=0.5"}, // PB CTRL
    {111, "@@@@A@@B"},  // L-MIX-R
    {112, "@@@@@OFF"},  // CW QRQ
    {113, "@@@@@MQR"},  // TX DVR
    {114, "@@@@@MQR"},  // TX MON
    {115, "@@@@@APF"},  // DUAL PB
};

// "mnNNN;" with three digits: the entry number, else -1.
int menuNumber(const QByteArray& command)
{
    if (command.size() != 6) return -1;
    int number = 0;
    for (int i = 2; i < 5; ++i) {
        if (command[i] < '0' || command[i] > '9') return -1;
        number = number * 10 + (command[i] - '0');
    }
    return number;
}

} // namespace

SimMenu::SimMenu()
{
    for (const Factory& entry : kFactory)
        m_entries[entry.number].values = {marked(entry.display)};
    // The only entry the program steps: OFF, then ON.
    m_entries[kTechMode] = {{QByteArray("@@@@@OFF"), QByteArray("@@@@@@ON")}, 0};
}

SimMenu::~SimMenu() = default;

void SimMenu::install(SimRadio& radio)
{
    radio.setCommandHandler(
        [this](const QByteArray& command, SimRadio& r) { return handle(command, r); });
}

bool SimMenu::handle(const QByteArray& command, SimRadio& radio)
{
    const QByteArray upper = command.toUpper();
    if (upper == "DS;") {
        radio.reply("DS" + currentDisplay() + kIconByte + kFlashByte + ';');
        return true;
    }
    std::lock_guard lock(m_mutex);
    if (upper == "MN;") {
        radio.reply(
            QByteArray("MN") +
            QByteArray::number(m_selected < 0 ? kLeaveMenu : m_selected).rightJustified(3, '0') +
            ';');
        return true;
    }
    if (upper.startsWith("MN") && upper.endsWith(';')) {
        const int number = menuNumber(upper);
        if (number < 0) return false;
        m_selected = number == kLeaveMenu ? -1 : number;
        return true;
    }
    if (upper == "UP;") {
        // Outside the menu it would step the VFO, which this radio does not model.
        if (m_selected >= 0) {
            Entry& entry = m_entries[m_selected];
            if (!entry.values.isEmpty()) entry.current = (entry.current + 1) % entry.values.size();
        }
        return true;
    }
    return false;
}

void SimMenu::setValues(int menuNumber, const QList<QByteArray>& displays, int current)
{
    std::lock_guard lock(m_mutex);
    m_entries[menuNumber] = {displays, current};
}

void SimMenu::setDisplay(int menuNumber, const QByteArray& display)
{
    setValues(menuNumber, {display}, 0);
}

QByteArray SimMenu::display(int menuNumber) const
{
    std::lock_guard lock(m_mutex);
    return displayLocked(menuNumber);
}

int SimMenu::selected() const
{
    std::lock_guard lock(m_mutex);
    return m_selected;
}

QByteArray SimMenu::currentDisplay() const
{
    std::lock_guard lock(m_mutex);
    return m_selected < 0 ? marked(kFrequencyDisplay) : displayLocked(m_selected);
}

QByteArray SimMenu::marked(const char* notation)
{
    QByteArray bytes;
    for (const char* c = notation; *c; ++c) {
        if (*c == '.' && c[1]) {
            ++c;
            bytes += static_cast<char>(*c | 0x80);
        } else {
            bytes += *c;
        }
    }
    return bytes;
}

QByteArray SimMenu::displayLocked(int menuNumber) const
{
    const auto it = m_entries.find(menuNumber);
    if (it == m_entries.end() || it->second.values.isEmpty()) return QByteArray(8, '@');
    const Entry& entry = it->second;
    return entry.values.value(entry.current);
}

} // namespace sim
