#!/bin/sh
# SPDX-License-Identifier: MIT
# The device's instruction counts: each row of bench/insn/harness.c, the
# library's call and its peer, as instructions per call of the armhf build
# under qemu-arm. Deterministic: qemu runs one instruction per translated
# block (-singlestep) and logs every block it executes (-d exec,nochain);
# the log's lines are the instructions. Each side runs twice, with N1 and N2
# calls (numbers of as many digits, which the harness reads alike), and
# (count(N2) - count(N1)) / (N2 - N1) is what one iteration of its loop
# executes, from which the empty loop's is subtracted. The library
# is the armhf release build (in the given folder, shared with
# bench/footprint.sh); each group of peers is a shared object of its own
# (bench/insn/peers.c), so both sides are called through the harness's PLT;
# the environment is fixed and small (env -i: PATH, LANG=C, TZ a rule), and
# the rows that read the wall clock start 50 ms after one of its seconds
# begins, and take the fewer of two runs (one that met a new second all
# the same did more).
# Skipped with a message when the cross compiler or qemu-arm is missing.
#
# Usage: bench/insn_table.sh <build-dir> [jobs]
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: $0 <build-dir> [jobs]}
jobs=${2:-5}
triple=arm-linux-gnueabihf
sysroot=/usr/$triple
n1=${KZ_INSN_N1:-16}
n2=${KZ_INSN_N2:-80}
tz=${KZ_INSN_TZ:-CET-1CEST,M3.5.0,M10.5.0/3}

for tool in $triple-gcc qemu-arm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "insn_table: $tool missing (apt-get install gcc-$triple qemu-user): skipped"
    exit 0
  fi
done

# shellcheck source=bench/armhf_release.sh
. "$top/bench/armhf_release.sh"
armhf_release "$top" "$dir" "$jobs" insn_table || exit 1

out=$dir/insn
mkdir -p "$out" || exit 1
cflags="-O2 -std=gnu11 -fPIC"
for peer in text ring url cksum time; do
  # shellcheck disable=SC2086
  $triple-gcc $cflags -shared -DKZ_PEER_$(echo $peer | tr a-z A-Z) -o "$out/libkzpeer_$peer.so" \
    "$top/bench/insn/peers.c" -lpthread || exit 1
done
# The harness finds the libraries beside it (a run path of $ORIGIN), so that
# the environment it runs in holds nothing that depends on the folders.
cp -L "$dir/libkzlib.so.1" "$out/libkzlib.so.1" || exit 1
# shellcheck disable=SC2086,SC2016
$triple-gcc $cflags -I"$top/include" -o "$out/harness" "$top/bench/insn/harness.c" \
  -L"$dir" -L"$out" -lkzlib -lkzpeer_text -lkzpeer_ring -lkzpeer_url -lkzpeer_cksum -lkzpeer_time \
  -Wl,--no-as-needed -lpthread -Wl,-rpath,'$ORIGIN' || exit 1

# count ROW SIDE N: the instructions of one whole run.
count() {
  log="$(cd "$out" && pwd)/trace.$$"
  # Run as ./harness from its folder: the program's name and environment,
  # which lie on its stack, are then the same whatever the build folder, and
  # so is the alignment of the strings the C library walks.
  (cd "$out" && env -i PATH=/usr/bin:/bin LANG=C TZ="$tz" \
    qemu-arm -L "$sysroot" -singlestep -d exec,nochain -D "$log" ./harness "$1" "$2" "$3" </dev/null) ||
    { echo "insn_table: $1 $2 failed" >&2; rm -f "$log"; echo 0; return; }
  grep -c '^Trace' "$log"
  rm -f "$log"
}
# fewest ROW SIDE N TRIES: the fewest instructions of TRIES runs. A run of a
# row that reads the wall clock can still meet a new second (on a slow or
# busy machine), whose first decoding does more: never fewer.
fewest() {
  best=""
  i=0
  while [ "$i" -lt "$4" ]; do
    c=$(count "$1" "$2" "$3")
    if [ -z "$best" ] || [ "$c" -lt "$best" ]; then best=$c; fi
    i=$((i + 1))
  done
  echo "$best"
}
# per ROW SIDE CLOCK: instructions of one iteration, to a tenth.
per() {
  tries=1
  [ "${3:-0}" = 1 ] && tries=2
  c1=$(fewest "$1" "$2" "$n1" "$tries")
  c2=$(fewest "$1" "$2" "$n2" "$tries")
  awk -v a="$c1" -v b="$c2" -v n="$((n2 - n1))" 'BEGIN { printf "%.1f", (b - a) / n }'
}

empty=$(per empty lib)
printf '%-36s %10s %10s %7s\n' row library peer ratio
env -i qemu-arm -L "$sysroot" "$out/harness" --list |
  while IFS='|' read -r id text clock; do
    [ "$id" = empty ] && continue
    lib=$(per "$id" lib "$clock")
    peer=$(per "$id" peer "$clock")
    awk -v t="$text" -v l="$lib" -v p="$peer" -v e="$empty" 'BEGIN {
      l -= e; p -= e
      printf "%-36s %10.1f %10.1f %7s\n", t, l, p, (p > 0 ? sprintf("%.2f", l / p) : "-")
    }'
  done
echo "(instructions per call, armhf under qemu-arm; the empty loop, $empty per iteration, subtracted)"
