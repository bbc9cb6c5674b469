#!/usr/bin/env bash
# Sets up, builds the two programs (not the tests: scripts/test.sh builds those) and runs the
# window against the simulated radio (COM1). Without a display (neither DISPLAY nor
# WAYLAND_DISPLAY set) it runs headless: the relay on TCP port 2001, messages on standard error,
# Ctrl-C to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target quarrow-server quarrow-serverd
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: running headless with the simulated radio (Ctrl-C ends it)." >&2
    exec "$build_dir/src/quarrow-server" --headless --simulate-radio "$@"
fi
exec "$build_dir/src/quarrow-server" --simulate-radio "$@"
