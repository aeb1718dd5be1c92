#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs a configured and built tree into a temporary prefix, checks what
# was installed, and builds and runs the consumer programs of
# tools/consumers/ against it, as an application developer would:
#   - consumer.c with  pkg-config --cflags --libs kzlib kzlog
#   - own_logger.c with pkg-config --cflags --libs kzlib (its own logger)
#   - consumer.c linked with -static as firmware is, with
#     pkg-config --static --libs kzlib kzlog (where the C library's own
#     archive exists)
#   - a CMake project with find_package(kzlib): kzlib::kzlib, kzlib::kzlog,
#     and the archives kzlib::kzlib_static, kzlib::kzlog_static
#   - flavours.c three times: plain, -D_FILE_OFFSET_BITS=64, and
#     -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64; each must get the entry points
#     of its own flavour and read the directory and the times right
# A cross build (armhf) builds the consumers with its compiler, the CMake
# one with the toolchain file for applications that it installs, and runs
# them under its emulator. It also builds an application for the device as
# the README's "Building an application for the device" says: the library
# staged into a sysroot (DESTDIR, prefix /usr), then consumer.c with the
# cross compiler and PKG_CONFIG_SYSROOT_DIR/PKG_CONFIG_LIBDIR, and the CMake
# project with <sysroot>/usr/lib/cmake/kzlib/kzlib-toolchain.cmake, each
# run under qemu.
# Usage: scripts/install_test.sh <build-dir>
set -u

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 <build-dir> (a configured and built tree)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
consumers=$source_dir/tools/consumers
if [ ! -f "$build/kz-consumer.env" ]; then
  echo "install_test: $build/kz-consumer.env is missing; re-run cmake on $build" >&2
  exit 2
fi
# KZ_C_COMPILER, KZ_TOOLCHAIN_FILE, KZ_EMULATOR, KZ_SANITIZE_FLAGS, KZ_VERSION,
# KZ_INTERFACE, KZ_TOOLS
. "$build/kz-consumer.env"

tmp=$(mktemp -d) || exit 1
shm=
trap 'rm -rf "$tmp" ${shm:+"$shm"}' EXIT
prefix=$tmp/prefix
passed=0
failed=0

pass() {
  passed=$((passed + 1))
  echo "ok: $*"
}
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*" >&2
}
finish() {
  echo "install_test: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

if ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  fail "cmake --install $build --prefix $prefix"
  finish
fi
pass "cmake --install into a temporary prefix"

# --- what was installed ----------------------------------------------------
libdir=$(dirname "$(find "$prefix" -name libkzlib.so -print | head -n 1)")
if [ "$libdir" = . ]; then
  fail "no libkzlib.so installed"
  finish
fi
layout_ok=1
for lib in kzlib kzlog; do
  [ "$(readlink "$libdir/lib$lib.so")" = "lib$lib.so.1" ] || layout_ok=0
  [ "$(readlink "$libdir/lib$lib.so.1")" = "lib$lib.so.$KZ_VERSION" ] || layout_ok=0
  [ -f "$libdir/lib$lib.so.$KZ_VERSION" ] && [ ! -L "$libdir/lib$lib.so.$KZ_VERSION" ] || layout_ok=0
  [ -f "$libdir/pkgconfig/$lib.pc" ] || layout_ok=0
  [ -f "$prefix/include/$lib.h" ] || layout_ok=0
done
for f in kzlibConfig.cmake kzlibConfigVersion.cmake kzlibTargets.cmake; do
  [ -f "$libdir/cmake/kzlib/$f" ] || layout_ok=0
done
for lib in kzlib kzlog; do
  [ -f "$libdir/lib$lib.a" ] && [ ! -L "$libdir/lib$lib.a" ] || layout_ok=0
done
# A cross build's toolchain file for applications; none for the host.
if [ -n "$KZ_TOOLCHAIN_FILE" ]; then
  [ -f "$libdir/cmake/kzlib/kzlib-toolchain.cmake" ] || layout_ok=0
else
  [ ! -e "$libdir/cmake/kzlib/kzlib-toolchain.cmake" ] || layout_ok=0
fi
if [ "$KZ_TOOLS" = ON ]; then [ -x "$prefix/bin/kz" ] || layout_ok=0; fi
if [ "$layout_ok" = 1 ]; then
  pass "libraries with SONAME links, archives, headers, pkg-config and CMake package files${KZ_TOOLCHAIN_FILE:+, the toolchain file for applications}, kz"
else
  fail "installed layout:"
  (cd "$prefix" && find . | sort) >&2
fi

# --- pkg-config --------------------------------------------------------------
# Only the installed copy's .pc files are seen.
PKG_CONFIG_LIBDIR=$libdir/pkgconfig
PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
libs=$(pkg-config --libs kzlib | sed "s/ *$//")
cflags=$(pkg-config --cflags kzlib | sed "s/ *$//")
version=$(pkg-config --modversion kzlib)
case " $libs " in
  *" -lkzlib "*)
    case "$libs" in
      *kzlog* | *stdc++*) fail "pkg-config --libs kzlib brings more than the library: $libs" ;;
      *) pass "pkg-config --libs kzlib: $libs" ;;
    esac
    ;;
  *) fail "pkg-config --libs kzlib: $libs" ;;
esac
[ "$cflags" = "-I$prefix/include" ] && [ "$version" = "$KZ_VERSION" ] &&
  [ "$(pkg-config --modversion kzlog)" = "$KZ_VERSION" ] &&
  pass "pkg-config --cflags and --modversion: $cflags, $version" ||
  fail "pkg-config --cflags kzlib: '$cflags', --modversion: '$version'"
# --static adds what the archive needs besides the C library: nothing with
# glibc 2.34 and later, the threads library before.
static_libs=$(pkg-config --static --libs kzlib | sed "s/ *$//")
case "$static_libs" in
  "-L$libdir -lkzlib" | "-L$libdir -lkzlib -pthread" | "-L$libdir -lkzlib -lpthread")
    pass "pkg-config --static --libs kzlib: $static_libs" ;;
  *) fail "pkg-config --static --libs kzlib: $static_libs" ;;
esac
# The interface can be required: 1.2 (this round's) and this one pass, the
# next one fails.
next_interface=${KZ_INTERFACE%.*}.$((${KZ_INTERFACE#*.} + 1))
if pkg-config --atleast-version=1.2 kzlib && pkg-config --atleast-version="$KZ_INTERFACE" kzlib kzlog &&
  ! pkg-config --atleast-version="$next_interface" kzlib; then
  pass "pkg-config --atleast-version=1.2 and $KZ_INTERFACE pass, $next_interface fails ($version)"
else
  fail "pkg-config --atleast-version: 1.2 or $KZ_INTERFACE refused, or $next_interface taken ($version)"
fi

# run PROGRAM: runs a consumer program against the installed libraries only.
run() {
  # shellcheck disable=SC2086 # the emulator is a list of words
  LD_LIBRARY_PATH=$libdir $KZ_EMULATOR "$@" >"$tmp/run.out" 2>"$tmp/run.err"
}

cc=$KZ_C_COMPILER
cc_flags="-std=c99 -Wall -Wextra -Werror -pedantic $KZ_SANITIZE_FLAGS"
# shellcheck disable=SC2046,SC2086
if $cc $cc_flags -o "$tmp/consumer" "$consumers/pkgconfig/consumer.c" \
  $(pkg-config --cflags --libs kzlib kzlog) 2>"$tmp/cc.err"; then
  if run "$tmp/consumer" && grep -Fx "pkg-config consumer ran with libkzlib $KZ_VERSION" "$tmp/run.out" >/dev/null &&
    grep -F "info: Init libkzlib, Version 1.0.0.32, Build at " "$tmp/run.err" >/dev/null &&
    grep -Fx "info: consumer logged through libkzlog" "$tmp/run.err" >/dev/null; then
    pass "consumer.c built with pkg-config kzlib kzlog runs"
  else
    fail "consumer.c: $(cat "$tmp/run.out" "$tmp/run.err")"
  fi
else
  fail "consumer.c does not build: $(cat "$tmp/cc.err")"
fi

# shellcheck disable=SC2046,SC2086
if $cc $cc_flags -o "$tmp/own_logger" "$consumers/pkgconfig/own_logger.c" \
  $(pkg-config --cflags --libs kzlib) 2>"$tmp/cc.err"; then
  if run "$tmp/own_logger" && grep -F "own-logger consumer ran: I Init libkzlib" "$tmp/run.out" >/dev/null &&
    [ ! -s "$tmp/run.err" ]; then
    pass "own_logger.c built with pkg-config kzlib alone runs with its own logger"
  else
    fail "own_logger.c: $(cat "$tmp/run.out" "$tmp/run.err")"
  fi
else
  fail "own_logger.c does not build: $(cat "$tmp/cc.err")"
fi

# needed BINARY: the shared objects it needs, but the dynamic loader (which
# the stack protector's guard brings in on 32-bit ARM), one line.
needed() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld' | sort | tr '\n' ' ' | sed 's/ $//'
}

# --- statically linked, as firmware is -------------------------------------
# The C library's own archive is needed for -static; not in sanitizer builds.
libc_a=$($cc -print-file-name=libc.a 2>/dev/null)
if [ -n "$KZ_SANITIZE_FLAGS" ]; then
  echo "note: a sanitizer build links nothing statically"
elif [ "$libc_a" = libc.a ] || [ ! -f "$libc_a" ]; then
  echo "note: $cc has no libc.a: no -static consumer"
else
  # shellcheck disable=SC2046,SC2086
  if $cc $cc_flags -static -o "$tmp/consumer_static" "$consumers/pkgconfig/consumer.c" \
    $(pkg-config --static --cflags --libs kzlib kzlog) 2>"$tmp/cc.err"; then
    if readelf -l "$tmp/consumer_static" | grep -q 'INTERP' || readelf -d "$tmp/consumer_static" | grep -q NEEDED; then
      fail "consumer.c linked with -static is not static: $(readelf -d "$tmp/consumer_static" | grep NEEDED)"
    elif (unset LD_LIBRARY_PATH; run "$tmp/consumer_static") &&
      grep -Fx "pkg-config consumer ran with libkzlib $KZ_VERSION" "$tmp/run.out" >/dev/null &&
      grep -Fx "info: consumer logged through libkzlog" "$tmp/run.err" >/dev/null; then
      pass "consumer.c linked with -static and pkg-config --static kzlib kzlog runs"
    else
      fail "consumer.c linked with -static: $(cat "$tmp/run.out" "$tmp/run.err")"
    fi
  else
    fail "consumer.c does not link with -static: $(cat "$tmp/cc.err")"
  fi
fi

# --- find_package(kzlib) -----------------------------------------------------------
# cmake_consumer DIR TOOLCHAIN [CMAKE_ARGS...]: configures and builds the
# CMake consumer (the project in $cmake_source) in DIR; a cross build with
# the given toolchain file alone, which names the compilers itself.
cmake_source=$consumers/cmake
cmake_consumer() {
  dir=$1
  toolchain=$2
  shift 2
  set -- -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
  if [ -n "$KZ_SANITIZE_FLAGS" ]; then set -- "$@" -DCMAKE_C_FLAGS="$KZ_SANITIZE_FLAGS"; fi
  if [ -n "$toolchain" ]; then
    set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  else
    set -- "$@" -DCMAKE_C_COMPILER="$cc"
  fi
  cmake -S "$cmake_source" -B "$dir" "$@" >"$dir.log" 2>&1 && cmake --build "$dir" >>"$dir.log" 2>&1
}
# cmake_consumer_runs DIR: both programs ran (run sets the libraries).
cmake_consumer_runs() {
  for program in kzlib_consumer kzlib_consumer_static; do
    if [ "$program" = kzlib_consumer_static ]; then
      got=$(needed "$1/$program")
      case " $got " in
        *libkzlib* | *libkzlog* | *stdc++*)
          fail "CMake consumer with kzlib::kzlib_static needs: $got"
          continue ;;
      esac
    fi
    if run "$1/$program" &&
      grep -Fx "find_package consumer ran with libkzlib $KZ_VERSION" "$tmp/run.out" >/dev/null &&
      grep -Fx "info: consumer logged through libkzlog" "$tmp/run.err" >/dev/null; then
      pass "CMake consumer $program runs${got:+ (needs $got)}"
    else
      fail "CMake consumer $program: $(cat "$tmp/run.out" "$tmp/run.err")"
    fi
    got=
  done
}
# A cross build takes the toolchain file for applications that it installed.
if [ -n "$KZ_TOOLCHAIN_FILE" ]; then
  set -- "$libdir/cmake/kzlib/kzlib-toolchain.cmake"
else
  set -- "" -DCMAKE_PREFIX_PATH="$prefix"
fi
if cmake_consumer "$tmp/cmake-consumer" "$@"; then
  cmake_consumer_runs "$tmp/cmake-consumer"
else
  fail "CMake consumer does not build:"
  cat "$tmp/cmake-consumer.log" >&2
fi
# The consumer asks for find_package(kzlib 1.2); a later interface, or the
# next major version, is refused.
for too_new in "$next_interface" "$((${KZ_INTERFACE%.*} + 1)).0"; do
  cmake_source=$tmp/too-new-src
  mkdir -p "$cmake_source" &&
    printf 'cmake_minimum_required(VERSION 3.20)\nproject(too_new LANGUAGES C)\nfind_package(kzlib %s REQUIRED)\n' \
      "$too_new" >"$cmake_source/CMakeLists.txt"
  if cmake_consumer "$tmp/too-new-$too_new" "$@"; then
    fail "find_package(kzlib $too_new) found kzlib $KZ_VERSION"
  elif grep -q 'Could not find a configuration file for package "kzlib"' "$tmp/too-new-$too_new.log"; then
    pass "find_package(kzlib $too_new) refuses kzlib $KZ_VERSION"
  else
    fail "find_package(kzlib $too_new) failed for another reason:"
    cat "$tmp/too-new-$too_new.log" >&2
  fi
  cmake_source=$consumers/cmake
done

# --- one application in each flavour ---------------------------------------------
# The directory is listed on tmpfs: under qemu-user on a 64-bit host's ext4 the
# 32-bit readdir of a plain build ends at once with EOVERFLOW (a 32-bit
# kernel, as on the device, gives offsets that fit).
if [ -d /dev/shm ] && shm=$(mktemp -d /dev/shm/kzflavours.XXXXXX) && : >"$shm/hello.txt"; then
  list_dir=$shm
  list_want="list: . .. hello.txt"
else
  echo "note: no /dev/shm here: the flavour consumers list no directory"
  shm=
  list_dir=-
  list_want=
fi
time_names="kz_get_subtimeint kz_get_subtimestring kz_get_timestring2 kz_gettimeofday kz_time_decode kz_time_encode"
# imports BINARY: the library's time and directory functions that it calls.
imports() {
  readelf --dyn-syms -W "$1" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' |
    grep -E '^kz_(readdir|gettimeofday|time_decode|time_encode|get_timestring2|get_subtime)' |
    sort | tr '\n' ' ' | sed 's/ $//'
}
plain_time=
plain_off=
for flavour in plain lfs time64; do
  case $flavour in
    plain) defs= ;;
    lfs) defs=-D_FILE_OFFSET_BITS=64 ;;
    time64) defs="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" ;;
  esac
  bin=$tmp/flavours_$flavour
  # shellcheck disable=SC2046,SC2086
  if ! $cc $cc_flags $defs -o "$bin" "$consumers/flavours/flavours.c" \
    $(pkg-config --cflags --libs kzlib kzlog) 2>"$tmp/cc.err"; then
    fail "flavours.c ($flavour) does not build: $(cat "$tmp/cc.err")"
    continue
  fi
  (
    TZ=UTC0
    export TZ
    run "$bin" "$list_dir"
  )
  rc=$?
  echo "flavours.c built $flavour${defs:+ ($defs)}, calls: $(imports "$bin")"
  sed 's/^/    /' "$tmp/run.out"
  sizes=$(sed -n 's/^sizes: time_t \([0-9]*\), off_t \([0-9]*\),.*/\1 \2/p' "$tmp/run.out")
  # What the platform's default is, the plain build tells; the others follow.
  if [ "$flavour" = plain ]; then
    plain_time=${sizes% *}
    plain_off=${sizes#* }
  fi
  case $flavour in
    plain) want_sizes="$plain_time $plain_off" ;;
    lfs) want_sizes="$plain_time 8" ;;
    time64) want_sizes="8 8" ;;
  esac
  readdir_name=kz_readdir
  [ "$flavour" != plain ] && [ "$plain_off" = 4 ] && readdir_name=kz_readdir64
  want_names=$time_names
  [ "$flavour" = time64 ] && [ "$plain_time" = 4 ] &&
    want_names=$(echo "$time_names" | sed 's/\([a-z0-9_]*\)/\1_time64/g')
  want_imports=$(printf '%s\n' $want_names $readdir_name | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$rc" -eq 0 ] && [ "$sizes" = "$want_sizes" ] && [ "$(imports "$bin")" = "$want_imports" ] &&
    { [ -z "$list_want" ] || grep -Fx "$list_want" "$tmp/run.out" >/dev/null; } &&
    grep -Fx "info: flavours consumer ok" "$tmp/run.err" >/dev/null; then
    pass "flavours.c built $flavour: its own entry points, names and times"
  else
    fail "flavours.c built $flavour (exit $rc; sizes '$sizes', want '$want_sizes'; calls '$(imports "$bin")', want '$want_imports'): $(cat "$tmp/run.err")"
  fi
done

# --- the installed kz finds its libraries by itself ---------------------------------
if [ "$KZ_TOOLS" = ON ]; then
  if [ -z "$KZ_SANITIZE_FLAGS" ]; then
    # (and the dynamic loader where the stack protector's guard lives in
    # it, as on 32-bit ARM)
    needed=$(readelf -d "$prefix/bin/kz" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
      grep -v '^ld-' | sort | tr '\n' ' ')
    [ "$needed" = "libc.so.6 libkzlib.so.1 libkzlog.so.1 " ] &&
      pass "kz needs only libc (and its loader), libkzlib and libkzlog" ||
      fail "kz needs: $needed"
  fi
  # shellcheck disable=SC2086
  if env -u LD_LIBRARY_PATH $KZ_EMULATOR "$prefix/bin/kz" version >"$tmp/run.out" 2>"$tmp/run.err" &&
    grep -Fx "libkzlib $KZ_VERSION" "$tmp/run.out" >/dev/null; then
    pass "installed kz runs: $(cat "$tmp/run.out")"
  else
    fail "installed kz: $(cat "$tmp/run.out" "$tmp/run.err")"
  fi
fi

# --- an application for the device, as the README builds one -------------------
# The library staged into a sysroot with the prefix /usr, as
#   make install PLATFORM=armhf DESTDIR=$SYSROOT PREFIX=/usr
# does, then the application built against it both ways and run under qemu.
if [ -n "$KZ_TOOLCHAIN_FILE" ]; then
  sysroot=$tmp/sysroot
  if ! DESTDIR=$sysroot cmake --install "$build" --prefix /usr >"$tmp/stage.log" 2>&1; then
    cat "$tmp/stage.log" >&2
    fail "DESTDIR=$sysroot cmake --install $build --prefix /usr"
    finish
  fi
  stage_libdir=$(dirname "$(find "$sysroot/usr" -name libkzlib.so -print | head -n 1)")
  # With the cross compiler and pkg-config's sysroot variables.
  # shellcheck disable=SC2046,SC2086
  if (PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$stage_libdir/pkgconfig PKG_CONFIG_PATH= &&
    export PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR PKG_CONFIG_PATH &&
    $cc -o "$tmp/device_app" "$consumers/pkgconfig/consumer.c" $(pkg-config --cflags --libs kzlib kzlog)) \
    2>"$tmp/cc.err"; then
    if (libdir=$stage_libdir && run "$tmp/device_app") &&
      grep -Fx "pkg-config consumer ran with libkzlib $KZ_VERSION" "$tmp/run.out" >/dev/null; then
      pass "an application for the device: PKG_CONFIG_SYSROOT_DIR and PKG_CONFIG_LIBDIR on a staged sysroot, run under qemu"
    else
      fail "the application built with PKG_CONFIG_SYSROOT_DIR: $(cat "$tmp/run.out" "$tmp/run.err")"
    fi
  else
    fail "the application does not build with PKG_CONFIG_SYSROOT_DIR=$sysroot: $(cat "$tmp/cc.err")"
  fi
  # And linked with -static, where the cross tree has the C library's archive.
  if [ -n "$libc_a" ] && [ "$libc_a" != libc.a ] && [ -f "$libc_a" ] && [ -z "$KZ_SANITIZE_FLAGS" ]; then
    # shellcheck disable=SC2046,SC2086
    if (PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$stage_libdir/pkgconfig PKG_CONFIG_PATH= &&
      export PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR PKG_CONFIG_PATH &&
      $cc -static -o "$tmp/device_app_static" "$consumers/pkgconfig/consumer.c" \
        $(pkg-config --static --cflags --libs kzlib kzlog)) 2>"$tmp/cc.err"; then
      if (unset LD_LIBRARY_PATH; run "$tmp/device_app_static") &&
        grep -Fx "pkg-config consumer ran with libkzlib $KZ_VERSION" "$tmp/run.out" >/dev/null; then
        pass "an application for the device, linked with -static from the staged sysroot, run under qemu"
      else
        fail "the static application from the staged sysroot: $(cat "$tmp/run.out" "$tmp/run.err")"
      fi
    else
      fail "the application does not link with -static from $sysroot: $(cat "$tmp/cc.err")"
    fi
  fi
  # With the toolchain file for applications that the library installed;
  # ctest runs both programs under the emulator the file names.
  if cmake_consumer "$tmp/device-cmake" "$sysroot/usr/lib/cmake/kzlib/kzlib-toolchain.cmake"; then
    if (unset LD_LIBRARY_PATH; ctest --test-dir "$tmp/device-cmake" --output-on-failure) >"$tmp/ctest.log" 2>&1; then
      pass "an application for the device: $sysroot/usr/lib/cmake/kzlib/kzlib-toolchain.cmake, its programs run by ctest under qemu"
    else
      fail "the application built with the sysroot's toolchain file does not run:"
      cat "$tmp/ctest.log" >&2
    fi
  else
    fail "the application does not build with the sysroot's toolchain file:"
    cat "$tmp/device-cmake.log" >&2
  fi
fi

finish
