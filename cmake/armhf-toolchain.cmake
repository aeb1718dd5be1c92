# SPDX-License-Identifier: MIT
# Cross build for the device: 32-bit ARM, hard float, glibc, with the
# platform's default (32-bit) time_t and off_t. Tests run under qemu-arm.
# Compilers and sysroot: see cross-common.cmake (a device SDK's CC, CXX and
# --sysroot are taken as they are given).
set(KZ_CROSS_TRIPLE arm-linux-gnueabihf)
set(KZ_CROSS_PROCESSOR arm)
set(KZ_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
