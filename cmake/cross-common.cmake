# SPDX-License-Identifier: MIT
# The part every cross build shares. A toolchain file sets KZ_CROSS_TRIPLE
# (Debian's triplet: the compilers are <triplet>-gcc and <triplet>-g++, the
# target's headers and libraries under /usr/<triplet>), KZ_CROSS_PROCESSOR and
# KZ_CROSS_QEMU (the qemu-user program that runs the target's binaries), then
# includes this file. Tests and the tool run under that emulator with the
# target's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KZ_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KZ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KZ_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KZ_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The emulator: qemu with the target tree's loader and libraries first.
set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${KZ_CROSS_QEMU}
    /usr/${KZ_CROSS_TRIPLE})
