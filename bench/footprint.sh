#!/bin/sh
# SPDX-License-Identifier: MIT
# The device library's footprint: builds the armhf release library in its
# own folder and prints its loaded image (text + data + bss as size counts
# them), its stripped file size, and how many of the library's own
# exported functions (tests/abi/exports*.txt) are still called through its
# PLT (.rel.plt relocations). Skipped with a message when the cross
# compiler is missing.
#
# Usage: bench/footprint.sh <build-dir> [jobs]
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: $0 <build-dir> [jobs]}
jobs=${2:-5}
triple=arm-linux-gnueabihf

for tool in $triple-g++ $triple-size $triple-strip $triple-readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "footprint: $tool missing (apt-get install g++-$triple binutils-$triple): skipped"
    exit 0
  fi
done

. "$top/bench/armhf_release.sh"
armhf_release "$top" "$dir" "$jobs" footprint || exit 1
log="$dir/footprint"

lib=$(find "$dir" -maxdepth 1 -name 'libkzlib.so.*.*' -type f | head -n 1)
if [ -z "$lib" ]; then
  echo "footprint: no libkzlib.so in $dir"
  exit 1
fi
stripped="$dir/footprint.stripped.so"
$triple-strip -o "$stripped" "$lib"

# size prints: text data bss dec hex filename
image=$($triple-size "$lib" | awk 'NR == 2 { print $1, $2, $3, $1 + $2 + $3 }')
file_size=$(wc -c <"$stripped")
plt_total=$($triple-readelf -rW "$lib" | awk '/^Relocation section .\.rel\.plt/ { on = 1; next }
  /^Relocation section/ { on = 0 } on && /R_ARM_JUMP_SLOT/ { n++ } END { print n + 0 }')
cat "$top"/tests/abi/exports*.txt >"$log.exports.txt"
own_in_plt=$($triple-readelf -rW "$lib" | awk -v list="$log.exports.txt" '
  BEGIN {
    while ((getline line < list) > 0) {
      sub(/#.*/, "", line); sub(/@.*/, "", line); gsub(/[ \t]/, "", line)
      if (line != "") own[line] = 1
    }
  }
  /^Relocation section .\.rel\.plt/ { on = 1; next }
  /^Relocation section/ { on = 0 }
  on && /R_ARM_JUMP_SLOT/ { sym = $5; sub(/@.*/, "", sym); if (sym in own) { n++; names = names " " sym } }
  END { print n + 0; if (n > 0) print names > "/dev/stderr" }' 2>"$log.own_plt.txt")

set -- $image
echo "armhf libkzlib ($(basename "$lib")), release build in $dir:"
echo "  loaded image (text + data + bss): $4 bytes (text $1, data $2, bss $3)"
echo "  stripped file size:               $file_size bytes"
echo "  PLT slots:                        $plt_total, of which the library's own exports: $own_in_plt"
if [ "$own_in_plt" -gt 0 ]; then
  echo "  own exports in .rel.plt:$(cat "$log.own_plt.txt")"
fi
