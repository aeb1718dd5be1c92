#!/bin/sh
# SPDX-License-Identifier: MIT
# A device build on a machine without the cross compiler, then with it:
#   1. `make PLATFORM=armhf` with the compiler missing from PATH stops before
#      configuring, with one line that names the Debian packages;
#   2. a configure made to fail the same way by hand (the README's plain
#      cmake command) leaves its cache in build/armhf, which CMake would
#      keep failing on;
#   3. with the compiler back, `make PLATFORM=armhf` builds, no make clean
#      needed.
# Usage: make_recovers_test.sh <make> <source-dir>
# Exit: 0 passed, 1 failed, 77 skipped (no armhf cross compiler here).
set -u
make=$1
top=$2
triple=arm-linux-gnueabihf
for tool in cmake ninja $triple-gcc $triple-g++ $triple-readelf; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# Only what this test gives counts (not the caller's settings or make's).
unset PREFIX LIBDIR DESTDIR RUNPATH PLATFORM BUILD MAKEFLAGS MAKELEVEL MFLAGS CC CXX CFLAGS CXXFLAGS LDFLAGS
fail=0

# A PATH with every program of this one but the cross tools.
mkdir "$tmp/bin" || exit 1
old_ifs=$IFS
IFS=:
for dir in $PATH; do
  [ -d "$dir" ] || continue
  for program in "$dir"/*; do
    name=${program##*/}
    case $name in "$triple"-*) continue ;; esac
    [ -x "$program" ] && [ ! -e "$tmp/bin/$name" ] && ln -s "$program" "$tmp/bin/$name"
  done
done
IFS=$old_ifs
build=$tmp/build

# 1. Nothing is configured; one line says what to install.
if PATH=$tmp/bin KZ_INSTALL_MISSING=no "$make" -C "$top" PLATFORM=armhf BUILD="$build" JOBS=4 \
  >"$tmp/1.out" 2>"$tmp/1.err"; then
  echo "FAIL: make PLATFORM=armhf passed without $triple-gcc"
  fail=1
fi
want="make PLATFORM=armhf: missing $triple-gcc, $triple-g++; install with: apt-get install -y gcc-$triple g++-$triple (as root)"
if grep -Fx "$want" "$tmp/1.err" >/dev/null; then
  echo "ok: without the cross compiler: $want"
else
  echo "FAIL: without the cross compiler make said:"
  cat "$tmp/1.out" "$tmp/1.err"
  fail=1
fi
[ ! -e "$build/armhf" ] || { echo "FAIL: make configured $build/armhf all the same"; fail=1; }

# 2. The failed configure by hand: a cache that knows no executable format.
if (cd "$top" && PATH=$tmp/bin cmake -S . -B "$build/armhf" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake) >"$tmp/2.log" 2>&1; then
  echo "FAIL: cmake configured for armhf without $triple-gcc"
  fail=1
elif [ ! -f "$build/armhf/CMakeCache.txt" ]; then
  echo "FAIL: the failed configure left no cache (the case this test is for)"
  fail=1
else
  echo "ok: a configure without the cross compiler failed and left its cache: $(grep -c . "$build/armhf/CMakeCache.txt") lines"
fi

# 3. The compiler back: make builds the device's library and kz.
if "$make" -C "$top" PLATFORM=armhf BUILD="$build" JOBS=4 >"$tmp/3.log" 2>&1 &&
  "$triple-readelf" -h "$build/armhf/libkzlib.so" | grep -q 'Machine: *ARM$' &&
  [ -x "$build/armhf/kz" ]; then
  echo "ok: with the cross compiler back, make PLATFORM=armhf built $build/armhf: $(grep -F 'configuring afresh' "$tmp/3.log")"
else
  echo "FAIL: make PLATFORM=armhf after the failed configure:"
  tail -n 30 "$tmp/3.log"
  fail=1
fi
exit "$fail"
