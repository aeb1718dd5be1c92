#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks that a build made with a device SDK's compiler and sysroot used
# them and nothing else:
#  - the SDK's compiler (the recording wrapper sdk-cc) compiled every object
#    and linked every program and shared object of the build;
#  - every header any object was compiled from (ninja's dependency records)
#    lies in the sysroot, in the project's own tree, or among the compiler's
#    own headers (stddef.h, stdarg.h, ...);
#  - under the build's emulator, a program of the build loads the sysroot's
#    loader and C library.
# Usage: check_sdk_build.sh <build-dir> <sysroot> <wrapper-log>
set -u
[ $# -eq 3 ] || { echo "usage: $0 <build-dir> <sysroot> <wrapper-log>" >&2; exit 2; }
build=$(cd "$1" && pwd -P)
sysroot=$(cd "$2" && pwd -P)
log=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd -P)
fail=0
say() { echo "SDK: $*" >&2; fail=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

[ -s "$log" ] || { say "the wrapper recorded no call in $log"; exit 1; }

# --- the wrapper built everything -----------------------------------------
(cd "$build" && ninja -t targets all) >"$tmp/targets" || { say "ninja -t targets failed"; exit 1; }
# Objects come from *_COMPILER__* rules; programs and shared objects from the
# executable and shared-library link rules (archives are made by ar).
sed -n 's/^\(.*\): [A-Z]*_COMPILER__.*/\1/p' "$tmp/targets" >"$tmp/objects"
sed -n 's/^\(.*\): [A-Z]*_\(EXECUTABLE\|SHARED_LIBRARY\)_LINKER__.*/\1/p' "$tmp/targets" >"$tmp/linked"
# Outputs named with -o in the calls recorded in the build folder (where
# ninja runs the compiler).
awk -F '\t' -v dir="$build" '$1 == dir { print $2 }' "$log" | tr ' ' '\n' |
  awk 'prev == "-o" { print } { prev = $0 }' | sort -u >"$tmp/recorded"
# Only what was built: targets left out of "all" are listed too.
cat "$tmp/objects" "$tmp/linked" | (cd "$build" && while read -r f; do [ -e "$f" ] && echo "$f"; done) |
  sort -u >"$tmp/outputs"
comm -23 "$tmp/outputs" "$tmp/recorded" >"$tmp/missed"
if [ -s "$tmp/missed" ]; then
  say "made without the SDK's compiler ($(wc -l <"$tmp/missed") outputs):"
  head -20 "$tmp/missed" >&2
fi
objects=$(grep -c -F -x -f "$tmp/objects" "$tmp/outputs")
linked=$(grep -c -F -x -f "$tmp/linked" "$tmp/outputs")
[ "$objects" -gt 0 ] && [ "$linked" -gt 0 ] || say "no object or no linked output found in the build"

# --- where the headers came from --------------------------------------------
resource=$(clang -print-resource-dir) || { say "clang -print-resource-dir failed"; exit 1; }
resource=$(cd "$resource" && pwd -P)
(cd "$build" && ninja -t deps) >"$tmp/deps" || { say "ninja -t deps failed"; exit 1; }
grep -q 'VALID' "$tmp/deps" || say "ninja recorded no dependencies"
sed -n 's/^    //p' "$tmp/deps" | sort -u | while read -r dep; do
  case $dep in
    /*) path=$dep ;;
    *) path=$build/$dep ;;
  esac
  real=$(realpath -m "$path")
  case $real in
    "$sysroot"/*) echo "sysroot $real" ;;
    "$resource"/include/*) echo "compiler $real" ;;
    "$build"/*) echo "project $real" ;;
    "$source_dir"/*) echo "project $real" ;;
    *) echo "outside $real" ;;
  esac
done >"$tmp/headers"
if grep -q '^outside ' "$tmp/headers"; then
  say "headers from outside the sysroot and the compiler's own:"
  sed -n 's/^outside //p' "$tmp/headers" | head -20 >&2
fi
from_sysroot=$(grep -c '^sysroot ' "$tmp/headers")
from_compiler=$(grep -c '^compiler ' "$tmp/headers")
# The C++ standard library and GoogleTest are among the sysroot's headers.
grep -q "^sysroot $sysroot/usr/include/c++/" "$tmp/headers" ||
  say "no C++ standard library header came from the sysroot"
grep -q "^sysroot .*/gtest/gtest.h$" "$tmp/headers" || say "GoogleTest's headers did not come from the sysroot"

# --- the loader and C library the programs run with ------------------------
# KZ_EMULATOR: how the build runs its programs.
. "$build/kz-consumer.env"
program=$(sed -n 's/^\(.*\/kz\|kz\): C_EXECUTABLE_LINKER__.*/\1/p' "$tmp/targets" | head -n 1)
if [ -n "$program" ]; then
  # shellcheck disable=SC2086
  # qemu hands QEMU_SET_ENV to the program alone, not to its own loader.
  (cd "$build" && QEMU_SET_ENV=LD_DEBUG=libs $KZ_EMULATOR "./$program" version) >/dev/null 2>"$tmp/ld_debug"
  libc=$(sed -n 's/.*calling init: \(.*\/libc\.so\.6\)$/\1/p' "$tmp/ld_debug" | head -n 1)
  case $libc in
    "$sysroot"/*) ;;
    *) say "kz ran with the C library '$libc', not the sysroot's" ;;
  esac
else
  say "no kz program in the build"
fi

if [ "$fail" -eq 0 ]; then
  echo "SDK build: $objects objects and $linked programs and shared objects by the SDK's compiler;" \
    "headers: $from_sysroot from the sysroot, $from_compiler the compiler's own" \
    "($(sed -n 's/^compiler .*\/include\///p' "$tmp/headers" | tr '\n' ' ' | sed 's/ $//'));" \
    "kz ran with $libc"
fi
exit "$fail"
