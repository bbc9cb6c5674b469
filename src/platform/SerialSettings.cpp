#include "platform/SerialSettings.h"

#include <QStringList>

#include <sys/sysmacros.h>

namespace platform
{

namespace
{
struct BaudRate {
    int baud;
    speed_t speed;
};
constexpr BaudRate kBaudRates[] = {
    {110, B110},     {300, B300},     {600, B600},       {1200, B1200},
    {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200},
};

std::optional<int> number(const QString& text)
{
    // Plain decimal digits only: no sign, no blanks, no fraction.
    if (text.isEmpty() || text.size() > 6) return std::nullopt;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    return text.toInt();
}
} // namespace

QString LineSettings::text() const
{
    return QStringLiteral("%1,%2,%3,%4")
        .arg(baud)
        .arg(QLatin1Char(parity))
        .arg(dataBits)
        .arg(stopBits);
}

std::optional<speed_t> speedForBaud(int baud)
{
    for (const BaudRate& rate : kBaudRates)
        if (rate.baud == baud) return rate.speed;
    return std::nullopt;
}

std::optional<LineSettings> parseLineSettings(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4) return std::nullopt;
    const std::optional<int> baud = number(parts[0]);
    const std::optional<int> dataBits = number(parts[2]);
    const std::optional<int> stopBits = number(parts[3]);
    const QString parity = parts[1].toUpper();
    if (!baud || !speedForBaud(*baud) || !dataBits || *dataBits < 5 || *dataBits > 8 || !stopBits ||
        (*stopBits != 1 && *stopBits != 2))
        return std::nullopt;
    if (parity != QLatin1String("N") && parity != QLatin1String("O") &&
        parity != QLatin1String("E"))
        return std::nullopt;
    return LineSettings{*baud, parity.at(0).toLatin1(), *dataBits, *stopBits};
}

void applyLineSettings(termios& tio, const LineSettings& line, LineErrors errors)
{
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[qBound(5, line.dataBits, 8) - 5];
    if (line.parity == 'O' || line.parity == 'E') tio.c_cflag |= PARENB;
    if (line.parity == 'O') tio.c_cflag |= PARODD;
    if (line.stopBits == 2) tio.c_cflag |= CSTOPB;
    // No software flow control, so every byte value passes.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | IGNBRK | BRKINT | IGNPAR | ISTRIP | PARMRK | INPCK);
    // Breaks and bad bytes are marked in the stream (INPCK makes the tty mark framing errors as
    // well as parity errors). Marking sends every received byte through the tty's slow path,
    // which a device that has no errors to mark need not pay.
    if (errors == LineErrors::Marked) tio.c_iflag |= PARMRK | INPCK;
    // One byte completes a read, so a read that returns nothing means the device hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = speedForBaud(line.baud).value_or(B9600);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
}

bool isPseudoTerminal(dev_t device)
{
    // Linux numbers the terminal sides of pseudo-terminals with majors 136 to 143 (/dev/pts/N)
    // and, for the old kind, 3 (/dev/ttyp0 and so on).
    const unsigned int number = major(device);
    return (number >= 136 && number <= 143) || number == 3;
}

} // namespace platform
