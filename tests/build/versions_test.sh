#!/bin/sh
# SPDX-License-Identifier: MIT
# The version numbers agree wherever they are written: the package version
# (the build's, from kzlib.h) is the Debian changelog's; the newest symbol
# version of the library is the interface the package version names (a
# newer one: a program that requires the interface would miss calls it
# has; an older one: the package promises calls it lacks); and the
# Debian symbols files date each symbol with the interface of its version
# node (name@KZLIB_1.N: 1.N), so a package built against a call depends on
# a library that has it.
# Usage: versions_test.sh <source-dir> <package-version>
set -u
top=$1
version=$2
fail=0
say() { printf '%s\n' "$*"; }

interface=$(echo "$version" | cut -d. -f1,2)
header=$(sed -n 's/^#define KZLIB_VERSION_STRING "\(.*\)"$/\1/p' "$top/include/kzlib.h")
[ "$header" = "$version" ] || { say "FAIL: kzlib.h says $header, the build $version"; fail=1; }
changelog=$(sed -n '1s/^libkzlib (\([^)]*\)).*/\1/p' "$top/debian/changelog")
[ "$changelog" = "$version" ] || { say "FAIL: debian/changelog says $changelog, the build $version"; fail=1; }

# newer A B: A is a later MAJOR.MINOR than B.
newer() {
  [ "${1%.*}" -gt "${2%.*}" ] || { [ "${1%.*}" -eq "${2%.*}" ] && [ "${1#*.}" -gt "${2#*.}" ]; }
}

# map_nodes MAP PREFIX: the MAJOR.MINOR of each version node of a script.
map_nodes() { sed -n "s/^$2_\([0-9]*\.[0-9]*\) *{.*/\1/p" "$1"; }

newest=
for node in $(map_nodes "$top/src/kzlib.map" KZLIB); do
  if newer "$node" "$interface"; then
    say "FAIL: src/kzlib.map has KZLIB_$node, newer than the interface $interface of the package version $version"
    fail=1
  fi
  if [ -z "$newest" ] || newer "$node" "$newest"; then newest=$node; fi
done
if [ "$newest" != "$interface" ]; then
  say "FAIL: the newest node of src/kzlib.map is KZLIB_$newest, not the interface $interface of the package version $version"
  fail=1
fi

# check_symbols FILE MAP PREFIX: every line dated with its node's version,
# and every node of the map listed.
check_symbols() {
  bad=$(awk -v prefix="$3" '
    $1 ~ "@" prefix "_" {
      node = $1; sub(/.*@/, "", node); sub(prefix "_", "", node)
      if ($2 != node) print "    " $0 "   (want " node ")"
    }' "$1")
  if [ -n "$bad" ]; then
    say "FAIL: $(basename "$1") dates $(echo "$bad" | wc -l) symbols otherwise than their version node:"
    echo "$bad" | head -n 10
    fail=1
  fi
  for node in $(map_nodes "$2" "$3"); do
    grep -qx " $3_$node@$3_$node $node" "$1" ||
      { say "FAIL: $(basename "$1") has no line ' $3_$node@$3_$node $node'"; fail=1; }
  done
}
check_symbols "$top/debian/libkzlib1.symbols" "$top/src/kzlib.map" KZLIB
check_symbols "$top/debian/libkzlog1.symbols" "$top/src/kzlog/kzlog.map" KZLOG

[ "$fail" -eq 0 ] &&
  say "ok: package version $version (interface $interface) in kzlib.h and debian/changelog; symbol versions $(map_nodes "$top/src/kzlib.map" KZLIB | tr '\n' ' ')dated by their node"
exit "$fail"
