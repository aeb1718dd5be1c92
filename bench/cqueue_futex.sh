#!/bin/sh
# SPDX-License-Identifier: MIT
# Futex calls per element of the waiting queue rows of cqueue_bench: each
# row runs a fixed number of iterations in each thread (KZ_CQUEUE_ITERATIONS)
# under `perf stat -e syscalls:sys_enter_futex`, pinned as the table runs it,
# and the calls of the whole process (the threads' start and end included,
# a few dozen) are divided by the elements it moved: one per iteration of
# each pair in the contended rows, two per iteration in the ping-pong. Each
# figure is the median of KZ_FUTEX_RUNS runs (default 5), the three queues'
# runs interleaved.
# Needs perf with the kernel's syscall trace points (root, or
# perf_event_paranoid of -1).
#
# Usage: bench/cqueue_futex.sh <build-dir> [iterations per thread]
set -u
build=${1:?usage: $0 <build-dir> [iterations]}
iterations=${2:-100000}
program=$build/cqueue_bench
cores=${KZ_BENCH_CORES:-0-7}
[ -x "$program" ] || { echo "cqueue_futex: no $program" >&2; exit 1; }
if ! perf stat -e syscalls:sys_enter_futex true >/dev/null 2>&1; then
  echo "cqueue_futex: perf cannot count syscalls:sys_enter_futex here: skipped"
  exit 0
fi
pin=""
command -v taskset >/dev/null 2>&1 && [ "$(nproc --all)" -ge 8 ] && pin="taskset -c $cores"

runs=${KZ_FUTEX_RUNS:-5}

once() {  # name-regex elements -> futex calls per element, one run
  calls=$(KZ_CQUEUE_ITERATIONS=$iterations perf stat -x, -e syscalls:sys_enter_futex \
    $pin "$program" --benchmark_filter="$1" 2>&1 >/dev/null |
    awk -F, '/sys_enter_futex/ { print $1 }')
  awk -v c="${calls:-0}" -v e="$2" 'BEGIN { printf "%.3f", c / e }'
}

median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# row TEXT ELEMENTS LIB RING GLIB: one line, the three medians.
row() {
  l="" r="" g=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    l="$l $(once "$3" "$2")"
    r="$r $(once "$4" "$2")"
    g="$g $(once "$5" "$2")"
    i=$((i + 1))
  done
  printf '%-28s %8s %8s %12s\n' "$1" "$(echo $l | median)" "$(echo $r | median)" "$(echo $g | median)"
}

printf '%-28s %8s %8s %12s\n' row library ring GAsyncQueue
for size in 8 64; do
  row "ping-pong, $size B" $((iterations * 2)) "^CqueueWait_PingPong/$size/" \
    "^CqueueWait_PingPong_Baseline_CondRing/$size/" "^CqueueWait_PingPong_Baseline_GAsyncQueue/$size/"
done
for slots in 64 4096 524288; do
  for pairs in 1 2 4 8; do
    suffix="/$slots/.*threads:$((pairs * 2))\$"
    row "$pairs pairs, $slots slots" $((iterations * pairs)) "^CqueueWait_Contended$suffix" \
      "^CqueueWait_Contended_Baseline_CondRing$suffix" "^CqueueWait_Contended_Baseline_GAsyncQueue$suffix"
  done
done
