#!/bin/sh
# SPDX-License-Identifier: MIT
# The archives installed for static linking, libkzlib.a and libkzlog.a, put
# into a program no global name that could meet one of the program's own:
#  - their C names are exactly the exported functions (of the expected-
#    exports files for libkzlib.a, of src/kzlog/kzlog.map for libkzlog.a);
#  - every other global name is a C++ name in the library's namespace
#    (kz::), which no C program and no other C++ library defines;
#  - they reference no C++ run time (no libstdc++ or libsupc++ name), so a
#    C program links them with the C driver.
# Usage: check_archive.sh <libkzlib.a> <libkzlog.a> <kzlog.map> <exports.txt> [<more-exports.txt>...]
# In the lists, '#' starts a comment and "@@NODE" names a version node.
set -u
if [ $# -lt 4 ]; then
  echo "usage: $0 <libkzlib.a> <libkzlog.a> <kzlog.map> <exports.txt> [<more-exports.txt>...]" >&2
  exit 2
fi
kzlib=$1
kzlog=$2
kzlog_map=$3
shift 3
fail=0
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

say() { echo "archive: $*" >&2; fail=1; }

sed -e 's/#.*//' -e 's/@@.*//' -e 's/[[:space:]]//g' "$@" | grep -v '^$' | sort -u >"$tmp/kzlib.expected"
sed -n '/global:/,/local:/p' "$kzlog_map" | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' |
  sort -u >"$tmp/kzlog.expected"

# check ARCHIVE NAME: its global names against NAME.expected.
check() {
  archive=$1
  name=$2
  [ -f "$archive" ] || { say "$archive is missing"; return; }
  readelf -s -W "$archive" >"$tmp/$name.syms" 2>"$tmp/$name.err" || {
    say "readelf $archive: $(cat "$tmp/$name.err")"
    return
  }
  # Columns: Num: Value Size Type Bind Vis Ndx Name
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "UNIQUE") && $8 != "" { print $8 }' \
    "$tmp/$name.syms" | sort -u >"$tmp/$name.defined"
  awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && $8 != "" { print $8 }' "$tmp/$name.syms" | sort -u >"$tmp/$name.undefined"
  [ -s "$tmp/$name.defined" ] || { say "$archive defines no global name"; return; }

  grep -v '^_Z' "$tmp/$name.defined" >"$tmp/$name.c" || :
  if ! cmp -s "$tmp/$name.c" "$tmp/$name.expected"; then
    say "the C names of $archive differ from its exports (< archive, > exports):"
    diff "$tmp/$name.c" "$tmp/$name.expected" >&2
  fi
  # C++ names, demangled one a line, must all be in namespace kz.
  grep '^_Z' "$tmp/$name.defined" | c++filt >"$tmp/$name.cxx" || :
  if grep -v -E '^((vtable|typeinfo|typeinfo name|guard variable) for )?kz::' "$tmp/$name.cxx" >"$tmp/$name.stray"; then
    say "$archive defines C++ names outside the library's namespace:"
    cat "$tmp/$name.stray" >&2
  fi
  # (what one member needs from another is not a need of the archive)
  if comm -23 "$tmp/$name.undefined" "$tmp/$name.defined" | grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' >"$tmp/$name.runtime"; then
    say "$archive needs the C++ run time:"
    c++filt <"$tmp/$name.runtime" >&2
  fi
  echo "$(basename "$archive"): $(wc -l <"$tmp/$name.c") C names (the exports), $(wc -l <"$tmp/$name.cxx") in namespace kz"
}

check "$kzlib" kzlib
check "$kzlog" kzlog
exit "$fail"
