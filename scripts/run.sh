#!/usr/bin/env bash
# Sets up, builds and runs the program against the simulated radio (COM1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
exec "${BUILD_DIR:-build}/src/quarrow-server" --simulate-radio "$@"
