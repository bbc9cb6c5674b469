#pragma once

// What the window program decides before it makes a window.
namespace window
{

// Whether a window can be shown here: a display, or a platform chosen in the environment.
bool hasDisplay();
// Tells that there is no display and what to do instead; returns the exit code.
int reportNoDisplay();

// Without XDG_RUNTIME_DIR (a root shell, su, a service), points it at a private folder of this
// user's, so that Qt finds one that it accepts instead of warning at every start.
void provideRuntimeDirectory();

// Replaces this process with the service program beside it, with the same options (--headless
// left out); returns only when that fails, with the exit code.
int execService(int argc, char* argv[]);

} // namespace window
