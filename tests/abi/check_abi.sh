#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared object's ABI contract:
#  - it defines exactly the functions listed in the expected-exports file,
#    and in the further lists given after the archive (the wide entry points
#    of 32-bit targets);
#  - its only undefined symbols outside the C library are the four logging
#    hooks the host process supplies;
#  - every export carries, as its default version, the node its list gives
#    it: "name@@KZLIB_1.1" in a list, KZLIB_1.0 for a bare name;
#  - it needs only the C library (no libstdc++, no libgcc_s), and the
#    dynamic loader only where the stack protector's guard comes from it
#    (32-bit ARM imports __stack_chk_guard from ld-linux-armhf.so.3);
#  - its SONAME is libkzlib.so.1;
#  - none of its own objects runs code at load time (no constructors).
# Usage: check_abi.sh <libkzlib.so> <expected-exports.txt> <libkzlib_static.a>
#                     [<more-exports.txt>...]
# In the lists, '#' starts a comment.
set -u
so=$1
expected=$2
archive=$3
shift 3
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

say() { echo "ABI: $*" >&2; fail=1; }

readelf --dyn-syms -W "$so" > "$tmp/dynsyms" || { say "readelf failed"; exit 1; }

# Defined global/weak symbols (section index not UND), names without versions.
awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $7 != "ABS" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" {
       sub(/@.*/, "", $8); print $8 }' "$tmp/dynsyms" | sort -u > "$tmp/defined"
sed -e 's/#.*//' -e 's/[[:space:]]//g' "$expected" "$@" | grep -v '^$' |
  awk '{ if (index($0, "@@") == 0) $0 = $0 "@@KZLIB_1.0"; print }' | sort -u > "$tmp/expected_versioned"
sed 's/@.*//' "$tmp/expected_versioned" | sort -u > "$tmp/expected"
if ! cmp -s "$tmp/defined" "$tmp/expected"; then
  say "exported symbols differ from $expected $* (< exported, > expected):"
  diff "$tmp/defined" "$tmp/expected" >&2
fi

# Every export is defined under its own version node, as the default
# ("@@"; a hidden "@" version would not be what a new program links).
awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $7 != "ABS" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" {
       print $8 }' "$tmp/dynsyms" | sort -u > "$tmp/defined_versioned"
comm -23 "$tmp/defined_versioned" "$tmp/expected_versioned" > "$tmp/wrong_node"
if [ -s "$tmp/wrong_node" ]; then
  say "exports not under the version node their list gives (KZLIB_1.0 unless it says otherwise):"
  cat "$tmp/wrong_node" >&2
fi

# Undefined symbols: versioned from the C library, a few weak ones that the
# C run-time start files reference, or the logging hooks.
awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && $8 != "" { print $5, $8 }' "$tmp/dynsyms" |
  while read -r bind name; do
    case "$name" in
      *@GLIBC_*) ;;
      kz_log_err|kz_log_warn|kz_log_info|kz_log_debug) ;;
      __gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable)
        [ "$bind" = WEAK ] || echo "$name" ;;
      *) echo "$name" ;;
    esac
  done > "$tmp/bad_undefined"
if [ -s "$tmp/bad_undefined" ]; then
  say "undefined symbols outside the C library and the logging hooks:"
  cat "$tmp/bad_undefined" >&2
fi
# (__cxa_finalize@GLIBC comes from the C library's own start files.)
if grep -E ' (_Z|__cxa_|__gxx_)' "$tmp/dynsyms" | grep -v '@GLIBC_' >/dev/null; then
  say "C++ run-time symbols in the dynamic symbol table:"
  grep -E ' (_Z|__cxa_|__gxx_)' "$tmp/dynsyms" | grep -v '@GLIBC_' >&2
fi

# The library's calls to its own exports bind inside it: none of them has
# a PLT slot (only the C library's functions and the logging hooks do).
readelf -r -W "$so" | awk '$3 ~ /JUMP_SLOT/ { sub(/@.*/, "", $5); print $5 }' | sort -u > "$tmp/plt"
comm -12 "$tmp/plt" "$tmp/expected" > "$tmp/own_plt"
if [ -s "$tmp/own_plt" ]; then
  say "the library calls its own exports through the PLT:"
  cat "$tmp/own_plt" >&2
fi

readelf -d -W "$so" > "$tmp/dynamic"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$tmp/dynamic" | tr '\n' ' ' | sed 's/ $//')
if awk '$7 == "UND" && $8 ~ /^__stack_chk_guard@/' "$tmp/dynsyms" | grep -q .; then
  # The guard's home: the loader named by the C library's own dependencies.
  case "$needed" in
    *" "*" "*) say "NEEDED names more than the C library and its loader: $needed" ;;
    "libc.so.6"|"libc.so.6 ld-"*.so.*|"libc.so.6 ld64.so."*) ;;
    *) say "NEEDED must be libc.so.6 and at most the dynamic loader, is: $needed" ;;
  esac
else
  [ "$needed" = "libc.so.6" ] || say "NEEDED must be libc.so.6 alone, is: $needed"
fi
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' "$tmp/dynamic")
[ "$soname" = "libkzlib.so.1" ] || say "SONAME must be libkzlib.so.1, is: $soname"

# No object of the library brings load-time code: no .init_array, .ctors or
# .preinit_array section in any of them.
if readelf -S -W "$archive" | grep -E '\.(init_array|preinit_array|ctors)' >/dev/null; then
  say "an object of the library has a constructor section:"
  readelf -S -W "$archive" | grep -E '^File:|\.(init_array|preinit_array|ctors)' >&2
fi

if [ "$fail" -eq 0 ]; then
  echo "ABI contract holds: $(wc -l < "$tmp/expected") exports, NEEDED $needed, SONAME $soname"
fi
exit "$fail"
