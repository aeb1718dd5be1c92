#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's first way to link an application, run as written: the
# indented commands after "## Linking an application" (a cc line and the
# program's start), from a folder laid out as the source tree after
# `make` (include/ and build/release/ pointing at this build), with a
# small app.c and no LD_LIBRARY_PATH. The program must start and log the
# banner through libkzlog.
# Usage: readme_link_line.sh <README.md> <include-dir> <library-dir> <cc>
set -u
[ $# -eq 4 ] || { echo "usage: $0 <README.md> <include-dir> <library-dir> <cc>" >&2; exit 2; }
readme=$1 include=$2 libdir=$3 cc=$4
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# The first indented block of the section: its lines, the four spaces off.
awk '
  /^## / { on = ($0 == "## Linking an application"); next }
  on && /^    / { block = 1; sub(/^    /, ""); print; next }
  on && block { exit }' "$readme" >"$tmp/commands"
if ! grep -q '^cc ' "$tmp/commands"; then
  echo "FAIL: no cc line in the first block of \"Linking an application\" in $readme"
  exit 1
fi

mkdir -p "$tmp/tree/build" || exit 1
ln -s "$include" "$tmp/tree/include" && ln -s "$libdir" "$tmp/tree/build/release" || exit 1
cat >"$tmp/tree/app.c" <<'EOF'
#include <stdio.h>
#include "kzlib.h"

int main(void)
{
    kzlib_show_version();
    puts("app ran");
    return 0;
}
EOF
# The commands as a user types them, with this build's compiler for cc.
sed "s|^cc |\"\$KZ_CC\" |" "$tmp/commands" >"$tmp/run.sh"
if (cd "$tmp/tree" && env -u LD_LIBRARY_PATH KZ_CC="$cc" sh -e "$tmp/run.sh") >"$tmp/out" 2>"$tmp/err" &&
  grep -qx "app ran" "$tmp/out" && grep -q "^info: Init libkzlib, Version " "$tmp/err"; then
  echo "ok: the README's link line builds a program that runs without an install:"
  sed 's/^/    /' "$tmp/commands"
else
  echo "FAIL: the README's link line, run from the top of a built tree:"
  sed 's/^/    /' "$tmp/commands"
  cat "$tmp/out" "$tmp/err"
  exit 1
fi
