#!/usr/bin/env bash
# Measures our relay (headless and desktop program) beside socat and ser2net on loopback, with
# the simulated radio echoing on a pseudo-terminal. Installs what is missing (as root), builds,
# runs for a few minutes at most and leaves no process behind. Options go to bench/bench.py
# (--rounds N, --latency N, --bulk BYTES, --peers a,b); results land in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
missing=()
for p in socat ser2net python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}; run this script as root (or with sudo)." >&2
        exit 1
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
scripts/build.sh >/dev/null

# bench.py ends every process it starts (each also gets SIGTERM if bench.py dies); the trap
# covers this script being interrupted, and timeout bounds the whole run.
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
timeout --signal=TERM --kill-after=10 600 python3 bench/bench.py --build "${BUILD_DIR:-build}" "$@" &
pid=$!
wait "$pid"
