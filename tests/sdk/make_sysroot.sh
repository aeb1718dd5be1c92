#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes a target sysroot in the layout device SDKs ship (usr/include,
# usr/lib/arm-linux-gnueabihf, the loader under lib/) from Debian's armhf
# packages: the C library, the kernel headers, GCC's support files, the C++
# standard library and GoogleTest, unpacked with dpkg -x. Symbolic links
# that point at absolute paths are made relative, so that nothing in the
# sysroot leads back into the host's own folders. Needs armhf among dpkg's
# architectures (dpkg --add-architecture armhf; apt-get update).
# Usage: make_sysroot.sh DIR   (a DIR made before with the same packages is kept)
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
packages="libc6 libc6-dev linux-libc-dev libgcc-s1 libgcc-12-dev libstdc++6 libstdc++-12-dev libgtest-dev libgmock-dev"
stamp=$dir/.kz-sysroot-packages
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ]; then
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir/.debs"
names=""
for p in $packages; do names="$names $p:armhf"; done
# googletest (the sources, for any architecture) comes with libgtest-dev.
# shellcheck disable=SC2086
(cd "$dir/.debs" && apt-get download -q -o APT::Sandbox::User=root $names googletest) || {
  echo "make_sysroot: apt-get download failed (is armhf among dpkg's architectures?)" >&2
  exit 1
}
for deb in "$dir"/.debs/*.deb; do
  dpkg -x "$deb" "$dir"
done
rm -rf "$dir/.debs"
find "$dir" -type l | while read -r link; do
  target=$(readlink "$link")
  case $target in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir$target")" "$link" ;;
  esac
done
echo "$packages" > "$stamp"
