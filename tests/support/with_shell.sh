#!/bin/sh
# Runs a test program with /bin/sh replaced by another shell, inside a mount
# namespace of its own so nothing outside sees the change. Exits 77 (the
# test's skip code) when that cannot be done here.
# Usage: profile_with_shell.sh <shell binary> <program> [arguments...]
shell=$1
shift
if [ "$(id -u)" != 0 ]; then
  echo "skipped: binding a shell over /bin/sh needs root"
  exit 77
fi
if [ ! -x "$shell" ]; then
  echo "skipped: $shell is not installed"
  exit 77
fi
if ! unshare -m true 2>/dev/null; then
  echo "skipped: no mount namespace available"
  exit 77
fi
# The namespace's mounts are private (unshare's default), so the bind stays
# inside it.
exec unshare -m /bin/sh -c 'mount --bind "$1" /bin/sh && shift && exec "$@"' sh "$shell" "$@"
