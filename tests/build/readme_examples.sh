#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds every C example of the README (each ```c block) against the built
# library, as an application would: a block with a main function is a
# program, compiled and linked with libkzlib (and libkzlog, unless the
# block defines the logging functions itself); any other block is a
# translation unit, compiled alone. Warnings are errors.
# Usage: readme_examples.sh <README.md> <include-dir> <libkzlib.so> <libkzlog.so> <cc> [<cc-flag>...]
set -u
if [ $# -lt 5 ]; then
  echo "usage: $0 <README.md> <include-dir> <libkzlib.so> <libkzlog.so> <cc> [<cc-flag>...]" >&2
  exit 2
fi
readme=$1
include=$2
kzlib=$3
kzlog=$4
shift 4
# What is left is the compiler with the build's own flags (a sysroot, say).
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# One file per block, example<N>.c, and its first line in the README; a
# #line directive makes the compiler's messages name the README's lines.
awk -v dir="$tmp" -v readme="$readme" '
  !inside && /^```c[ \t]*$/ {
    n++; file = sprintf("%s/example%d.c", dir, n); print n, NR + 1 > (dir "/lines"); inside = 1
    printf "#line %d \"%s\"\n", NR + 1, readme > file; next }
  inside && /^```/ { close(file); inside = 0; next }
  inside { print > file }
  END { if (inside) { print "unterminated block" > "/dev/stderr"; exit 1 } }
' "$readme" || { echo "FAIL: $readme: a C block is not closed"; exit 1; }
if [ ! -s "$tmp/lines" ]; then
  echo "FAIL: no C block found in $readme"
  exit 1
fi

fail=0
programs=0
units=0
while read -r n line; do
  src=$tmp/example$n.c
  where="$readme:$line"
  if grep -Eq '(^|[^A-Za-z0-9_])main[[:space:]]*\(' "$src"; then
    # A program: its own logging functions, or libkzlog's.
    libs="$kzlib $kzlog"
    grep -Eq '(^|[^A-Za-z0-9_])kz_log_err[[:space:]]*\([^)]*\)[[:space:]]*(\{|$)' "$src" && libs=$kzlib
    # shellcheck disable=SC2086 # the libraries are words
    if "$@" -Wall -Wextra -Werror -pthread -I"$include" -o "$tmp/example$n" "$src" $libs >"$tmp/cc.log" 2>&1; then
      programs=$((programs + 1))
    else
      echo "FAIL: the program at $where does not build:"
      cat "$tmp/cc.log"
      fail=1
    fi
  else
    if "$@" -Wall -Wextra -Werror -I"$include" -c -o "$tmp/example$n.o" "$src" >"$tmp/cc.log" 2>&1; then
      units=$((units + 1))
    else
      echo "FAIL: the code at $where does not compile:"
      cat "$tmp/cc.log"
      fail=1
    fi
  fi
done <"$tmp/lines"
echo "README: $programs programs built and linked, $units fragments compiled"
exit "$fail"
