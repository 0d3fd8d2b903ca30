#!/bin/sh
# A short tour of qel: builds the tool, then runs it against the example
# storage-file profile in a temporary directory, and shows the log written
# at INFO.   scripts/demo.sh [build-dir]
# It builds the example method library too, so that "cmake --install" after
# the demo installs the whole package.
# QEL_DEMO_NO_BUILD=1 skips the build (the test suite runs it that way).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
if [ -z "${QEL_DEMO_NO_BUILD:-}" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${QEL_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target qel_tool qel_file_methods >/dev/null
fi
build=$(cd "$build" && pwd)
tool=$build/tools/qel
# QEL_EMULATOR, when set, runs the tool: a cross-built one under user-mode
# emulation.
qel_tool() {
  ${QEL_EMULATOR:-} "$tool" "$@"
}

demo=$(mktemp -d "${TMPDIR:-/tmp}/qel-demo.XXXXXX")
trap 'rm -rf "$demo"' EXIT

# The profile of the build tree names the storage script of the source tree;
# its operations take the storage file from qel.conf.
cp "$build/examples/profiles/storage-file.profile" "$demo/storage-file.profile"
cat > "$demo/qel.conf" <<EOF
profile_file=$demo/storage-file.profile
storage_file=$demo/values
log_file=$demo/qel.log
log_level=INFO
lock_file=$demo/qel.lock
EOF
# Both must be trusted: owned by us and writable by nobody else.
chmod 644 "$demo/qel.conf" "$demo/storage-file.profile"

# Prints the command line as one would type it.
qel() {
  printf '$ qel'
  for arg in "$@"; do
    case $arg in
      '' | *[!A-Za-z0-9_./:=-]*) printf " '%s'" "$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")" ;;
      *) printf ' %s' "$arg" ;;
    esac
  done
  printf '\n'
  qel_tool -c "$demo/qel.conf" "$@"
}

echo "# in $demo"
qel set hostname "my device"
qel set url "http://example.com/a b?x=1&y=2"
qel set motd 'it'\''s $(not run)'
qel get url
qel get motd
qel show
qel unset url
qel show
qel commit
qel profile
echo "# the storage file and its committed copy:"
cat "$demo/values"
cmp "$demo/values" "$demo/values.saved" && echo "(values.saved is the same)"
echo "# the log, written at INFO:"
cat "$demo/qel.log"

# The demo doubles as an end-to-end check.
[ "$(qel_tool -c "$demo/qel.conf" get hostname)" = "my device" ]
[ "$(qel_tool -c "$demo/qel.conf" get motd)" = 'it'\''s $(not run)' ]
[ -z "$(qel_tool -q -c "$demo/qel.conf" get url)" ]
echo "# demo done"
