#pragma once

#include <QString>
#include <functional>

namespace desktop
{

// Raised when a program cannot be started.
inline constexpr int kErrFileNotFound = 53;

// Starts the program at `path` on its own, in a normal window, and returns at once without
// waiting for it. Raises Error kErrFileNotFound when it cannot be started.
void Shell(const QString& path);

// True when `path` names an existing normal file (a folder does not count).
bool FileExists(const QString& path);

// Replaceable parts: tests record what would start and decide which files exist. Each setter
// returns the previous one; an empty function restores the real one.
using ProgramStarter = std::function<bool(const QString& path)>;
ProgramStarter setProgramStarter(ProgramStarter starter);
using FileCheck = std::function<bool(const QString& path)>;
FileCheck setFileCheck(FileCheck check);

// The real starter: a detached process of its own, no shell in between.
bool startDetached(const QString& path);

} // namespace desktop
