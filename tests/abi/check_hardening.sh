#!/bin/sh
# SPDX-License-Identifier: MIT
# Every binary of the project is hardened: stack protector, _FORTIFY_SOURCE,
# full RELRO and BIND_NOW, PIE for executables (Debian's hardening-check).
# Branch protection is not asked for: 32-bit ARM has none, and on x86-64
# the C library's own start files must carry the CET note for a linked
# binary to have it (Debian 12's do not, so no program of it passes).
# Usage: check_hardening.sh BINARY...
set -u
if ! command -v hardening-check >/dev/null 2>&1; then
  echo "hardening-check (package devscripts) is not installed"
  exit 77
fi
# Its stack-clash probe disassembles with the host's objdump, which cannot
# read a cross build; that check only ever reports "unknown" and never fails.
hardening-check --nocfprotection "$@" 2>/dev/null
