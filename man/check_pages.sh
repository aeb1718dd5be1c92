#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual pages render without a warning from man or groff, and kz(1)
# describes every command that the built kz lists in its help.
# Usage: check_pages.sh <man-dir> <kz> [emulator...]
set -u
[ $# -ge 2 ] || { echo "usage: $0 <man-dir> <kz> [emulator...]" >&2; exit 2; }
dir=$1
kz=$2
shift 2
fail=0
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
for page in "$dir/kz.1" "$dir/libkzlib.3"; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$tmp/out" 2>"$tmp/warnings"
  if [ -s "$tmp/warnings" ] || [ ! -s "$tmp/out" ]; then
    echo "man: $page renders with warnings (or not at all):" >&2
    cat "$tmp/warnings" >&2
    fail=1
  fi
done
# The commands of "kz --help": two spaces, a lower-case name, two spaces.
"$@" "$kz" --help >"$tmp/help" 2>/dev/null
sed -n 's/^  \([a-z][a-z]*\)  .*/\1/p' "$tmp/help" >"$tmp/commands"
[ -s "$tmp/commands" ] || { echo "man: no command found in 'kz --help'" >&2; fail=1; }
while read -r command; do
  grep -q -E "^(\\\\fB|\\.B |\\.BI \")kz $command" "$dir/kz.1" ||
    { echo "man: kz.1 has no entry for 'kz $command'" >&2; fail=1; }
done <"$tmp/commands"
[ "$fail" -eq 0 ] && echo "man: both pages render without warnings; kz.1 covers $(wc -l <"$tmp/commands") commands"
exit "$fail"
