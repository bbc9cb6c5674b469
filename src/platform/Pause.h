#pragma once

#include <functional>

namespace platform
{

// A blocking pause: no events are dispatched while it runs, so a handler that writes a command,
// pauses and reads gets the reply itself.
void Sleep(int milliseconds);

// A pause of the caller alone: the program's other events go on meanwhile, the user's input
// excepted. For a tool that shares the radio with the relay's clients, who must not wait for it.
void Wait(int milliseconds);

// How many pauses have begun so far: a reader that saw a device empty can tell whether time may
// have passed since without the event loop seeing what arrived.
unsigned long long pausesTaken();

// Replaces the pause (tests record the lengths asked for, or shorten them); returns the previous
// one. An empty handler restores the real blocking sleep.
using PauseHandler = std::function<void(int milliseconds)>;
PauseHandler setPauseHandler(PauseHandler handler);

// The real blocking sleep, for handlers that record and then still wait.
void blockingSleep(int milliseconds);

} // namespace platform
