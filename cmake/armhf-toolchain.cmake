# SPDX-License-Identifier: MIT
# Cross build for the device: 32-bit ARM, hard float, glibc, with the
# platform's default (32-bit) time_t and off_t. Tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KZ_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KZ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KZ_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KZ_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${KZ_CROSS_TRIPLE})
