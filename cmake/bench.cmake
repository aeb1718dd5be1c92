# SPDX-License-Identifier: MIT
# Benchmarks: bench/<name>_bench.cc, each a Google Benchmark program that
# runs the library side by side with its baselines. Not part of the tests.
#
# The URL benchmark also runs two peers, libcurl's URL interface and
# uriparser, when their development files are there (Debian's
# libcurl4-openssl-dev and liburiparser-dev), the queue benchmark GLib's
# GAsyncQueue and the process benchmark its g_spawn_sync (libglib2.0-dev);
# all are benchmark-only, the library never links them.
if(NOT KZ_BUILD_BENCH)
  return()
endif()
find_package(benchmark REQUIRED)
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(KZ_CURL IMPORTED_TARGET libcurl)
  pkg_check_modules(KZ_URIPARSER IMPORTED_TARGET liburiparser)
  pkg_check_modules(KZ_GLIB IMPORTED_TARGET glib-2.0)
endif()
if(NOT KZ_CURL_FOUND)
  message(STATUS "bench: libcurl not found (apt-get install libcurl4-openssl-dev): its URL peer is skipped")
endif()
if(NOT KZ_URIPARSER_FOUND)
  message(STATUS "bench: uriparser not found (apt-get install liburiparser-dev): its URL peer is skipped")
endif()
if(NOT KZ_GLIB_FOUND)
  message(STATUS "bench: GLib not found (apt-get install libglib2.0-dev): its queue and spawn peers are skipped")
endif()

file(GLOB KZ_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cc)
file(GLOB KZ_BENCH_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/support/*.cc)
foreach(src IN LISTS KZ_BENCH_SOURCES)
  get_filename_component(stem ${src} NAME_WE)
  add_executable(${stem} ${src} ${KZ_BENCH_SUPPORT})
  target_include_directories(${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench)
  target_link_libraries(${stem} PRIVATE kzlib_static benchmark::benchmark)
endforeach()

if(TARGET url_bench)
  if(KZ_CURL_FOUND)
    target_compile_definitions(url_bench PRIVATE KZ_BENCH_HAVE_CURL)
    target_link_libraries(url_bench PRIVATE PkgConfig::KZ_CURL)
  endif()
  if(KZ_URIPARSER_FOUND)
    target_compile_definitions(url_bench PRIVATE KZ_BENCH_HAVE_URIPARSER)
    target_link_libraries(url_bench PRIVATE PkgConfig::KZ_URIPARSER)
  endif()
endif()
foreach(glib_bench IN ITEMS cqueue_bench process_bench)
  if(TARGET ${glib_bench} AND KZ_GLIB_FOUND)
    target_compile_definitions(${glib_bench} PRIVATE KZ_BENCH_HAVE_GLIB)
    target_link_libraries(${glib_bench} PRIVATE PkgConfig::KZ_GLIB)
  endif()
endforeach()

# kz_url_split part by part against libcurl's URL interface over a corpus
# (bench/url_corpus.txt and combinations of URL pieces); make bench runs it
# after the table.
if(KZ_CURL_FOUND)
  add_executable(url_curl_compare bench/url_curl_compare.cc ${KZ_BENCH_SUPPORT})
  target_link_libraries(url_curl_compare PRIVATE kzlib_static PkgConfig::KZ_CURL)
endif()
