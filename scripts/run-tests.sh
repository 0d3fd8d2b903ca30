#!/bin/sh
# Configures, builds and runs the whole test suite.
#   scripts/run-tests.sh [build-dir] [extra cmake options...]
# QEL_CTEST_ARGS adds ctest options, e.g. QEL_CTEST_ARGS="-LE slow" for a
# quick local run without the minute-long timeout cases. After ctest's
# summary come the skipped tests, each with its reason.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
jobs=${QEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j "$jobs"
status=0
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$jobs" ${QEL_CTEST_ARGS:-} || status=$?
scripts/skipped-tests.sh "$build"
exit $status
