#pragma once

// Marks a function that runs for every chunk the relay passes on. The compiler gathers such
// functions in one place, so when a round trip wakes the relay from idle its own code comes back
// on a few pages rather than one or two per source file: on these machines that was a measurable
// part of a round trip after an idle pause. Signals may be marked too: moc's bodies keep the mark.
// bench/hot-path.sh lists the functions on the path that lack it.
#if defined(__GNUC__)
#define QUARROW_HOT __attribute__((hot))
#else
#define QUARROW_HOT
#endif
