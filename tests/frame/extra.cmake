# SPDX-License-Identifier: MIT
include(${CMAKE_CURRENT_SOURCE_DIR}/support/fault/fault.cmake)
kz_use_fault_inject(frame_event_fault_test)
