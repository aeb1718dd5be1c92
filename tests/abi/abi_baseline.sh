#!/bin/sh
# SPDX-License-Identifier: MIT
# The public ABI of libkzlib and libkzlog against the reference kept in
# tests/abi/baseline/<multiarch triplet>/ (libabigail's abidw, restricted
# to the public headers). The libraries must carry debug information:
# without it abidw records no function types and abidiff passes anything.
#
#   abi_baseline.sh check <dir> <triplet>  compare the libraries built in
#                                          <dir> with the reference; any
#                                          difference, even an addition, fails
#   abi_baseline.sh dump <dir> <out-dir>   write the ABI of the libraries in <dir>
#   abi_baseline.sh update                 build the host and the armhf
#                                          libraries with -g under build/abi/
#                                          and replace the references by their ABI
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
baseline=$top/tests/abi/baseline
libs="libkzlib libkzlog"

# dump <build-dir> <out-dir>: <out-dir>/<lib>.abi for each library, with no
# source location and no path of the build machine in it.
dump() {
  for lib in $libs; do
    so=$1/$lib.so
    [ -f "$so" ] || { echo "abi: $so is missing" >&2; return 1; }
    if ! readelf -S -W "$so" | grep -q ' \.debug_info '; then
      echo "abi: $so has no debug information (build with -g): abidiff would compare nothing" >&2
      return 1
    fi
    abidw --headers-dir "$top/include" --exported-interfaces-only --no-show-locs --no-corpus-path --no-comp-dir-path \
      --type-id-style hash --out-file "$2/$lib.abi.tmp" "$so" || return 1
    # Translation units are named by their source paths: keep them relative.
    sed "s|path='$top/|path='|" "$2/$lib.abi.tmp" >"$2/$lib.abi" && rm -f "$2/$lib.abi.tmp" || return 1
  done
}

case ${1:-} in
  dump)
    [ $# -eq 3 ] || { echo "usage: $0 dump <build-dir> <out-dir>" >&2; exit 2; }
    mkdir -p "$3" && dump "$2" "$3"
    ;;
  check)
    [ $# -eq 3 ] || { echo "usage: $0 check <build-dir> <triplet>" >&2; exit 2; }
    ref=$baseline/$3
    [ -d "$ref" ] || { echo "abi: no reference for $3 in $baseline" >&2; exit 1; }
    tmp=$(mktemp -d) || exit 1
    trap 'rm -rf "$tmp"' EXIT
    dump "$2" "$tmp" || exit 1
    fail=0
    for lib in $libs; do
      if abidiff "$ref/$lib.abi" "$tmp/$lib.abi" >"$tmp/$lib.diff" 2>&1; then
        echo "abi: $lib matches tests/abi/baseline/$3/$lib.abi"
      else
        fail=1
        echo "abi: $lib differs from tests/abi/baseline/$3/$lib.abi:" >&2
        cat "$tmp/$lib.diff" >&2
      fi
    done
    if [ "$fail" -ne 0 ]; then
      echo "abi: if the change is intended, update the reference: make abi-baseline" >&2
    fi
    exit "$fail"
    ;;
  update)
    jobs=${JOBS:-$(nproc)}
    for platform in host armhf; do
      dir=$top/build/abi/$platform
      mkdir -p "$dir" || exit 1
      set -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_BUILD_TESTS=OFF -DKZ_BUILD_TOOLS=OFF
      [ "$platform" = armhf ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake"
      cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" --target kzlib kzlog >>"$dir.log" 2>&1 || {
        cat "$dir.log" >&2
        exit 1
      }
      # The compiler's target, which is the multiarch triplet for these two.
      cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$dir"/CMakeFiles/*/CMakeCCompiler.cmake | head -n 1)
      triplet=$("$cc" -dumpmachine)
      [ -n "$triplet" ] || { echo "abi: no multiarch triplet known for $dir" >&2; exit 1; }
      mkdir -p "$baseline/$triplet" && dump "$dir" "$baseline/$triplet" || exit 1
      echo "abi: wrote tests/abi/baseline/$triplet/ from $dir"
    done
    ;;
  *)
    echo "usage: $0 check <build-dir> <triplet> | dump <build-dir> <out-dir> | update" >&2
    exit 2
    ;;
esac
