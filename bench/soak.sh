#!/usr/bin/env bash
# Faults and load against the relay service quarrow-serverd with the simulated radio on a
# pseudo-terminal, on loopback: 10,000 connect/command/disconnect cycles, a 16 MiB flood, a client
# that never reads, garbage and every byte value, a silent radio (also from the start), the
# adapter pulled and put back. Counts lost, duplicated and reordered bytes, crashes, hangs and
# resident memory. Bounded (about three minutes; 15 at the very most) and leaves no process
# behind. Options go to bench/soak.py (--cycles N, --idle-seconds N, --unplugs N,
# --silent-seconds N); results land in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh >/dev/null

source bench/bounded.sh
run_bounded 900 bench/soak.py --build "${BUILD_DIR:-build}" "$@"
