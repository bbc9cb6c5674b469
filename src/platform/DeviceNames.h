#pragma once

#include <QString>
#include <QStringList>

namespace platform
{

// How COM numbers map to devices here. QUARROW_COMn=/path in the environment gives COMn that
// device; otherwise numbers 1 to 20 go in order to the serial devices present: USB adapters
// first (ttyUSB*, then ttyACM*), then on-board ports that have a UART (ttyS*).
inline constexpr int kMaxListedPorts = 20;

// The device path for a port number, or an empty string when the number names no device.
QString devicePathForPort(int portNumber);

// Serial devices found on this machine, in COM order (without environment overrides).
QStringList discoveredSerialDevices();
// The same from given directories: device names from `devDir`, UART types of ttyS* ports from
// `ttyClassDir` (a port whose type is 0 has no UART behind it).
QStringList discoveredSerialDevices(const QString& devDir, const QString& ttyClassDir);

// True when the device can be opened now: it exists, this user may read and write it, and no
// program (this one included) holds it. Decided without opening it, so that probing neither
// changes its settings nor pulses DTR or RTS.
bool isDeviceAvailable(const QString& devicePath);

// True when another process holds the device open at this moment: the same look as above, taken
// afresh. Only processes whose descriptors this user may see are found (all of them for root).
bool isHeldByAnotherProcess(const QString& devicePath);
// True when the device that `fd` has open is held by any other descriptor: another process's,
// or another of this process's own.
bool isHeldByAnotherDescriptor(int fd);

// The serial port objects of this program record the devices they hold open, by device number.
void noteDeviceHeld(unsigned long long deviceNumber, bool held);
bool isDeviceHeldHere(unsigned long long deviceNumber);

} // namespace platform
