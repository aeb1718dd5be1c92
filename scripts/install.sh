#!/bin/sh
# SPDX-License-Identifier: MIT
# make install and make uninstall of a build folder.
#
#   install.sh install <build-dir> <prefix>
#       cmake --install into DESTDIR (from the environment) and <prefix>,
#       then keeps what it put there: CMake's manifest of the files and
#       links, and the folders that did not exist before, in
#       <build-dir>/installed/<destination>.manifest (one record for each
#       destination, so that installs into several prefixes or sysroots
#       can each be taken back).
#   install.sh uninstall <build-dir> <prefix>
#       Removes exactly those files and links of the record for DESTDIR and
#       <prefix>, then the folders the install made, where they are empty
#       (a folder that held something before, or holds something of
#       another's now, stays). Without a record, CMake's own manifest of
#       the last install serves when it lists that destination.
set -u
[ $# -eq 3 ] || { echo "usage: $0 install|uninstall <build-dir> <prefix>" >&2; exit 2; }
mode=$1
build=$2
prefix=$3
destdir=${DESTDIR:-}
case $destdir in "" | /*) ;; *) destdir=$(pwd)/$destdir ;; esac
# The destination as the manifest writes it, without trailing slashes.
dest=$(printf '%s%s' "$destdir" "$prefix" | sed 's|//*|/|g; s|\(.\)/$|\1|')
case $dest in /*) ;; *) echo "$0: the prefix must be absolute: $prefix" >&2; exit 2 ;; esac
records=$build/installed
record=$records/$(printf '%s' "$dest" | od -An -v -tx1 | tr -d ' \n').manifest

# The folders from the destination up to the root that do not exist.
missing_above() {
  dir=$dest
  while [ "$dir" != / ] && [ ! -d "$dir" ]; do
    echo "$dir"
    dir=$(dirname "$dir")
  done
}

# full_paths: CMake's manifest of the last install with each file where it
# lies now: the manifest names them as the installed system sees them,
# without DESTDIR.
full_paths() {
  awk -v root="$destdir" '{ print (root != "" && index($0, root "/") == 1) ? $0 : root $0 }' \
    "$build/install_manifest.txt"
}

case $mode in
install)
  [ -f "$build/cmake_install.cmake" ] || { echo "$0: $build is not a configured build folder" >&2; exit 2; }
  mkdir -p "$records" || exit 2
  # The folders that exist before, to tell afterwards which ones the
  # install made.
  { missing_above; [ -d "$dest" ] && find "$dest" -type d; } >"$record.before" 2>/dev/null
  missing_above >"$record.made"
  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" || { rm -f "$record.before" "$record.made"; exit 1; }
  full_paths >"$record.files" || exit 2
  {
    # Every installed file's folders below the destination that were not
    # there before.
    while IFS= read -r file; do
      dir=$(dirname "$file")
      while [ "${dir#"$dest"/}" != "$dir" ]; do
        echo "$dir"
        dir=$(dirname "$dir")
      done
    done <"$record.files" | sort -u | while IFS= read -r dir; do
      grep -Fxq -- "$dir" "$record.before" || echo "dir $dir"
    done
    sed 's/^/dir /' "$record.made"
    sed 's/^/file /' "$record.files"
    # An earlier install into the same destination: what it put there and
    # this one did not replace is still there, and so are the folders it
    # made.
    [ -f "$record" ] && grep -e '^dir ' -e '^file ' "$record"
  } | sort -u >"$record.tmp" && { echo "# installed into $dest"; cat "$record.tmp"; } >"$record" || exit 2
  rm -f "$record.tmp" "$record.before" "$record.made" "$record.files"
  ;;
uninstall)
  if [ -f "$record" ]; then
    source=$record
  elif [ -f "$build/install_manifest.txt" ] && mkdir -p "$records" && full_paths >"$record.files" &&
    awk -v d="$dest/" 'index($0, d) != 1 { other = 1 } END { exit other }' "$record.files"; then
    # An install made before the records were kept: CMake's manifest,
    # when its files lie in this destination.
    source=$record.files
  else
    rm -f "$record.files"
    rmdir "$records" 2>/dev/null
    echo "make uninstall: nothing installed from $build into $dest (make install with the same DESTDIR and PREFIX)" >&2
    exit 1
  fi
  removed=0
  # Files and links first (a link to a removed file, too).
  while IFS= read -r line; do
    case $line in
      "file "*) file=${line#file } ;;
      "#"* | "dir "*) continue ;;
      *) file=$line ;;
    esac
    if [ -f "$file" ] || [ -L "$file" ]; then
      rm -f "$file" || exit 1
      echo "-- Removed: $file"
      removed=$((removed + 1))
    fi
  done <"$source"
  # Then the folders the install made, the deepest first, where empty.
  sed -n 's/^dir //p' "$source" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2- |
    while IFS= read -r dir; do
      [ -d "$dir" ] && rmdir "$dir" 2>/dev/null && echo "-- Removed: $dir/"
    done
  rm -f "$record" "$record.files"
  rmdir "$records" 2>/dev/null
  echo "make uninstall: $removed files and links removed from $dest"
  ;;
*)
  echo "usage: $0 install|uninstall <build-dir> <prefix>" >&2
  exit 2
  ;;
esac
