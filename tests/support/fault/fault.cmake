# SPDX-License-Identifier: MIT
# The fault interposer (fault_inject.h), for the test executables that fail
# C library calls on purpose. It is linked into those executables only: its
# definitions of malloc, clock_gettime and the rest replace the C library's
# for the whole process.
#   kz_use_fault_inject(<test target>...)
include_guard(GLOBAL)

add_library(kz_fault_inject OBJECT ${CMAKE_CURRENT_LIST_DIR}/fault_inject.cc)
target_include_directories(kz_fault_inject PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_compile_definitions(kz_fault_inject PRIVATE _GNU_SOURCE)
target_compile_options(kz_fault_inject PRIVATE ${KZ_WARNING_FLAGS} -fno-exceptions)
target_link_libraries(kz_fault_inject PUBLIC ${CMAKE_DL_LIBS})
# Its malloc runs while a sanitizer's run time is still starting up, before
# the sanitizer's own memory is there: it must not be instrumented.
if(NOT KZ_SANITIZE STREQUAL "")
  target_compile_options(kz_fault_inject PRIVATE -fno-sanitize=all)
endif()

function(kz_use_fault_inject)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE kz_fault_inject)
  endforeach()
endfunction()
