# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM (AArch64, little-endian, glibc). Tests run
# under qemu-aarch64.
set(KZ_CROSS_TRIPLE aarch64-linux-gnu)
set(KZ_CROSS_PROCESSOR aarch64)
set(KZ_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
