#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every benchmark program of a build (bench/<name>_bench.cc gives the
# program <name>_bench) and prints one table: each benchmark, its baseline,
# both times and the ratio.
#
# Pairing: a baseline run is named like its benchmark with the word
# "Baseline" added to the first part of the name (before any "/argument"),
# as a prefix (after an optional "BM_") or a suffix, with or without an
# underscore; the benchmark itself may carry "Lib_" or "_Lib" there:
#   Cqueue_RoundTrip/64   <->  Baseline_Cqueue_RoundTrip/64
#   BM_StrcpyS_Lib/16     <->  BM_StrcpyS_Baseline/16
#   BM_StrcpyS/16         <->  BM_BaselineStrcpyS/16
# A run without a partner is listed with "-" for its baseline.
# The ratio is the benchmark's real time divided by its baseline's (below 1:
# faster than the baseline). With repetitions the median is taken.
#
# Usage: scripts/bench_table.sh <build-dir> [benchmark options...]
#   e.g. scripts/bench_table.sh build/bench --benchmark_min_time=0.2
# KZ_BENCH_FILTER, if set, is passed as --benchmark_filter.
set -u

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 <build-dir> [benchmark options...]" >&2
  exit 2
fi
build=$1
shift

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

programs=$(find "$build" -maxdepth 2 -type f -name '*_bench' -perm -u+x | sort)
if [ -z "$programs" ]; then
  echo "bench_table: no *_bench programs in $build (configure with -DKZ_BUILD_BENCH=ON and build)" >&2
  exit 1
fi

status=0
for program in $programs; do
  name=$(basename "$program")
  echo "bench_table: running $name" >&2
  if [ -n "${KZ_BENCH_FILTER:-}" ]; then
    "$program" --benchmark_format=json --benchmark_filter="$KZ_BENCH_FILTER" "$@" \
      >"$tmp/$name.json" 2>"$tmp/$name.err"
  else
    "$program" --benchmark_format=json "$@" >"$tmp/$name.json" 2>"$tmp/$name.err"
  fi
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "bench_table: $name failed (exit $rc):" >&2
    cat "$tmp/$name.err" >&2
    status=1
  fi
done

# Google Benchmark writes its JSON one field per line; every field of an
# entry comes after its "name" and before the next entry's.
# shellcheck disable=SC2046
awk '
function flush() {
  if (name == "") return
  if (run_type == "aggregate") {
    if (aggregate != "median") { name = ""; return }
    name = run_name  # "X_median" is the median of the runs of X
  }
  key = prog SUBSEP name
  # A median beats single iterations; otherwise the last iteration stands.
  if (run_type == "aggregate" || !(key in kind) || kind[key] != "aggregate") {
    if (!(key in kind)) { order[++count] = key }
    kind[key] = run_type
    shown[key] = name
    program_of[key] = prog
    if (error) { ns[key] = -1 } else { ns[key] = real * scale[unit] }
  }
  name = ""
}
function value(line) {
  sub(/^[^:]*:[ \t]*/, "", line)
  sub(/,[ \t]*$/, "", line)
  gsub(/^"|"$/, "", line)
  return line
}
# The pairing key: the name without the word Baseline in its first part.
function pair_key(n,    head, tail, i) {
  i = index(n, "/")
  if (i > 0) { head = substr(n, 1, i - 1); tail = substr(n, i) } else { head = n; tail = "" }
  if (sub(/^BM_Baseline_?/, "BM_", head) || sub(/^Baseline_?/, "", head) ||
      sub(/_?Baseline$/, "", head)) { }
  # The library side may carry the word Lib in the same places.
  else if (sub(/^BM_Lib_/, "BM_", head) || sub(/^Lib_/, "", head) || sub(/_Lib$/, "", head)) { }
  return head tail
}
function is_baseline(n,    head, i) {
  i = index(n, "/")
  head = (i > 0) ? substr(n, 1, i - 1) : n
  return head ~ /^(BM_)?Baseline/ || head ~ /Baseline$/
}
function show(t) {
  if (t < 0) return "error"
  if (t >= 1e9) return sprintf("%.3g s", t / 1e9)
  if (t >= 1e6) return sprintf("%.3g ms", t / 1e6)
  if (t >= 1e3) return sprintf("%.3g us", t / 1e3)
  return sprintf("%.3g ns", t)
}
BEGIN { scale["ns"] = 1; scale["us"] = 1e3; scale["ms"] = 1e6; scale["s"] = 1e9 }
FNR == 1 {
  flush()
  prog = FILENAME
  sub(/^.*\//, "", prog)
  sub(/\.json$/, "", prog)
}
/^[ \t]*"name":/ { flush(); name = value($0); run_name = name; run_type = "iteration"; aggregate = ""; error = 0; real = 0; unit = "ns"; next }
/^[ \t]*"run_name":/ { run_name = value($0); next }
/^[ \t]*"run_type":/ { run_type = value($0); next }
/^[ \t]*"aggregate_name":/ { aggregate = value($0); next }
/^[ \t]*"real_time":/ { real = value($0) + 0; next }
/^[ \t]*"time_unit":/ { unit = value($0); next }
/^[ \t]*"error_occurred":[ \t]*true/ { error = 1; next }
END {
  flush()
  # Baselines by program and pairing key.
  for (i = 1; i <= count; ++i) {
    k = order[i]
    if (is_baseline(shown[k])) base[program_of[k] SUBSEP pair_key(shown[k])] = k
  }
  rows = 0
  w1 = length("benchmark"); w3 = length("baseline")
  for (i = 1; i <= count; ++i) {
    k = order[i]
    n = shown[k]
    if (is_baseline(n)) {
      # A baseline without its benchmark still gets a row.
      partner = 0
      for (j = 1; j <= count; ++j) {
        o = order[j]
        if (!is_baseline(shown[o]) && program_of[o] == program_of[k] &&
            pair_key(shown[o]) == pair_key(n)) { partner = 1; break }
      }
      if (partner) continue
      r_name[++rows] = n; r_time[rows] = show(ns[k]); r_base[rows] = "-"; r_btime[rows] = "-"
      r_ratio[rows] = "-"
    } else {
      b = program_of[k] SUBSEP pair_key(n)
      r_name[++rows] = n; r_time[rows] = show(ns[k])
      if (b in base) {
        bk = base[b]
        r_base[rows] = shown[bk]; r_btime[rows] = show(ns[bk])
        r_ratio[rows] = (ns[k] > 0 && ns[bk] > 0) ? sprintf("%.2f", ns[k] / ns[bk]) : "-"
      } else {
        r_base[rows] = "-"; r_btime[rows] = "-"; r_ratio[rows] = "-"
      }
    }
    if (length(r_name[rows]) > w1) w1 = length(r_name[rows])
    if (length(r_base[rows]) > w3) w3 = length(r_base[rows])
  }
  fmt = "%-" w1 "s  %10s  %-" w3 "s  %10s  %6s\n"
  printf fmt, "benchmark", "time", "baseline", "time", "ratio"
  for (i = 1; i <= rows; ++i) printf fmt, r_name[i], r_time[i], r_base[i], r_btime[i], r_ratio[i]
}
' $(for program in $programs; do echo "$tmp/$(basename "$program").json"; done)
exit "$status"
