#pragma once

#include "window/desktop/Registry.h"

#include <QString>

// Reads one registry value into KeyVal (in and out). True when the value was read, whatever its
// type: text sets KeyVal to the text, a 32-bit number to "&h" and its hexadecimal digits, any
// other type leaves KeyVal as passed. False, with KeyVal emptied, when the key does not open or
// the value cannot be read (missing, or longer than 1024 bytes).
bool GetKeyValue(desktop::HKEY KeyRoot, const QString& KeyName, const QString& SubKeyRef,
                 QString& KeyVal);

// Starts the system-information tool that the registry names, or tells the operator that it
// is unavailable.
void StartSysInfo();
