# SPDX-License-Identifier: MIT
# The wide entry points that a 32-bit target exports besides exports.txt.
set(KZ_ABI_MORE_EXPORTS)
if(KZ_TIME32_TARGET)
  list(APPEND KZ_ABI_MORE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/abi/exports_time64.txt)
endif()
if(KZ_OFF32_TARGET)
  list(APPEND KZ_ABI_MORE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/abi/exports_lfs.txt)
endif()
