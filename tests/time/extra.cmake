# SPDX-License-Identifier: MIT
include(${CMAKE_CURRENT_SOURCE_DIR}/support/fault/fault.cmake)
kz_use_fault_inject(time_clock_test)
