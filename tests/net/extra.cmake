# SPDX-License-Identifier: MIT
include(${CMAKE_CURRENT_SOURCE_DIR}/support/fault/fault.cmake)
kz_use_fault_inject(net_icmp_probe_fault_test)
kz_use_fault_inject(net_ping_run_test)
