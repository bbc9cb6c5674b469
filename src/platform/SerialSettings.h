#pragma once

#include <QString>
#include <optional>
#include <termios.h>

namespace platform
{

// The line settings of a serial port, as the settings string "baud,parity,data,stop" names
// them ("38400,N,8,1").
struct LineSettings {
    int baud = 9600;
    char parity = 'N'; // 'N', 'O' or 'E'
    int dataBits = 8;
    int stopBits = 1;

    // The settings string, parity in upper case.
    QString text() const;
    bool operator==(const LineSettings& other) const = default;
};

// Parses a settings string: one of the standard rates from 110 to 115200 baud, parity N, O or E
// (either case), 5 to 8 data bits, 1 or 2 stop bits. Anything else gives nothing.
std::optional<LineSettings> parseLineSettings(const QString& text);

// The termios speed for a baud rate of the settings string.
std::optional<speed_t> speedForBaud(int baud);

// How received line errors reach the program.
enum class LineErrors {
    Marked, // breaks and bad bytes marked in the stream (PARMRK), a literal 0xFF doubled
    Absent, // a device without a line (a pseudo-terminal): bytes exactly as sent
};

// Puts `line` on `tio` for the radio link: raw bytes, receiver on, modem lines ignored, no flow
// control of either kind, a read completed by one byte. A pseudo-terminal keeps only some of it
// (always 8 bits, no parity).
void applyLineSettings(termios& tio, const LineSettings& line,
                       LineErrors errors = LineErrors::Marked);

// Whether `device` (a st_rdev) is the terminal side of a pseudo-terminal. It has no line, so it
// can report no break, framing or parity error.
bool isPseudoTerminal(dev_t device);

} // namespace platform
