#!/bin/sh
# Runs every benchmark program of a build folder.
set -u
dir=$1
status=0
for b in "$dir"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
