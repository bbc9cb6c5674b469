#!/usr/bin/env bash
# Lists the code quarrow-serverd runs per round trip and whether our part of it is marked
# QUARROW_HOT; see bench/hot-path.py --help. Installs what is missing (as root), builds, runs for
# a minute or two and leaves no process behind; the results land in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh valgrind binutils python3
scripts/build.sh >/dev/null

source bench/bounded.sh
run_bounded 900 bench/hot-path.py --build "${BUILD_DIR:-build}" "$@"
