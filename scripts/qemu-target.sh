#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a program of a cross build under qemu-user with the target root's own
# loader and libraries (the emulator of the cross toolchain files).
#
# qemu's -L takes the loader from the root. The loader would then read the
# host's /etc/ld.so.cache, which names the host's own libraries of that
# architecture once they are installed (libc6:armhf, say), and load a C
# library that does not match it. Its library path comes before that cache,
# so it is given the root's library folders, after any LD_LIBRARY_PATH the
# caller set (a test that points at its freshly built libraries).
# Usage: qemu-target.sh QEMU ROOT LIBRARY_FOLDERS PROGRAM [ARGS...]
set -u
[ $# -ge 4 ] || { echo "usage: $0 QEMU ROOT LIBRARY_FOLDERS PROGRAM [ARGS...]" >&2; exit 125; }
qemu=$1
root=$2
folders=$3
shift 3
exec "$qemu" -L "$root" -E "LD_LIBRARY_PATH=${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}$folders" "$@"
