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
#   storage-file.sh discard -- FILE [COPY]    copies COPY (default
#                                             FILE.saved) back to FILE and
#                                             syncs; fails without COPY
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
# set and unset write a new file beside FILE, flush it to the disk and move
# it over FILE, so FILE is always either the old or the new version, also
# after a power cut. commit writes its copy COPY the same way and flushes
# COPY's directory after the move, so the copy is on the disk when it
# returns; discard writes FILE from COPY the same way. The new file is
# ".NAME.XXXXXX" in the directory of the file it replaces, made by mktemp(1)
# (coreutils, busybox) as a new file of mode 0600: it never opens anything
# already there, such as a link planted under a name; without mktemp, set,
# unset, commit and discard fail. The flushes use
# sync(1) with file names (coreutils, busybox), or a plain sync where that
# is refused.
#
# set, unset, commit and discard hold an exclusive lock on FILE's
# directory, with flock(1) (util-linux, busybox), from reading a file to the
# move, so writers in several processes at once lose nothing; the example
# method library (methods/file_methods.c) takes the same lock. A writer
# makes its new files only under that lock, so a ".NAME.XXXXXX" of FILE or
# COPY that is there when the lock is taken was left by a writer that was
# killed: each writer removes those (regular files of its own user) first.
# Where flock is not installed, writers are not ordered: of two at the same
# moment, one change may be lost (FILE is still whole), and new files left
# by killed writers stay. Setting "lock_file" in qel.conf orders all of
# qel's operations besides.
#
# FILE's directory must not be writable by others: whoever can write it can
# replace FILE, or plant names beside it.
#
# What cannot be stored fails: a key holding "=", "\n" or "\r", a value
# holding "\n" or "\r", a missing storage file name, or a file that cannot
# be read, locked, written, replaced or flushed; for discard, a COPY that
# is not there. FILE is then left unchanged and the reason is printed on
# standard output, so that qel reports the command's output as a failure of
# SET, UNSET, COMMIT or DISCARD (and logs the reason at INFO). get and show print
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

# The directory that holds $1.
dir_of() {
  case $1 in
    */*) dir=${1%/*}; [ -n "$dir" ] || dir=/ ;;
    *) dir=. ;;
  esac
}

# Takes the lock of $1's directory for the rest of the script (descriptor 9).
locked=
lock_dir_of() {
  command -v flock >/dev/null 2>&1 || return 0
  dir_of "$1"
  { command exec 9<"$dir"; } 2>/dev/null || fail "cannot open the directory of $1"
  flock -x 9 || fail "cannot lock the directory of $1"
  locked=1
}

# Removes the new files ("."NAME".XXXXXX", as mktemp makes them) that killed
# writers left for $1; only under the lock, which every writer holds while
# its new file exists.
sweep() {
  [ -n "$locked" ] || return 0
  dir_of "$1"
  a='[A-Za-z0-9]'
  for stale in "$dir/.${1##*/}."$a$a$a$a$a$a; do
    if [ -f "$stale" ] && [ ! -h "$stale" ] && [ -O "$stale" ]; then
      rm -f -- "$stale"
    fi
  done
}

# Creates a new, empty file for $1 in the same directory, so that mv can
# replace $1 in one step.
new_file_for() {
  dir_of "$1"
  tmp=$(mktemp "$dir/.${1##*/}.XXXXXX" 2>/dev/null) || tmp=
  [ -n "$tmp" ] || fail "cannot create a new file beside $1"
}

# Writes $1 (a file or a directory) to the disk.
flush() {
  sync -- "$1" 2>/dev/null || sync || fail "cannot flush $1 to the disk"
}

# Moves the new file over $1, its data on the disk first.
replace() {
  flush "$tmp"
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
    lock_dir_of "$file"
    sweep "$file"
    sweep "$file.saved"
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
  commit|discard)
    copy=${2:-$file.saved}
    lock_dir_of "$file"
    sweep "$file"
    sweep "$copy"
    if [ "$op" = commit ]; then
      from=$file to=$copy
    else
      [ -e "$copy" ] || fail "there is no committed copy $copy"
      from=$copy to=$file
    fi
    new_file_for "$to"
    if [ -e "$from" ]; then
      cat -- "$from" >> "$tmp" || fail "cannot copy $from"
    fi
    replace "$to"
    dir_of "$to"
    flush "$dir"
    ;;
  *)
    fail "usage: storage-file.sh get|set|unset|show|commit|discard -- FILE [KEY [VALUE]]"
    ;;
esac
exit 0
