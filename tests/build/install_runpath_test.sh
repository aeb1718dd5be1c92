#!/bin/sh
# SPDX-License-Identifier: MIT
# The run path of the kz that `make install` configures: none by default
# for a prefix of /usr or /usr/local (the system's own folders, where the
# loader looks), $ORIGIN/../<libdir> for any other; RUNPATH=yes or no
# overrides either. Read from the commands make would run (make -n), so
# nothing is built.
# Usage: install_runpath_test.sh <make> <source-dir>
set -u
make=$1
top=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0
# Only what each case gives counts (not the caller's settings or make's).
unset PREFIX LIBDIR DESTDIR RUNPATH PLATFORM BUILD MAKEFLAGS MAKELEVEL MFLAGS
# make arguments | KZ_TOOL_RUNPATH
while IFS='|' read -r args want; do
  # shellcheck disable=SC2086 # the arguments are words
  got=$("$make" -n -C "$top" install BUILD="$tmp/build" $args 2>&1 |
    sed -n 's/.*-DKZ_TOOL_RUNPATH=\([A-Z]*\).*/\1/p' | sort -u)
  if [ "$got" = "$want" ]; then
    echo "ok: make install $args: KZ_TOOL_RUNPATH=$got"
  else
    echo "FAIL: make install $args: KZ_TOOL_RUNPATH='$got', want $want"
    fail=1
  fi
done <<'CASES'
|OFF
PREFIX=/usr|OFF
PREFIX=/usr/|OFF
PREFIX=/usr/local|OFF
PREFIX=/usr LIBDIR=lib/x86_64-linux-gnu|OFF
PREFIX=/opt/kzlib|ON
PREFIX=/usr/lib/kzlib|ON
PREFIX=/usr RUNPATH=yes|ON
PREFIX=/opt/kzlib RUNPATH=no|OFF
CASES
# A bad value is refused before anything runs.
if "$make" -n -C "$top" install BUILD="$tmp/build" RUNPATH=maybe >"$tmp/out" 2>&1 ||
  ! grep -q 'RUNPATH must be yes or no' "$tmp/out"; then
  echo "FAIL: RUNPATH=maybe was not refused: $(cat "$tmp/out")"
  fail=1
fi
exit "$fail"
