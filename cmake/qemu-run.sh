#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a cross-built program under qemu-user with the target tree's own
# loader and C library: the emulator of the cross builds.
# Usage: qemu-run.sh QEMU TARGET_ROOT PROGRAM [ARGUMENT...]
#
# qemu -L takes the program's loader from the target tree. The loader then
# reads the host's /etc/ld.so.cache, and searches the host's multiarch
# folders, which hold the host's own libraries of that architecture once
# they are installed (libc6:<arch>): it would load a C library that does not
# match it. Its library path comes before both, so it names the target
# tree's library folder, after any library path the caller gave (a program
# run against an installed copy of the library finds that copy first).
qemu=$1
root=$2
shift 2
exec "$qemu" -L "$root" -E "LD_LIBRARY_PATH=${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}$root/lib" "$@"
