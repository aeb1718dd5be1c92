#!/bin/sh
# SPDX-License-Identifier: MIT
# An application linked against an earlier libkzlib.so.1, whose exports had
# no symbol versions, must load and run against this build, whose exports
# carry the version node KZLIB_1.0. This builds the library of that earlier
# release from the repository's history (KZ_COMPAT_BASE), links its
# consumer program against it, and runs that program with this build's
# libraries (under the build's emulator for a cross build).
# Usage: scripts/compat_test.sh <build-dir>
set -u
base=${KZ_COMPAT_BASE:-da18daa}

if [ $# -ne 1 ] || [ ! -f "$1/kz-consumer.env" ]; then
  echo "usage: $0 <build-dir> (a configured and built tree)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
# KZ_C_COMPILER, KZ_TOOLCHAIN_FILE, KZ_EMULATOR, ...
. "$build/kz-consumer.env"

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- the earlier release, unversioned ---------------------------------------
mkdir "$tmp/old"
if ! git -C "$top" archive "$base" 2>/dev/null | tar -x -C "$tmp/old"; then
  echo "compat_test: skipped: commit $base is not in this clone (a shallow clone?)"
  exit 0
fi
old_toolchain=
if [ -n "$KZ_TOOLCHAIN_FILE" ]; then
  old_toolchain=-DCMAKE_TOOLCHAIN_FILE=$tmp/old/cmake/$(basename "$KZ_TOOLCHAIN_FILE")
fi
# shellcheck disable=SC2086
cmake -S "$tmp/old" -B "$tmp/old-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKZ_BUILD_TESTS=OFF \
  -DKZ_BUILD_TOOLS=OFF $old_toolchain >"$tmp/old.log" 2>&1 &&
  cmake --build "$tmp/old-build" --target kzlib kzlog >>"$tmp/old.log" 2>&1 ||
  { cat "$tmp/old.log" >&2; fail "building the library of $base"; }
if readelf --dyn-syms -W "$tmp/old-build/libkzlib.so" | grep -q ' kz_malloc@'; then
  fail "the library of $base already has symbol versions: not the case this test is for"
fi

# --- its consumer, linked against it ---------------------------------------
# Its run path names this build's folder: linked against the old library,
# it loads the new one (the emulator's own library path stays untouched).
"$KZ_C_COMPILER" -o "$tmp/consumer" "$tmp/old/tools/consumers/pkgconfig/consumer.c" \
  -I"$tmp/old/include" -L"$tmp/old-build" -lkzlib -lkzlog -Wl,-rpath,"$build" ||
  fail "compiling the consumer against the library of $base"
if readelf --dyn-syms -W "$tmp/consumer" | grep -E ' UND kz_[a-z_]+@' >/dev/null; then
  fail "the consumer's references are versioned"
fi

# --- run against this build ------------------------------------------------
readelf --dyn-syms -W "$build/libkzlib.so" | grep -q ' kz_malloc@@KZLIB_1.0' ||
  fail "this build's exports are not under KZLIB_1.0"
# shellcheck disable=SC2086
if ! LD_DEBUG=libs $KZ_EMULATOR "$tmp/consumer" >"$tmp/run.out" 2>"$tmp/run.err"; then
  cat "$tmp/run.out" "$tmp/run.err" >&2
  fail "the consumer of $base does not run against this build"
fi
grep -q "pkg-config consumer ran" "$tmp/run.out" || { cat "$tmp/run.out" >&2; fail "no output"; }
grep -q "calling init: $build/libkzlib.so.1" "$tmp/run.err" ||
  { grep libkzlib "$tmp/run.err" >&2; fail "the consumer did not load this build's libkzlib.so.1"; }
echo "compat_test: a consumer linked against the unversioned library of $base runs against this build"
