#pragma once

#include <QByteArray>
#include <array>
#include <functional>

namespace core
{
class RadioExchange;
}

// Reading the radio's menu entries from its front-panel display, and the two listings built from
// them. Display text is bytes: bit 7 of a display character marks a decimal point, so nothing
// here goes through a text codec.
namespace modK3Settings
{

// Leaves the radio's menu.
inline constexpr char kLeaveMenu[] = "mn255;";

// Selects the entry (`selector` is "mn" and three digits, without ';'), asks for the display and
// returns the raw display characters: normally eight, fewer when the radio sent less. Text that
// was already waiting in the receive buffer comes first and shifts the window.
QByteArray ReadDisplayCharacters(core::RadioExchange& radio, const QByteArray& selector);
// ReadDisplayCharacters followed by DecodeDisplayText.
QByteArray ReadMenuEntry(core::RadioExchange& radio, const QByteArray& selector);

// Eight readable characters, each decimal point written as "." in front of its character.
// Positions beyond the end of a short text come out as blanks.
QByteArray DecodeDisplayText(const QByteArray& raw);
// The first character without its decimal-point mark. A character without the mark comes back
// unchanged; an empty text gives a blank.
QByteArray ClearDecimalPoint(const QByteArray& text);
// Sixteen characters: the level of each of the eight bands ("+0", "-1", "+1", "+2" or "-2").
QByteArray DecodeEqualizerBars(const QByteArray& raw);
// ALARM: "ON" or "OFF", a blank, then the alarm time as hh.mm.
QByteArray DecodeAlarmText(const QByteArray& raw);
// MIC SEL: "FP." or "RP." with the range letter and the bias part, or "LINE IN  ".
QByteArray DecodeMicSelectText(const QByteArray& raw);
// MIC+LIN: "NOT APPL", "     ON" or "    OFF".
QByteArray DecodeMicLineText(const QByteArray& raw);

// Makes sure TECH MD is ON (steps it up when the display shows exactly "OFF"), then leaves the
// menu. Never undone.
void EnableTechMode(core::RadioExchange& radio);

using Decoder = QByteArray (*)(const QByteArray& raw);

struct MainMenuEntry {
    const char* label;    // nine characters, blank padded
    const char* selector; // the complete command, ';' included
    Decoder decode;
    int tabsAfterValue;
    const char* defaultText;
};

struct ConfigMenuEntry {
    const char* label;    // nine characters, blank padded
    const char* selector; // without ';'
    int tabsAfterLabel;
    int tabsAfterValue;
    const char* defaultText;
};

extern const std::array<MainMenuEntry, 13> kMainMenu;
extern const std::array<ConfigMenuEntry, 93> kConfigMenu;
extern const std::array<const char*, 3> kMainMenuHeading;
extern const std::array<const char*, 3> kConfigMenuHeading;

// Reads one main-menu entry and decodes it with the entry's decoder.
QByteArray ReadMainMenuEntry(core::RadioExchange& radio, const MainMenuEntry& entry);

// One listing line: label, TABs, value, TABs, default.
QByteArray MainMenuLine(const MainMenuEntry& entry, const QByteArray& value);
QByteArray ConfigMenuLine(const ConfigMenuEntry& entry, const QByteArray& value);

// The two walks: every line goes to `appendLine` as soon as it is known, headings first; then the
// menu is left. A failing port raises platform::Error and ends the walk at once.
using LineSink = std::function<void(const QByteArray& line)>;
void ListMainMenu(core::RadioExchange& radio, const LineSink& appendLine);
void ListConfigMenu(core::RadioExchange& radio, const LineSink& appendLine);

} // namespace modK3Settings
