#!/usr/bin/env bash
# Profiles the desktop program (or quarrow-serverd) per round trip with perf; see
# bench/profile-desktop.py --help for the options (--platform xcb --accessibility, --full,
# --relay headless). Installs what is missing (as root), builds, runs for a minute or two and
# leaves no process behind; the summary and the perf data land in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh linux-perf xvfb dbus at-spi2-core python3
scripts/build.sh >/dev/null

source bench/bounded.sh
run_bounded 900 bench/profile-desktop.py --build "${BUILD_DIR:-build}" "$@"
