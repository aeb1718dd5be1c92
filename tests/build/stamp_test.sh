#!/bin/sh
# SPDX-License-Identifier: MIT
# The banner's build stamp is written as __DATE__ and __TIME__ would give
# it, in UTC, from SOURCE_DATE_EPOCH: English month names whatever the
# locale, the day padded with a space.
# Usage: stamp_test.sh <cmake> <KzBuildStamp.cmake>
set -u
cmake=$1
script=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0
# epoch | date | time
while IFS='|' read -r epoch date time; do
  SOURCE_DATE_EPOCH=$epoch LC_ALL=C.UTF-8 TZ=Asia/Tokyo "$cmake" -DOUT="$tmp/stamp.h" -P "$script" ||
    { echo "FAIL: the script failed for $epoch"; fail=1; continue; }
  want_date="#define KZ_BUILD_DATE \"$date\""
  want_time="#define KZ_BUILD_TIME \"$time\""
  if ! grep -qxF "$want_date" "$tmp/stamp.h" || ! grep -qxF "$want_time" "$tmp/stamp.h"; then
    echo "FAIL: SOURCE_DATE_EPOCH=$epoch gave:"
    cat "$tmp/stamp.h"
    echo "wanted: $date $time"
    fail=1
  fi
  rm -f "$tmp/stamp.h"
done <<'CASES'
1791650494|Oct 10 2026|16:41:34
1791218494|Oct  5 2026|16:41:34
0|Jan  1 1970|00:00:00
1704067199|Dec 31 2023|23:59:59
CASES
[ "$fail" -eq 0 ] && echo "build stamp: all cases right"
exit "$fail"
