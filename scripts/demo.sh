#!/bin/sh
# A short tour of qel with the example storage-file profile, run in a
# folder of the build tree:  scripts/demo.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"
printf '# values\n' > "$demo/values"
cp examples/profiles/storage-file.profile "$demo/"
sed -e "s|/etc/qel/storage-file.profile|$demo/storage-file.profile|" \
    -e "s|/var/lib/qel/values|$demo/values|" \
    -e "s|/var/log/qel.log|$demo/qel.log|" \
    -e "s|log_level=ERROR|log_level=DEBUG|" examples/qel.conf > "$demo/qel.conf"
chmod 644 "$demo/qel.conf" "$demo/storage-file.profile"

# QEL_EMULATOR, when set, runs the tool: a cross-built one under user-mode
# emulation.
qel_tool() {
  ${QEL_EMULATOR:-} "$build/tools/qel" "$@"
}

qel() {
  echo "\$ qel $*"
  qel_tool -c "$demo/qel.conf" "$@"
}

qel set hostname "my device"
qel set url "http://example.com/a b"
qel set motd 'it'\''s $(not run)'
qel get url
qel get motd
qel show
qel unset url
qel show
qel commit
qel where
echo "--- the last lines of $demo/qel.log:"
tail -n 8 "$demo/qel.log"

# The demo doubles as an end-to-end check.
[ "$(qel_tool -c "$demo/qel.conf" get hostname)" = "my device" ]
[ "$(qel_tool -c "$demo/qel.conf" get motd)" = 'it'\''s $(not run)' ]
[ -z "$(qel_tool -c "$demo/qel.conf" get url)" ]
