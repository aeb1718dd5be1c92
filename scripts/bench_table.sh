#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every benchmark program of a build (bench/<name>_bench.cc gives the
# program <name>_bench) and prints one table: each benchmark, its baselines,
# their times (and rates, where a benchmark reports bytes per second) and
# the ratios.
#
# Pairing: a baseline run is named like its benchmark with the word
# "Baseline" added to the first part of the name (before any "/argument"),
# as a prefix (after an optional "BM_") or a suffix, with or without an
# underscore; a suffix may be followed by "_<peer>" when a benchmark has
# several baselines (the peer's name may hold underscores itself); the
# benchmark itself may carry "Lib_" or "_Lib" there:
#   Cqueue_RoundTrip/64   <->  Baseline_Cqueue_RoundTrip/64
#   BM_StrcpyS_Lib/16     <->  BM_StrcpyS_Baseline/16
#   BM_StrcpyS/16         <->  BM_BaselineStrcpyS/16
#   BM_UrlSplit/0         <->  BM_UrlSplit_Baseline_libcurl/0,
#                              BM_UrlSplit_Baseline_uriparser/0
#   BM_TimeDecode/1/6     <->  BM_TimeDecode_Baseline_localtime/1/6,
#                              BM_TimeDecode_Baseline_localtime_r/1/6
# A benchmark gets one row per baseline; one without a partner is listed
# with "-" for its baseline. The ratio is the benchmark's real time divided
# by its baseline's (below 1: faster than the baseline). With repetitions
# the median is taken.
#
# Without benchmark options each program runs KZ_BENCH_REPS (default 7)
# repetitions in random interleaved order, each of at least
# KZ_BENCH_MIN_TIME seconds (default 0.05), and the medians are compared.
# cqueue_bench, whose contended runs have up to 16 threads, runs pinned
# with taskset to the cores KZ_BENCH_CORES (default 0-7; needs 8 cores).
# The programs of one thread that start no process (checksum, ip, text,
# time, url) run pinned to the one core KZ_BENCH_CORE (default 2), so that
# a move between cores does not land in one side's figure; net_bench and
# process_bench, whose peers and commands run beside them, run unpinned.
#
# With KZ_BENCH_INSN_DIR set, the device's instruction-count table
# (bench/insn_table.sh, armhf under qemu-arm, built in that folder with
# KZ_BENCH_JOBS jobs) follows.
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

if [ $# -eq 0 ]; then
  set -- --benchmark_repetitions="${KZ_BENCH_REPS:-7}" --benchmark_enable_random_interleaving=true \
    --benchmark_min_time="${KZ_BENCH_MIN_TIME:-0.05}"
fi

cores=${KZ_BENCH_CORES:-0-7}
core=${KZ_BENCH_CORE:-2}
status=0
for program in $programs; do
  name=$(basename "$program")
  pin=""
  if [ "$name" = cqueue_bench ]; then
    if command -v taskset >/dev/null 2>&1 && [ "$(nproc --all)" -ge 8 ]; then
      pin="taskset -c $cores"
      echo "bench_table: running $name pinned to cores $cores" >&2
    else
      echo "bench_table: running $name unpinned (taskset missing or fewer than 8 cores)" >&2
    fi
  elif [ "$name" != net_bench ] && [ "$name" != process_bench ] && command -v taskset >/dev/null 2>&1; then
    pin="taskset -c $core"
    echo "bench_table: running $name pinned to core $core" >&2
  else
    echo "bench_table: running $name" >&2
  fi
  if [ -n "${KZ_BENCH_FILTER:-}" ]; then
    $pin "$program" --benchmark_format=json --benchmark_filter="$KZ_BENCH_FILTER" "$@" \
      >"$tmp/$name.json" 2>"$tmp/$name.err"
  else
    $pin "$program" --benchmark_format=json "$@" >"$tmp/$name.json" 2>"$tmp/$name.err"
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
    program_rank[key] = programs
    if (error) { ns[key] = -1 } else { ns[key] = real * scale[unit] }
    rate[key] = error ? 0 : bytes
    family[key] = family_index; instance[key] = instance_index
  }
  name = ""
}
function value(line) {
  sub(/^[^:]*:[ \t]*/, "", line)
  sub(/,[ \t]*$/, "", line)
  gsub(/^"|"$/, "", line)
  return line
}
# The pairing key: the name without the word Baseline (and its peer) in
# its first part.
function pair_key(n,    head, tail, i) {
  i = index(n, "/")
  if (i > 0) { head = substr(n, 1, i - 1); tail = substr(n, i) } else { head = n; tail = "" }
  if (sub(/^BM_Baseline_?/, "BM_", head) || sub(/^Baseline_?/, "", head) ||
      sub(/_?Baseline(_[A-Za-z0-9_]+)?$/, "", head)) { }
  # The library side may carry the word Lib in the same places.
  else if (sub(/^BM_Lib_/, "BM_", head) || sub(/^Lib_/, "", head) || sub(/_Lib$/, "", head)) { }
  return head tail
}
function is_baseline(n,    head, i) {
  i = index(n, "/")
  head = (i > 0) ? substr(n, 1, i - 1) : n
  return head ~ /^(BM_)?Baseline/ || head ~ /Baseline(_[A-Za-z0-9_]+)?$/
}
function show(t) {
  if (t < 0) return "error"
  if (t >= 1e9) return sprintf("%.3g s", t / 1e9)
  if (t >= 1e6) return sprintf("%.3g ms", t / 1e6)
  if (t >= 1e3) return sprintf("%.3g us", t / 1e3)
  return sprintf("%.3g ns", t)
}
function gbps(b) { return b > 0 ? sprintf("%.2f", b / 1e9) : "-" }
function add_row(n, k, bk) {
  r_name[++rows] = n; r_time[rows] = show(ns[k]); r_rate[rows] = gbps(rate[k])
  if (bk == "") {
    r_base[rows] = "-"; r_btime[rows] = "-"; r_brate[rows] = "-"; r_ratio[rows] = "-"
  } else {
    r_base[rows] = shown[bk]; r_btime[rows] = show(ns[bk]); r_brate[rows] = gbps(rate[bk])
    r_ratio[rows] = (ns[k] > 0 && ns[bk] > 0) ? sprintf("%.2f", ns[k] / ns[bk]) : "-"
  }
  if (length(r_name[rows]) > w1) w1 = length(r_name[rows])
  if (length(r_base[rows]) > w3) w3 = length(r_base[rows])
}
BEGIN { scale["ns"] = 1; scale["us"] = 1e3; scale["ms"] = 1e6; scale["s"] = 1e9 }
FNR == 1 {
  flush()
  ++programs
  prog = FILENAME
  sub(/^.*\//, "", prog)
  sub(/\.json$/, "", prog)
}
/^[ \t]*"name":/ { flush(); name = value($0); run_name = name; run_type = "iteration"; aggregate = ""; error = 0; real = 0; unit = "ns"; bytes = 0; family_index = 0; instance_index = 0; next }
/^[ \t]*"bytes_per_second":/ { bytes = value($0) + 0; next }
/^[ \t]*"family_index":/ { family_index = value($0) + 0; next }
/^[ \t]*"per_family_instance_index":/ { instance_index = value($0) + 0; next }
/^[ \t]*"run_name":/ { run_name = value($0); next }
/^[ \t]*"run_type":/ { run_type = value($0); next }
/^[ \t]*"aggregate_name":/ { aggregate = value($0); next }
/^[ \t]*"real_time":/ { real = value($0) + 0; next }
/^[ \t]*"time_unit":/ { unit = value($0); next }
/^[ \t]*"error_occurred":[ \t]*true/ { error = 1; next }
# Runs in the order of the programs and of the benchmarks in them, whatever
# order the repetitions ran in.
function before(a, b) {
  if (program_rank[a] != program_rank[b]) return program_rank[a] < program_rank[b]
  if (family[a] != family[b]) return family[a] < family[b]
  return instance[a] < instance[b]
}
END {
  flush()
  for (i = 2; i <= count; ++i) {
    k = order[i]
    for (j = i - 1; j >= 1 && before(k, order[j]); --j) order[j + 1] = order[j]
    order[j + 1] = k
  }
  # Baselines by program and pairing key, in the order they ran.
  for (i = 1; i <= count; ++i) {
    k = order[i]
    if (is_baseline(shown[k])) {
      b = program_of[k] SUBSEP pair_key(shown[k])
      if (b in bases) { bases[b] = bases[b] "\035" k } else { bases[b] = k }
    }
  }
  rows = 0
  w1 = length("benchmark"); w3 = length("baseline")
  for (i = 1; i <= count; ++i) {
    k = order[i]
    n = shown[k]
    b = program_of[k] SUBSEP pair_key(n)
    if (is_baseline(n)) {
      # A baseline without its benchmark still gets a row.
      partner = 0
      for (j = 1; j <= count; ++j) {
        o = order[j]
        if (!is_baseline(shown[o]) && program_of[o] SUBSEP pair_key(shown[o]) == b) { partner = 1; break }
      }
      if (!partner) add_row(n, k, "")
      continue
    }
    if (b in bases) {
      m = split(bases[b], list, "\035")
      for (j = 1; j <= m; ++j) add_row(n, k, list[j])
    } else {
      add_row(n, k, "")
    }
  }
  fmt = "%-" w1 "s  %10s  %6s  %-" w3 "s  %10s  %6s  %6s\n"
  printf fmt, "benchmark", "time", "GB/s", "baseline", "time", "GB/s", "ratio"
  for (i = 1; i <= rows; ++i)
    printf fmt, r_name[i], r_time[i], r_rate[i], r_base[i], r_btime[i], r_brate[i], r_ratio[i]
}
' $(for program in $programs; do echo "$tmp/$(basename "$program").json"; done)
if [ -n "${KZ_BENCH_INSN_DIR:-}" ]; then
  echo
  sh "$(dirname "$0")/../bench/insn_table.sh" "$KZ_BENCH_INSN_DIR" "${KZ_BENCH_JOBS:-5}" || status=1
fi
exit "$status"
