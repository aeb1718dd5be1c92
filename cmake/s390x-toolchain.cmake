# SPDX-License-Identifier: MIT
# Cross build for a big-endian 64-bit machine (IBM Z, s390x, glibc), which
# shows byte-order slips. Tests run under qemu-s390x.
set(KZ_CROSS_TRIPLE s390x-linux-gnu)
set(KZ_CROSS_PROCESSOR s390x)
set(KZ_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
