#!/usr/bin/env bash
# Measures our relay (headless and desktop program) beside socat and ser2net on loopback, with
# the simulated radio echoing on a pseudo-terminal. Installs what is missing (as root), builds,
# runs for a few minutes at most and leaves no process behind. Options go to bench/bench.py
# (--rounds N, --latency N, --bulk BYTES, --peers a,b); results land in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh socat ser2net python3
scripts/build.sh >/dev/null

# bench.py ends every process it starts (each also gets SIGTERM if bench.py dies).
source bench/bounded.sh
run_bounded 600 bench/bench.py --build "${BUILD_DIR:-build}" "$@"
