# SPDX-License-Identifier: MIT
# Benchmarks: bench/<area>_bench.cc, each a Google Benchmark program that
# runs the library side by side with its baseline. Not part of the tests.
if(NOT KZ_BUILD_BENCH)
  return()
endif()
find_package(benchmark REQUIRED)
file(GLOB KZ_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cc)
file(GLOB KZ_BENCH_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/support/*.cc)
foreach(src IN LISTS KZ_BENCH_SOURCES)
  get_filename_component(stem ${src} NAME_WE)
  add_executable(${stem} ${src} ${KZ_BENCH_SUPPORT})
  target_include_directories(${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench)
  target_link_libraries(${stem} PRIVATE kzlib_static benchmark::benchmark)
endforeach()
