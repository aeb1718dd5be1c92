#!/bin/sh
# SPDX-License-Identifier: MIT
# make uninstall takes back exactly what make install put there
# (scripts/install.sh, which both targets run), for each DESTDIR and PREFIX:
#   - into a staged /usr that already holds another package's files:
#     those and their folders stay, nothing of the library's does;
#   - into a prefix of its own, installed twice: nothing is left, not
#     even the prefix;
#   - into two destinations: each uninstall takes back its own;
#   - a destination never installed into: refused, nothing removed;
#   - make passes DESTDIR and PREFIX on.
# Usage: uninstall_test.sh <make> <source-dir> <build-dir>
set -u
make=$1
top=$2
build=$3
script=$top/scripts/install.sh
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
unset DESTDIR
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# tree DIR: every file, link and folder below DIR, one a line.
tree() { (cd "$1" 2>/dev/null && find . -mindepth 1 | sort); }

# inst/uninst DESTDIR PREFIX: the two steps, quiet unless they fail.
inst() {
  DESTDIR=$1 sh "$script" install "$build" "$2" >"$tmp/log" 2>&1 || { cat "$tmp/log"; bad "install into $1$2"; }
}
uninst() {
  DESTDIR=$1 sh "$script" uninstall "$build" "$2" >"$tmp/log" 2>&1 || { cat "$tmp/log"; bad "uninstall from $1$2"; }
}

# 1. A staged /usr with another package's files beside the library's.
stage=$tmp/stage
mkdir -p "$stage/usr/lib" "$stage/usr/share/man/man1" || exit 1
echo other >"$stage/usr/lib/libother.so.1"
ln -s libother.so.1 "$stage/usr/lib/libother.so"
echo other >"$stage/usr/share/man/man1/other.1"
tree "$stage" >"$tmp/before"
inst "$stage" /usr
# (the libraries' folder is the build's LIBDIR: lib, or a multiarch one)
[ -f "$stage/usr/include/kzlib.h" ] && [ -n "$(find "$stage/usr" -name libkzlib.so -type l)" ] ||
  bad "install put no kzlib.h or libkzlib.so into $stage/usr"
uninst "$stage" /usr
tree "$stage" >"$tmp/after"
if cmp -s "$tmp/before" "$tmp/after"; then
  echo "ok: DESTDIR=$stage PREFIX=/usr: the other package's files and folders stay, nothing else"
else
  bad "DESTDIR=$stage PREFIX=/usr: the tree after uninstall differs from the one before:"
  diff "$tmp/before" "$tmp/after"
fi

# 2. A prefix of its own, installed twice (the second install replaces
#    every file; folders the first one made are still the install's).
inst "" "$tmp/opt/kzlib"
inst "" "$tmp/opt/kzlib"
uninst "" "$tmp/opt/kzlib"
if [ -e "$tmp/opt" ]; then
  bad "PREFIX=$tmp/opt/kzlib installed twice: left behind:"
  find "$tmp/opt"
else
  echo "ok: PREFIX=$tmp/opt/kzlib, installed twice: nothing left, the prefix neither"
fi

# 3. Two destinations: each uninstall takes back its own.
inst "$tmp/a" /usr
inst "$tmp/b" /usr
tree "$tmp/b" >"$tmp/b.installed"
uninst "$tmp/a" /usr
[ -e "$tmp/a" ] && bad "DESTDIR=$tmp/a: left behind: $(find "$tmp/a" | head -n 5)"
tree "$tmp/b" | cmp -s - "$tmp/b.installed" || bad "uninstalling from $tmp/a changed $tmp/b"
uninst "$tmp/b" /usr
[ -e "$tmp/b" ] && bad "DESTDIR=$tmp/b: left behind: $(find "$tmp/b" | head -n 5)"
[ "$fail" -eq 0 ] && echo "ok: two destinations, each taken back by its own uninstall"

# 4. Never installed there: refused, with a reason, nothing touched.
inst "$tmp/c" /usr
tree "$tmp/c" >"$tmp/c.installed"
if DESTDIR=$tmp/c sh "$script" uninstall "$build" /opt/elsewhere >"$tmp/log" 2>&1; then
  bad "uninstall from $tmp/c/opt/elsewhere, where nothing was installed, passed"
elif ! grep -q "nothing installed from .* into $tmp/c/opt/elsewhere" "$tmp/log"; then
  bad "uninstall from a destination never installed into said: $(cat "$tmp/log")"
else
  echo "ok: $(cat "$tmp/log")"
fi
tree "$tmp/c" | cmp -s - "$tmp/c.installed" || bad "the refused uninstall changed $tmp/c"
uninst "$tmp/c" /usr

# 5. make hands DESTDIR and PREFIX to both steps (from make -n: nothing runs).
unset PREFIX LIBDIR RUNPATH PLATFORM BUILD MAKEFLAGS MAKELEVEL MFLAGS
got=$("$make" -n -C "$top" uninstall DESTDIR=/stage PREFIX=/opt/x BUILD="$tmp/mk" 2>&1 | grep 'install.sh')
case $got in
  *'DESTDIR="/stage" sh scripts/install.sh uninstall '"$tmp/mk"'/release /opt/x'*)
    echo "ok: make uninstall DESTDIR=/stage PREFIX=/opt/x runs: $got" ;;
  *) bad "make -n uninstall DESTDIR=/stage PREFIX=/opt/x: $got" ;;
esac
got=$("$make" -n -C "$top" install DESTDIR=/stage PREFIX=/opt/x BUILD="$tmp/mk" 2>&1 | grep 'install.sh')
case $got in
  *'DESTDIR="/stage" sh scripts/install.sh install '"$tmp/mk"'/release /opt/x'*) ;;
  *) bad "make -n install DESTDIR=/stage PREFIX=/opt/x: $got" ;;
esac
exit "$fail"
