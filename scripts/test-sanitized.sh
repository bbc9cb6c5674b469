#!/usr/bin/env bash
# Builds everything into build-asan/ (or $BUILD_DIR) under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test there; the first report fails the test it
# happens in. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${BUILD_DIR:-build-asan}
# -O1 -g1: quicker to build and run than -O2 -g, and the reports still name file and line.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DQUARROW_SANITIZE=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:print_stacktrace=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
cd "$build_dir"
ctest --output-on-failure "$@"
