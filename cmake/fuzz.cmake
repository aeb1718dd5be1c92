# SPDX-License-Identifier: MIT
# libFuzzer targets: fuzz/<name>_fuzz.cc with its seed corpus in
# fuzz/corpus/<name>/. Configure with clang and -DKZ_SANITIZE=fuzzer.
# Each target is also a CTest test that runs a fixed number of inputs.
if(NOT KZ_BUILD_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT KZ_SANITIZE STREQUAL "fuzzer")
  message(FATAL_ERROR "KZ_BUILD_FUZZ needs clang and -DKZ_SANITIZE=fuzzer")
endif()
set(KZ_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz test runs in the test suite")
set(KZ_FUZZ_SECONDS 60 CACHE STRING "Seconds each target runs under 'make fuzz'")
enable_testing()
add_library(kz_fuzz_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/support/log_stub.cc)
file(GLOB KZ_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cc)
foreach(src IN LISTS KZ_FUZZ_SOURCES)
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  add_executable(${stem} ${src})
  target_link_libraries(${stem} PRIVATE kzlib_static kz_fuzz_support)
  # The reference algorithms that the tests share with the fuzz targets.
  target_include_directories(${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz-scratch/${name})
  file(MAKE_DIRECTORY ${scratch})
  # New inputs go to the scratch folder; the committed corpus is only read.
  add_test(NAME Fuzz.${name}
    COMMAND ${stem} -runs=${KZ_FUZZ_RUNS} -seed=1 -max_len=4096 ${scratch} ${corpus})
  # A fixed number of inputs takes well under a second; a hang must not
  # stall the suite.
  set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT 120)
  add_custom_target(fuzz_run_${name}
    COMMAND ${stem} -max_total_time=${KZ_FUZZ_SECONDS} -max_len=4096 ${scratch} ${corpus}
    DEPENDS ${stem} USES_TERMINAL)
  list(APPEND KZ_FUZZ_RUN_TARGETS fuzz_run_${name})
endforeach()
if(KZ_FUZZ_RUN_TARGETS)
  add_custom_target(fuzz_long DEPENDS ${KZ_FUZZ_RUN_TARGETS})
endif()
