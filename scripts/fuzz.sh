#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (or $BUILD_DIR) and runs each for SECONDS
# (default 30) from a copy of its seed corpus in fuzz/corpus/ and of the inputs that once found a
# fault (fuzz/regressions/), so that nothing new lands in the repository. The seed is fixed
# (FUZZ_SEED to change it): a run repeats the last one as far as the time allows. A crash, a
# sanitizer report or a failed check fails the script; the input that did it is kept under
# build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-30}
build_dir=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARROW_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
while read -r name max_len; do
    [ -n "$name" ] || continue
    corpus=$work/$name
    crashes=$root/$build_dir/crashes/$name
    mkdir -p "$corpus" "$crashes"
    for seeds in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
        if [ -d "$seeds" ]; then cp -r "$seeds/." "$corpus/"; fi
    done
    log=$work/$name.log
    status=0
    # -close_fd_mask=3: the parsers' own messages stay out of the log; reports still reach it.
    "$build_dir/fuzz/fuzz_$name" "$corpus" -max_total_time="$seconds" -max_len="$max_len" \
        -timeout=10 -rss_limit_mb=2048 -seed="${FUZZ_SEED:-1}" -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    if [ "$status" -ne 0 ]; then
        failed+=("$name")
        cat "$log" >&2
        echo "fuzz_$name: FAILED after ${runs:-?} executions; input kept in $crashes" >&2
    else
        echo "fuzz_$name: ${runs:-?} executions in ${seconds} s, no fault"
    fi
done <"$build_dir/fuzz/fuzzers.txt"
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
