# SPDX-License-Identifier: MIT
include(${CMAKE_CURRENT_SOURCE_DIR}/support/fault/fault.cmake)
kz_use_fault_inject(process_shell_run_fault_test process_run_test)
