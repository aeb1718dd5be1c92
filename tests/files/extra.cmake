# SPDX-License-Identifier: MIT
include(${CMAKE_CURRENT_SOURCE_DIR}/support/fault/fault.cmake)
kz_use_fault_inject(files_sysv_sem_fault_test)
kz_use_fault_inject(files_file_test)
kz_use_fault_inject(files_wav_check_test)
