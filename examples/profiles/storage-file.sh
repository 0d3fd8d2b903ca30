#!/bin/sh
# Key=value storage for the storage-file profile, in plain POSIX sh (dash,
# bash, busybox ash). The profile runs it as
#
#   storage-file.sh get    -- FILE KEY        prints the value and a newline;
#                                             nothing when KEY has no value
#   storage-file.sh set    -- FILE KEY VALUE
#   storage-file.sh unset  -- FILE KEY
#   storage-file.sh show   -- FILE            prints the file as it is
#   storage-file.sh commit -- FILE [COPY]     copies FILE to COPY (default
#                                             FILE.saved) and syncs
#
# FILE holds one KEY=VALUE line per value. The key is everything before the
# first "=" of a line and is compared whole, byte for byte; the value is
# everything after it. Key and value are only ever handled as shell
# variables, never as patterns or program text, so any byte but "=" and the
# line ends in a key, and any byte but the line ends in a value, round-trips
# exactly: blanks at either end, quotes, $, \, &, *, . and the rest.
#
# VALUE arrives as qel fills it into a SET command that names the storage
# file: every "/" written as "\/". That escaping is undone here, so the value
# stored is exactly the value given to qelSet.
#
# set and unset write a new file next to FILE (mode 0600) and move it over
# FILE, so FILE is always either the old or the new version. They assume one
# writer at a time, as within one process qel runs one command at a time.
#
# What cannot be stored fails: a key holding "=", "\n" or "\r", a value
# holding "\n" or "\r", a missing storage file name, or a file that cannot
# be read or replaced. FILE is then left unchanged and the reason is printed
# on standard output, so that qel reports the command's output as a failure
# of SET, UNSET or COMMIT (and logs the reason at INFO). get and show print
# their failures on standard error instead, which qel logs, since their
# standard output is the value.
LC_ALL=C
export LC_ALL
nl='
'
cr=$(printf '\r')

op=${1-}
[ $# -gt 0 ] && shift
[ "${1-}" = "--" ] && shift

fail() {
  case $op in
    get|show) printf 'storage-file: %s\n' "$1" >&2 ;;
    *) printf 'storage-file: %s\n' "$1" ;;
  esac
  exit 1
}

file=${1-}
key=${2-}
case $file in
  ''|'%STORAGE_FILE%') fail "no storage file configured" ;;
esac

# Removes the backslash that qel puts before every "/" of a SET value.
unslash() {
  rest=$1
  value=
  while :; do
    case $rest in
      *'\/'*)
        value=$value${rest%%'\/'*}/
        rest=${rest#*'\/'}
        ;;
      *) break ;;
    esac
  done
  value=$value$rest
}

# Copies the lines of standard input to standard output, leaving out the
# lines of $key; with $op set, the first of them is replaced by the new
# line and the line is added at the end when there was none.
rewrite_lines() {
  written=
  failed=
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      *=*)
        if [ "x${line%%=*}" = "x$key" ]; then
          if [ "$op" = set ] && [ -z "$written" ]; then
            printf '%s=%s\n' "$key" "$value" || failed=1
            written=1
          fi
          continue
        fi
        ;;
    esac
    printf '%s\n' "$line" || failed=1
  done
  if [ "$op" = set ] && [ -z "$written" ]; then
    printf '%s=%s\n' "$key" "$value" || failed=1
  fi
  [ -z "$failed" ]
}

tmp=
cleanup() {
  [ -n "$tmp" ] && rm -f -- "$tmp"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# Creates a new, empty file for $1 in the same directory, so that mv can
# replace $1 in one step.
new_file_for() {
  tmp=$1.tmp.$$
  umask 077
  (set -C && : > "$tmp") 2>/dev/null || { tmp=; fail "cannot create a new file beside $1"; }
}

replace() {
  mv -f -- "$tmp" "$1" || fail "cannot replace $1"
  tmp=
}

case $op in
  get)
    [ -e "$file" ] || exit 0
    [ -r "$file" ] || fail "cannot read $file"
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
        *=*)
          if [ "x${line%%=*}" = "x$key" ]; then
            printf '%s\n' "${line#*=}"
            exit 0
          fi
          ;;
      esac
    done < "$file"
    exit 0
    ;;
  set|unset)
    [ $# -ge 2 ] || fail "usage: $op -- FILE KEY"
    if [ "$op" = set ]; then
      [ $# -ge 3 ] || fail "usage: set -- FILE KEY VALUE"
      case $key in
        *=*|*"$nl"*|*"$cr"*) fail "a key holding '=' or a line end cannot be stored" ;;
      esac
      unslash "$3"
      case $value in
        *"$nl"*|*"$cr"*) fail "a value holding a line end cannot be stored" ;;
      esac
    else
      # Such a key is never stored, so there is nothing to remove.
      case $key in
        *=*|*"$nl"*|*"$cr"*) exit 0 ;;
      esac
      [ -e "$file" ] || exit 0
    fi
    if [ -e "$file" ]; then
      [ -r "$file" ] || fail "cannot read $file"
      new_file_for "$file"
      rewrite_lines < "$file" >> "$tmp" || fail "cannot write the new version of $file"
    else
      new_file_for "$file"
      rewrite_lines < /dev/null >> "$tmp" || fail "cannot write the new version of $file"
    fi
    replace "$file"
    ;;
  show)
    [ -e "$file" ] || exit 0
    cat -- "$file" || exit 1
    ;;
  commit)
    copy=${2:-$file.saved}
    new_file_for "$copy"
    if [ -e "$file" ]; then
      cat -- "$file" >> "$tmp" || fail "cannot copy $file"
    fi
    replace "$copy"
    sync
    ;;
  *)
    fail "usage: storage-file.sh get|set|unset|show|commit -- FILE [KEY [VALUE]]"
    ;;
esac
exit 0
