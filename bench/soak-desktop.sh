#!/usr/bin/env bash
# The desktop program left alone with real modal boxes that nobody closes: a reconnect storm, a
# long monitoring session, and clients that vanish without FIN or RST (network namespace; also
# against quarrow-serverd). Reports boxes on screen, resident memory and whether the relay still
# answers. Bounded (about four minutes; 15 at the very most), leaves no process, namespace or
# link behind. Options go to bench/soak-desktop.py (--cycles N, --monitor-mb N,
# --no-dead-client); results land in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh iproute2
scripts/build.sh >/dev/null

# The namespace and links carry this shell's process id, so that they can be removed here even
# when the soak itself was killed outright.
tag=$$
cleanup_more() {
    ip netns del "qsoak$tag" 2>/dev/null || true
    ip link del "qsk${tag}a" 2>/dev/null || true
}
source bench/bounded.sh
run_bounded 900 bench/soak-desktop.py --build "${BUILD_DIR:-build}" --tag "$tag" "$@"
