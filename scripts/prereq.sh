#!/bin/sh
# SPDX-License-Identifier: MIT
# What a target of the Makefile needs on this machine, looked for before
# anything is configured. What is missing is installed with apt-get when
# this runs as root (as make check does), unless KZ_INSTALL_MISSING=no;
# otherwise one line names the Debian packages and the command that
# installs them, and the script exits 2.
#
# Usage: scripts/prereq.sh <label> <need>...
#   <label>  how the caller is named in the message ("make PLATFORM=armhf")
#   <need>   build          cmake, ninja and a C and a C++20 compiler for the
#                           host (CC and CXX when they are set)
#            cross-<target> the compilers of cmake/<target>-toolchain.cmake:
#                           CC and CXX when they are set (a device SDK's),
#                           else Debian's <triplet>-gcc and <triplet>-g++
#            fuzz           clang and clang++ with libFuzzer's run time
#            abi            libabigail's abidw and abidiff
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <label> <need>..." >&2; exit 2; }
label=$1
shift

missing=""   # the programs not found, for the message
packages=""  # the Debian packages that bring them
# lack <what> [<package>]: a program given by CC or CXX has no package.
lack() {
  case ", $missing, " in *", $1, "*) ;; *) missing="${missing:+$missing, }$1" ;; esac
  [ -n "${2:-}" ] || return 0
  case " $packages " in *" $2 "*) ;; *) packages="$packages $2" ;; esac
}
have() { command -v "$1" >/dev/null 2>&1; }
# first_word "cc --sysroot=/x": the program of a command line such as CC.
# shellcheck disable=SC2086 # split into words on purpose
first_word() { set -f; set -- $1; set +f; echo "${1:-}"; }

# compiler <command> <package> <language flags...>: the command runs and
# takes the flags (a C++ compiler that knows no -std=c++20 is too old). An
# empty package: the command came from CC or CXX.
compiler() {
  program=$(first_word "$1")
  pkg=$2
  from=""
  [ -n "$pkg" ] || from=" (from CC or CXX)"
  shift 2
  if ! have "$program"; then
    lack "$program$from" "$pkg"
  elif ! echo "" | "$program" "$@" -E - >/dev/null 2>&1; then
    lack "$program$from, which does not take $*" "$pkg"
  fi
}

check() {
  case $1 in
  build)
    have cmake || lack cmake cmake
    have ninja || lack ninja ninja-build
    if [ -n "${CC:-}" ]; then compiler "$CC" "" -x c; elif ! have cc && ! have gcc && ! have clang; then
      lack cc gcc
    fi
    if [ -n "${CXX:-}" ]; then compiler "$CXX" "" -x c++ -std=c++20
    elif have c++; then compiler c++ g++ -x c++ -std=c++20
    elif have g++; then compiler g++ g++ -x c++ -std=c++20
    elif have clang++; then compiler clang++ clang -x c++ -std=c++20
    else lack c++ g++
    fi
    ;;
  cross-*)
    target=${1#cross-}
    toolchain=$top/cmake/$target-toolchain.cmake
    [ -f "$toolchain" ] || { echo "$label: no cmake/$target-toolchain.cmake" >&2; exit 2; }
    triple=$(sed -n 's/^set(KZ_CROSS_TRIPLE \([^ )]*\))$/\1/p' "$toolchain")
    have cmake || lack cmake cmake
    have ninja || lack ninja ninja-build
    # A device SDK's environment sets both; Debian's cross compilers else.
    if [ -n "${CC:-}" ]; then compiler "$CC" "" -x c; else compiler "$triple-gcc" "gcc-$triple" -x c; fi
    if [ -n "${CXX:-}" ]; then
      compiler "$CXX" "" -x c++ -std=c++20
    else
      compiler "$triple-g++" "g++-$triple" -x c++ -std=c++20
    fi
    ;;
  fuzz)
    have cmake || lack cmake cmake
    have ninja || lack ninja ninja-build
    have clang++ || lack clang++ clang
    if have clang; then
      # libFuzzer's run time comes apart from clang, in the package of its
      # major version.
      major=$(clang -dumpversion 2>/dev/null | sed 's/\..*//')
      echo 'int LLVMFuzzerTestOneInput(const char *d, unsigned long n) { return d == 0 && n; }' |
        clang -x c - -fsanitize=fuzzer -o /dev/null >/dev/null 2>&1 ||
        lack "libFuzzer (clang -fsanitize=fuzzer)" "libclang-rt-${major:-14}-dev"
    else
      lack clang clang
    fi
    ;;
  abi)
    have abidw || lack abidw abigail-tools
    have abidiff || lack abidiff abigail-tools
    ;;
  *)
    echo "$label: unknown need '$1'" >&2
    exit 2
    ;;
  esac
}

for need in "$@"; do check "$need"; done
[ -z "$missing" ] && exit 0

if [ -z "$packages" ]; then
  echo "$label: missing $missing" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ] && [ "${KZ_INSTALL_MISSING:-yes}" != no ] && have apt-get; then
  echo "== $label: installing$packages (for $missing)"
  # shellcheck disable=SC2086 # the packages are words
  if ! { apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq $packages; }; then
    echo "$label: apt-get install$packages failed" >&2
    exit 2
  fi
  missing=""
  packages=""
  for need in "$@"; do check "$need"; done
  [ -z "$missing" ] && exit 0
  echo "$label: still missing after the install: $missing" >&2
  exit 2
fi
echo "$label: missing $missing; install with: apt-get install -y$packages (as root)" >&2
exit 2
