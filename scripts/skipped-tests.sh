#!/bin/sh
# Lists the tests of the last ctest run in a build directory that skipped,
# each with its reason: ctest itself prints only "***Skipped".
#   scripts/skipped-tests.sh [build-dir]
# The reason is what a GoogleTest skip gave (GTEST_SKIP() << why) or the
# "skipped: ..." line of a script test.
set -eu
log=${1:-build}/Testing/Temporary/LastTest.log
[ -r "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[^:]*: /, "", name); why = ""; inmsg = 0; skipped = 0; next }
  inmsg && /^\[  SKIPPED \]/ { inmsg = 0; skipped = 1; next }
  inmsg { why = why (why == "" ? "" : " ") $0; next }
  /: Skipped$/ { inmsg = 1; next }
  /^skipped: / { why = substr($0, 10); skipped = 1; next }
  /^<end of output>$/ {
    if (skipped) { if (!count++) print "Skipped, and why:"; print "  " name ": " (why == "" ? "(no reason given)" : why) }
    skipped = 0
  }' "$log"
