# SPDX-License-Identifier: MIT
# The exports besides exports.txt (the first release's, KZLIB_1.0): the
# additions under KZLIB_1.1 and KZLIB_1.2 everywhere, and the wide entry points of a
# 32-bit target.
set(KZ_ABI_MORE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/abi/exports_1.1.txt
  ${CMAKE_CURRENT_SOURCE_DIR}/abi/exports_1.2.txt)
if(KZ_TIME32_TARGET)
  list(APPEND KZ_ABI_MORE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/abi/exports_time64.txt)
endif()
if(KZ_OFF32_TARGET)
  list(APPEND KZ_ABI_MORE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/abi/exports_lfs.txt)
endif()

# The public ABI against the reference in tests/abi/baseline/, on builds
# with debug information (abidw needs it), for the architectures that have a
# reference. Sanitizer builds are exempt, as for the shared-object contract.
find_program(KZ_ABIDIFF abidiff)
find_program(KZ_ABIDW abidw)
string(TOUPPER "${CMAKE_BUILD_TYPE}" kz_abi_config)
set(kz_abi_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS_${kz_abi_config}} ${CMAKE_CXX_FLAGS_${kz_abi_config}}")
if(KZ_SANITIZE STREQUAL "" AND KZ_ABIDIFF AND KZ_ABIDW AND kz_abi_flags MATCHES "(^| )-g"
   AND CMAKE_LIBRARY_ARCHITECTURE
   AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/abi/baseline/${CMAKE_LIBRARY_ARCHITECTURE})
  add_test(NAME Abi.MatchesTheBaseline
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/abi/abi_baseline.sh check
            $<TARGET_FILE_DIR:kzlib> ${CMAKE_LIBRARY_ARCHITECTURE})
  set_tests_properties(Abi.MatchesTheBaseline PROPERTIES TIMEOUT 120)
endif()
