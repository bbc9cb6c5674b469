#!/usr/bin/env bash
# Sets up, builds and runs the program against the simulated radio (COM1). Without a display
# (neither DISPLAY nor WAYLAND_DISPLAY set) it runs headless: the relay on TCP port 2001, messages
# on standard error, Ctrl-C to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: running headless with the simulated radio (Ctrl-C ends it)." >&2
    exec "${BUILD_DIR:-build}/src/quarrow-server" --headless --simulate-radio "$@"
fi
exec "${BUILD_DIR:-build}/src/quarrow-server" --simulate-radio "$@"
