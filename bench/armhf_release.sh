# SPDX-License-Identifier: MIT
# Sourced by bench/footprint.sh and bench/insn_table.sh: the armhf release
# build of the library that both measure, in one folder they share.
#
# armhf_release TOP DIR JOBS NAME: configures and builds libkzlib in DIR
# (logs DIR/NAME.configure.log and DIR/NAME.build.log); on failure prints
# "NAME: the armhf release build failed ..." and returns 1.
armhf_release() {
  mkdir -p "$2" || return 1
  if ! cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKZ_BUILD_TESTS=OFF \
    -DKZ_BUILD_TOOLS=OFF -DCMAKE_TOOLCHAIN_FILE="$1/cmake/armhf-toolchain.cmake" \
    >"$2/$4.configure.log" 2>&1 ||
    ! cmake --build "$2" -j "$3" --target kzlib >"$2/$4.build.log" 2>&1; then
    echo "$4: the armhf release build failed (see $2/$4.configure.log, $2/$4.build.log)"
    return 1
  fi
}
