#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a clean clone of the committed tree, for
# the host and cross for armhf (its tests under qemu-arm), and checks them
# with lintian, which must report no error and no warning. The packages,
# logs and lintian reports land in build/deb/<arch>/.
# As root it first installs what the builds need (the build dependencies,
# the armhf cross tools); otherwise it prints what is missing.
# Usage: scripts/deb_build.sh [host] [armhf]   (default: both)
#   DEB_BUILD_OPTIONS is handed on (nocheck: build without the test suite).
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
out=${KZ_DEB_DIR:-$top/build/deb}
jobs=${JOBS:-$(nproc)}
targets=${*:-host armhf}
commit=$(git -C "$top" rev-parse HEAD) || exit 2
host_arch=$(dpkg --print-architecture)
failed=0
passed=0

# A fresh clone of the committed tree at <dir>/libkzlib.
clone() {
  rm -rf "$1"
  mkdir -p "$1" &&
    git clone --quiet --no-checkout "$top" "$1/libkzlib" &&
    git -C "$1/libkzlib" checkout --quiet --detach "$commit"
}

# install_deps <source-dir> [armhf]
install_deps() {
  if [ "$(id -u)" -ne 0 ]; then
    (cd "$1" && dpkg-checkbuilddeps ${2:+-a "$2"}) || {
      echo "deb: build dependencies missing; as root: apt-get build-dep ${2:+-a $2 }$1" >&2
      return 1
    }
    return 0
  fi
  if [ -n "${2:-}" ]; then
    dpkg --print-foreign-architectures | grep -qx "$2" || {
      dpkg --add-architecture "$2" && apt-get -o DPkg::Lock::Timeout=600 update -qq
    } || return 1
    # The C library of the target architecture at the host's own version,
    # so that installing it never upgrades the host's (their versions must
    # match); the newest one where that version is gone.
    version=$(dpkg-query -W -f='${Version}' libc6)
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "libc6:$2=$version" "libc6-dev:$2=$version" \
      "crossbuild-essential-$2" >/dev/null 2>&1 ||
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "crossbuild-essential-$2" || return 1
  fi
  (cd "$1" && dpkg-checkbuilddeps ${2:+-a "$2"}) >/dev/null 2>&1 && return 0
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 build-dep -y -qq ${2:+-a "$2"} "$1" >/dev/null ||
    { apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 build-dep -y -qq ${2:+-a "$2"} "$1"; }
}

command -v dpkg-buildpackage >/dev/null 2>&1 && command -v lintian >/dev/null 2>&1 || {
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq dpkg-dev debhelper lintian || exit 2
  else
    echo "deb: needs dpkg-dev, debhelper and lintian (apt-get install dpkg-dev debhelper lintian)" >&2
    exit 2
  fi
}

for target in $targets; do
  case $target in
    host) arch=$host_arch cross= ;;
    armhf) arch=armhf cross=armhf ;;
    *) echo "deb: unknown target '$target' (host or armhf)" >&2; exit 2 ;;
  esac
  dir=$out/$arch
  echo "== deb ($arch): build from a clean clone of $(git -C "$top" rev-parse --short HEAD)"
  if ! clone "$dir" || ! install_deps "$dir/libkzlib" $cross >"$dir.deps.log" 2>&1; then
    cat "$dir.deps.log" 2>/dev/null
    echo "deb ($arch): could not prepare the build"
    failed=$((failed + 1))
    continue
  fi
  if ! (cd "$dir/libkzlib" && dpkg-buildpackage -b -us -uc -j"$jobs" ${cross:+-a"$cross"}) >"$dir.build.log" 2>&1; then
    grep -E -B5 -A20 'error|FAILED|\*\*\*' "$dir.build.log" | tail -n 120
    echo "deb ($arch): dpkg-buildpackage failed (log: $dir.build.log)"
    failed=$((failed + 1))
    continue
  fi
  grep -E 'tests passed, [0-9]+ tests failed' "$dir.build.log" | sed "s/^/   deb ($arch): /"
  changes=$(ls "$dir"/libkzlib_*_"$arch".changes)
  ls "$dir"/*.deb | sed 's|.*/|   |'
  # No error and no warning; information tags are shown too.
  lintian --info --display-info --fail-on error,warning "$changes" >"$dir.lintian.log" 2>&1
  rc=$?
  echo "   lintian ($arch):"
  if [ -s "$dir.lintian.log" ]; then sed 's/^/     /' "$dir.lintian.log"; else echo "     (no tag)"; fi
  if [ "$rc" -ne 0 ]; then
    echo "deb ($arch): lintian reports errors or warnings"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "deb: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
