# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM with software floating point (EABI, armel),
# little-endian, glibc, with the platform's default (32-bit) time_t and
# off_t. Tests run under qemu-arm.
set(KZ_CROSS_TRIPLE arm-linux-gnueabi)
set(KZ_CROSS_PROCESSOR arm)
set(KZ_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
