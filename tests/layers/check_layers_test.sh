#!/bin/sh
# .ci/check-layers on a small tree of its own: it passes the tree as made,
# and each case below, one change to that tree, must make it fail with its
# message.
#   check_layers_test.sh CHECK-LAYERS
set -eu
check=$1
base=$(mktemp -d "${TEST_TMPDIR:-${TMPDIR:-/tmp}}/check-layers.XXXXXX")
trap 'rm -rf "$base"' EXIT

make_tree() {
  rm -rf "$1"; mkdir -p "$1/src/util" "$1/src/low" "$1/src/high"
  cat >"$1/src/CMakeLists.txt" <<'END'
set(QEL_USES_util "" CACHE INTERNAL "")
set(QEL_USES_low "" CACHE INTERNAL "")
set(QEL_USES_high low CACHE INTERNAL "")
END
  cat >"$1/README.md" <<'END'
## Source layout

| Folder | What it holds | May use |
|---|---|---|
| `src/high/` | the top | `low`, `util` |
| `src/low/` | the bottom | `util`, zlib |
| `src/util/` | owners | |

## Next
| `src/other/` | not in the section | |
END
  printf '#include "util/u.h"\n' >"$1/src/util/u.h"
  printf '#include <stddef.h>\n#include "qel.h"\n#include "util/u.h"\n' >"$1/src/low/l.h"
  printf '#include "high/h.h"\n#include "low/l.h"\n  #  include "util/u.h"\n' >"$1/src/high/h.cc"
}

make_tree "$base/tree"
out=$("$check" "$base/tree") || { echo "the tree as made fails:"; echo "$out"; exit 1; }

failed=0
# name@change (a shell command run in the tree)@a text the message holds
# shellcheck disable=SC2016
cases='relative include@printf "#include \"../high/h.h\"\n" >>src/low/l.h@src/low/l.h:4: includes "../high/h.h" by a relative path
relative include in a deeper folder@mkdir src/low/sub && printf "#include \"../../high/h.h\"\n" >src/low/sub/s.cc@src/low/sub/s.cc:1: includes "../../high/h.h" by a relative path
include outside the row@printf "#include \"high/h.h\"\n" >>src/low/l.h@includes "high/h.h", but high/ is not in the row of its folder
include outside the row with angle brackets@printf "#include <high/h.h>\n" >>src/low/l.h@includes "high/h.h", but high/ is not in the row of its folder
folder without a row@mkdir src/new@src/new/ has no row QEL_USES_new
folder without a README row@mkdir src/new && echo "set(QEL_USES_new \"\" CACHE INTERNAL \"\")" >>src/CMakeLists.txt@src/new/ has no row in the README
row without a folder@echo "set(QEL_USES_gone \"\" CACHE INTERNAL \"\")" >>src/CMakeLists.txt@QEL_USES_gone in src/CMakeLists.txt names no folder
README row without a folder@sed -i "s/^| .src.util.. |/| ${q}src\/gone\/${q} | x | |\n&/" README.md@has a row src/gone/, no such folder
README uses a folder more@sed -i "s/| .src.low.. | the bottom | .util., zlib |/| ${q}src\/low\/${q} | the bottom | ${q}high${q}, ${q}util${q} |/" README.md@src/low/: the README'"'"'s "May use" says "high util", the table of uses (and util) "util"
table uses a folder more@sed -i "s/^set(QEL_USES_low \"\"/set(QEL_USES_low high/" src/CMakeLists.txt@src/low/: the README'"'"'s "May use" says "util", the table of uses (and util) "high util"
README leaves out util@sed -i "s/| .low., .util. |/| ${q}low${q} |/" README.md@src/high/: the README'"'"'s "May use" says "low", the table of uses (and util) "low util"'
# The changes write a backquote as ${q}.
q='`'; export q
IFS='
'
for c in $cases; do
  name=${c%%@*}; rest=${c#*@}; change=${rest%%@*}; expect=${rest#*@}
  make_tree "$base/tree"
  (cd "$base/tree" && sh -c "$change")
  if out=$("$check" "$base/tree"); then
    echo "FAIL: $name: the check passed"; failed=1
  elif ! printf '%s\n' "$out" | grep -qF -- "$expect"; then
    echo "FAIL: $name: expected a message with: $expect"; echo "got: $out"; failed=1
  else
    echo "ok: $name"
  fi
done
exit $failed
