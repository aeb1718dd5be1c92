#!/bin/sh
# SPDX-License-Identifier: MIT
# The static analysers over the library (src/), the companion logger and the
# kz tool (tools/kz/); the tests are not analysed:
#   tidy      clang-tidy with the configuration in .clang-tidy (the families
#             bugprone, cert, clang-analyzer, concurrency, performance,
#             portability), on the compile commands of a clang build
#   cppcheck  cppcheck --enable=warning,performance,portability with the
#             POSIX library's knowledge, the checks left out in
#             .cppcheck-suppressions
#   warnings  the armhf build with -Wconversion -Wsign-conversion -Wshadow
#             -Wcast-align, warnings as errors
# Each finding is printed as FILE:LINE: with its message; any finding fails
# the step. A finding that is justified is suppressed where it stands, with
# its reason (NOLINTNEXTLINE(check), "cppcheck-suppress id", a diagnostic
# pragma); a check that is noise for the whole library is left out in the
# configuration files, with its reason.
# Missing analysers are installed with apt-get when run as root; otherwise
# the apt-get line is printed.
#
# Usage: scripts/analyse.sh [-j JOBS] [-o DIR] [tidy] [cppcheck] [warnings]
#   (no step named: all three; DIR holds the build folders, build/analyse
#   by default; JOBS defaults to the number of cores)
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/analyse
jobs=${JOBS:-$(nproc)}
usage() {
  echo "usage: $0 [-j JOBS] [-o DIR] [tidy] [cppcheck] [warnings]" >&2
  exit "${1:-2}"
}
while getopts hj:o: opt; do
  case $opt in
    h) usage 0 ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
steps=${*:-tidy cppcheck warnings}
for step in $steps; do
  case $step in
    tidy | cppcheck | warnings) ;;
    *) echo "analyse: unknown step '$step'" >&2; usage ;;
  esac
done
case $jobs in '' | *[!0-9]* | 0) echo "analyse: -j needs a positive number" >&2; usage ;; esac
mkdir -p "$out" || exit 2
out=$(cd "$out" && pwd)
cd "$top" || exit 2

# --- the analysers ----------------------------------------------------------
need_pkgs=""
need() { command -v "$1" >/dev/null 2>&1 || need_pkgs="$need_pkgs $2"; }
need cmake cmake
need ninja ninja-build
for step in $steps; do
  case $step in
    tidy) need clang-tidy clang-tidy; need clang++ clang ;;
    cppcheck) need cppcheck cppcheck; need clang++ clang ;;
    warnings) need arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf ;;
  esac
done
if [ -n "$need_pkgs" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "== analyse: installing:$need_pkgs"
    # shellcheck disable=SC2086 # the packages are words
    { apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq $need_pkgs; } >"$out/install.log" 2>&1 ||
      { cat "$out/install.log"; echo "analyse: apt-get install$need_pkgs failed"; exit 2; }
  else
    echo "analyse: missing analysers; as root: apt-get install -y$need_pkgs"
    exit 2
  fi
fi

passed=0
failed=0
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

# result STEP FINDINGS-FILE: prints the findings (paths from the top) and
# counts the step.
result() {
  sed "s|^$top/||" "$2" | sort -u >"$tmp/$1.findings"
  n=$(grep -c . "$tmp/$1.findings")
  if [ "$n" -eq 0 ]; then
    echo "$1: no finding"
    passed=$((passed + 1))
  else
    echo "$1: $n finding(s):"
    sed 's/^/  /' "$tmp/$1.findings"
    failed=$((failed + 1))
  fi
}

# The compile commands of the library, the logger and kz, built by clang (the
# flags clang-tidy reads), for clang-tidy and cppcheck. Only the generated
# header of the build stamp is made.
compile_db() {
  if ! cmake -S "$top" -B "$out/clang" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    >"$out/clang.configure.log" 2>&1 ||
    ! cmake --build "$out/clang" --target generated/kz_build_stamp.h >>"$out/clang.configure.log" 2>&1; then
    cat "$out/clang.configure.log"
    return 1
  fi
}

# The sources the compile commands name: the library's, the logger's, kz's.
sources() {
  sed -n 's/^ *"file": "\(.*\)",*$/\1/p' "$out/clang/compile_commands.json" |
    grep -E "^$top/(src|tools)/" | grep -v "^$top/tools/tests/" | sort -u
}

for step in $steps; do
  started=$(date +%s)
  case $step in
    tidy)
      echo "== tidy: $(clang-tidy --version | sed -n 's/.*LLVM version \([0-9.]*\).*/clang-tidy \1/p')"
      compile_db || { failed=$((failed + 1)); continue; }
      # One file a job; the findings are its "FILE:LINE:COL: warning:" lines
      # (a header's, found from several files, once).
      sources >"$tmp/sources"
      mkdir "$tmp/tidy"
      # shellcheck disable=SC2016 # expanded by the inner shell
      xargs -P "$jobs" -I{} sh -c 'clang-tidy -p "$1" --quiet --use-color=false "$2" \
        >"$3/$(echo "$2" | tr / _).log" 2>&1' sh "$out/clang" {} "$tmp/tidy" <"$tmp/sources"
      cat "$tmp"/tidy/*.log >"$out/tidy.log" 2>/dev/null
      grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error): ' "$out/tidy.log" >"$tmp/tidy.raw" || :
      result tidy "$tmp/tidy.raw"
      echo "   $(wc -l <"$tmp/sources") sources in $(($(date +%s) - started)) s; the analyser's notes: $out/tidy.log"
      ;;
    cppcheck)
      echo "== cppcheck: $(cppcheck --version)"
      compile_db || { failed=$((failed + 1)); continue; }
      cppcheck --project="$out/clang/compile_commands.json" --file-filter="$top/src/*" --file-filter="$top/tools/kz/*" \
        --library=posix --enable=warning,performance,portability --std=c++20 --inline-suppr \
        --suppressions-list="$top/.cppcheck-suppressions" -j "$jobs" --quiet \
        --template='{file}:{line}: {severity} ({id}): {message}' >"$out/cppcheck.log" 2>&1
      rc=$?
      grep -E '^[^:]+:[0-9]+: ' "$out/cppcheck.log" | sed "s|^\([^/]\)|$top/\1|" >"$tmp/cppcheck.raw" || :
      if [ "$rc" -ne 0 ] && [ ! -s "$tmp/cppcheck.raw" ]; then
        cat "$out/cppcheck.log"
        echo "cppcheck: failed (exit $rc)"
        failed=$((failed + 1))
        continue
      fi
      result cppcheck "$tmp/cppcheck.raw"
      echo "   in $(($(date +%s) - started)) s"
      ;;
    warnings)
      flags="-Wconversion -Wsign-conversion -Wshadow -Wcast-align"
      echo "== warnings: the armhf build ($(arm-linux-gnueabihf-g++ --version | head -n 1)) with $flags, warnings as errors"
      dir=$out/armhf-warnings
      if ! cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKZ_WERROR=ON \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >"$out/warnings.configure.log" 2>&1; then
        cat "$out/warnings.configure.log"
        failed=$((failed + 1))
        continue
      fi
      # Past the first failure (-k 0), so that every finding shows. An object
      # kept from an earlier run was compiled with these flags, warning-free.
      cmake --build "$dir" -j "$jobs" -- -k 0 >"$out/warnings.log" 2>&1
      rc=$?
      grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error): ' "$out/warnings.log" >"$tmp/warnings.raw" || :
      if [ "$rc" -ne 0 ] && [ ! -s "$tmp/warnings.raw" ]; then
        grep -E -B2 -A12 'error|FAILED' "$out/warnings.log" | head -60
        echo "warnings: the build failed (exit $rc)"
        failed=$((failed + 1))
        continue
      fi
      result warnings "$tmp/warnings.raw"
      echo "   in $(($(date +%s) - started)) s"
      ;;
  esac
done
echo "analysers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
