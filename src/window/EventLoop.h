#pragma once

namespace window
{

// Makes the application object about to be created run Qt's own event loop rather than the GLib
// one. The relay wakes the loop twice per round trip; the GLib loop costs more per wake-up, and
// measurably less of the time is left for relaying. The choice is made through the environment
// variable that Qt reads for it, which is taken away again once the application object has been
// made, so that programs started from here see the environment they would have seen anyway. An
// environment that already says which loop to use is left as it is. Call before creating the
// application object.
void preferQtEventLoop();

} // namespace window
