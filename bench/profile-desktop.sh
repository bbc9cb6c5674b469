#!/usr/bin/env bash
# Profiles the desktop program (or quarrow-serverd) per round trip with perf; see
# bench/profile-desktop.py --help for the options (--platform xcb --accessibility, --full,
# --relay headless). Installs what is missing (as root), builds, runs for a minute or two and
# leaves no process behind; the summary and the perf data land in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh linux-perf xvfb dbus at-spi2-core python3
scripts/build.sh >/dev/null

pid=
# (Under set -e a failing && list in a trap would end the script with its status.)
stop() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
}
trap stop EXIT
timeout --signal=TERM --kill-after=10 900 python3 bench/profile-desktop.py --build "${BUILD_DIR:-build}" "$@" &
pid=$!
wait "$pid"
