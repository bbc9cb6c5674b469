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
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
timeout --signal=TERM --kill-after=10 900 python3 bench/profile-desktop.py --build "${BUILD_DIR:-build}" "$@" &
pid=$!
wait "$pid"
