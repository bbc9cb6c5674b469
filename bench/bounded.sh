# Sourced by the bench's scripts: runs one of its Python programs bounded in time, so that a run
# always ends and leaves no process behind even when this script is interrupted.
#
#   run_bounded SECONDS PROGRAM.py ARGUMENTS...
#
# A script may define `cleanup_more` for what else must go when it ends.

bounded_pid=
bounded_stop() {
    # (Under set -e a failing && list in a trap would end the script with its status.)
    if [ -n "$bounded_pid" ]; then kill "$bounded_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    if declare -F cleanup_more >/dev/null; then cleanup_more; fi
}
trap bounded_stop EXIT

run_bounded() {
    local seconds=$1
    shift
    timeout --signal=TERM --kill-after=10 "$seconds" python3 "$@" &
    bounded_pid=$!
    wait "$bounded_pid"
}
