#!/bin/sh
# Installs the build tree into a fresh temporary prefix, under a umask that
# would leave directories group-writable, and runs the installed example as
# it stands: the installed qel.conf names the profile installed beside it
# and the storage, lock and log files of the prefix, whose directories the
# install made. Then an install into a staging directory (DESTDIR), as a
# package is built: its files name the final paths.
#   installed_example.sh CMAKE BUILD-DIR [EMULATOR WORDS...]
set -eu
cmake=$1
build=$2
shift 2
emulator="$*"
work=$(mktemp -d "${TEST_TMPDIR:?}/installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "installed example: $*" >&2; exit 1; }
install_into() {
  (umask 002 && "$cmake" --install "$build" "$@") >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install $* failed"; }
}

install_into --prefix "$prefix"
conf=$prefix/share/qel/examples/qel.conf
[ -f "$conf" ] || fail "no qel.conf installed"
for key in profile_file storage_file lock_file log_file; do
  value=$(sed -n "s/^$key=//p" "$conf")
  case $value in
    "$prefix"/*) ;;
    *) fail "$key=$value is not under the prefix $prefix" ;;
  esac
done
state=$(dirname "$(sed -n 's/^storage_file=//p' "$conf")")
[ "$(stat -c %a "$state")" = 755 ] || fail "$state has mode $(stat -c %a "$state"), not 755"
found=$(find "$prefix" -type d -perm -g+w) || true
[ -z "$found" ] || fail "directories writable by the group: $found"

# shellcheck disable=SC2086
qel() { $emulator "$prefix/bin/qel" -c "$conf" "$@" 2>"$work/err"; }
quiet() { [ ! -s "$work/err" ] || { cat "$work/err"; fail "$1 wrote on standard error"; }; }
qel set hostname "my device" || fail "set exits $?: $(cat "$work/err")"
quiet set
[ "$(qel get hostname)" = "my device" ] || fail "get does not give the value set: $(cat "$work/err")"
quiet get
qel commit || fail "commit exits $?: $(cat "$work/err")"
[ -f "$state/values.saved" ] || fail "commit made no copy"
[ -f "$state/qel.lock" ] || fail "no lock file in $state"
qel check >"$work/check" || { cat "$work/check"; fail "check finds errors"; }
[ -n "$(find "$prefix" -path '*/bash-completion/completions/qel' -type f)" ] || fail "no bash completion installed"
methods=$prefix/share/qel/examples/profiles/methods.profile
if [ -f "$methods" ]; then
  qel -p "$methods" set method "through the library" || fail "method set exits $?: $(cat "$work/err")"
  [ "$(qel -p "$methods" get method)" = "through the library" ] || fail "method get does not give the value"
fi

# A second install over the first keeps the values.
install_into --prefix "$prefix"
[ "$(qel get hostname)" = "my device" ] || fail "the values are gone after a second install"

# Staged for a package: the files name /usr and /var, not the staging area.
stage=$work/stage
DESTDIR=$stage install_into --prefix /usr
grep -qx 'storage_file=/var/lib/qel/values' "$stage/usr/share/qel/examples/qel.conf" ||
  fail "the staged qel.conf names $(grep storage_file= "$stage/usr/share/qel/examples/qel.conf")"
grep -qx 'profile_file=/usr/share/qel/examples/profiles/storage-file.profile' "$stage/usr/share/qel/examples/qel.conf" ||
  fail "the staged qel.conf names another profile"
[ "$(stat -c %a "$stage/var/lib/qel")" = 755 ] || fail "the staged storage directory is missing or not 755"
! grep -rq "$stage" "$stage/usr/share/qel/examples" || fail "a staged example names the staging directory"
echo "installed example: runs as installed in $prefix and staged under DESTDIR"
