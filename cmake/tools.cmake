# SPDX-License-Identifier: MIT
# The kz command-line tool, the install rules and the package files
# (pkg-config and CMake) through which applications find the library.

set(KZ_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kzlib)

# --- kz --------------------------------------------------------------------
if(KZ_BUILD_TOOLS)
  file(GLOB kz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/kz/*.cc)
  add_executable(kz ${kz_sources})
  target_include_directories(kz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools)
  # libkzlog supplies the logging hooks that libkzlib calls, not kz itself:
  # keep it needed under --as-needed, which some linkers (lld) apply to the
  # program's own references only.
  target_link_libraries(kz PRIVATE kzlib -Wl,--push-state,--no-as-needed kzlog -Wl,--pop-state)
  target_compile_definitions(kz PRIVATE _GNU_SOURCE)
  target_compile_options(kz PRIVATE ${KZ_WARNING_FLAGS} ${KZ_HARDEN_COMPILE_FLAGS}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  # Like the library, kz needs no C++ run time: the C driver links it, so a
  # stray use of one fails the build instead of adding libstdc++ on the device.
  # Sanitizer builds link with the C++ driver, which brings the C++ parts of
  # the sanitizer run times (clang's function-pointer check needs them).
  set(kz_linker C)
  if(NOT KZ_SANITIZE STREQUAL "")
    set(kz_linker CXX)
  endif()
  # The run path is relative to the binary ($ORIGIN), in the build tree and
  # once installed, so neither depends on the folder the build ran in.
  # KZ_TOOL_RUNPATH=OFF leaves it out of the installed kz (packages that
  # install the library in the system's own folders want none).
  set(kz_rpath)
  if(KZ_TOOL_RUNPATH AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(kz_rpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  set_target_properties(kz PROPERTIES
    LINKER_LANGUAGE ${kz_linker}
    BUILD_RPATH_USE_ORIGIN ON
    INSTALL_RPATH "${kz_rpath}")
  target_link_options(kz PRIVATE -Wl,--as-needed ${KZ_HARDEN_LINK_FLAGS})
endif()

# --- installation ----------------------------------------------------------
# Shared objects with their SONAME links (libkzlib.so -> libkzlib.so.1 ->
# libkzlib.so.<package version>) and the archives libkzlib.a and libkzlog.a,
# exported for find_package(kzlib).
install(TARGETS kzlib kzlog kzlib_archive kzlog_archive EXPORT kzlibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kzlib.h
  ${CMAKE_CURRENT_SOURCE_DIR}/include/kzlog.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(KZ_BUILD_TOOLS)
  install(TARGETS kz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/kz.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/libkzlib.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# CMake package: kzlib::kzlib (the library alone), kzlib::kzlog, and their
# archives kzlib::kzlib_static and kzlib::kzlog_static.
include(CMakePackageConfigHelpers)
install(EXPORT kzlibTargets
  NAMESPACE kzlib::
  FILE kzlibTargets.cmake
  DESTINATION ${KZ_CMAKE_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/kzlibConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/package/kzlibConfig.cmake
  INSTALL_DESTINATION ${KZ_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/package/kzlibConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/package/kzlibConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/package/kzlibConfigVersion.cmake
  DESTINATION ${KZ_CMAKE_PACKAGE_DIR})

# A cross build installs a toolchain file for applications beside the
# package files (kzlib-toolchain.cmake, from cmake/kzlib-toolchain.cmake.in):
# it searches the root the copy was installed into as well as the target
# tree, which the library's own toolchain file does not. It is written when
# installing, as the pkg-config files are: where it lies below that root
# depends on the prefix installed to.
set(kz_app_toolchain_default OFF)
if(CMAKE_CROSSCOMPILING AND KZ_CROSS_TRIPLE)
  set(kz_app_toolchain_default ON)
endif()
option(KZ_INSTALL_APP_TOOLCHAIN "Install a toolchain file for applications (cross builds)"
       ${kz_app_toolchain_default})
if(KZ_INSTALL_APP_TOOLCHAIN)
  if(NOT KZ_CROSS_TRIPLE)
    message(FATAL_ERROR "KZ_INSTALL_APP_TOOLCHAIN needs a cross build with one of cmake/<target>-toolchain.cmake")
  endif()
  set(KZ_APP_STAGE ${CMAKE_CURRENT_BINARY_DIR}/app-toolchain)
  install(CODE "
    set(KZ_APP_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/cmake/kzlib-toolchain.cmake.in\")
    set(KZ_APP_STAGE \"${KZ_APP_STAGE}\")
    set(KZ_APP_TRIPLE \"${KZ_CROSS_TRIPLE}\")
    set(KZ_APP_PROCESSOR \"${KZ_CROSS_PROCESSOR}\")
    set(KZ_APP_QEMU \"${KZ_CROSS_QEMU}\")
    set(KZ_APP_LIBDIR_SETTING \"${KZ_CMAKE_PACKAGE_DIR}\")
  ")
  install(CODE [[
    if(IS_ABSOLUTE "${KZ_APP_LIBDIR_SETTING}")
      set(kz_app_dir "${KZ_APP_LIBDIR_SETTING}")
    else()
      set(kz_app_dir "${CMAKE_INSTALL_PREFIX}/${KZ_APP_LIBDIR_SETTING}")
    endif()
    cmake_path(NORMAL_PATH kz_app_dir)
    string(REGEX REPLACE "/+$" "" kz_app_dir "${kz_app_dir}")
    # One ".." for each folder between the root and the package folder.
    string(REGEX REPLACE "^/+" "" kz_app_up "${kz_app_dir}")
    string(REGEX REPLACE "[^/]+" ".." KZ_APP_UP "${kz_app_up}")
    set(KZ_APP_PREFIX "${CMAKE_INSTALL_PREFIX}")
    cmake_path(NORMAL_PATH KZ_APP_PREFIX)
    string(REGEX REPLACE "(.)/+$" "\\1" KZ_APP_PREFIX "${KZ_APP_PREFIX}")
    configure_file("${KZ_APP_TEMPLATE}" "${KZ_APP_STAGE}/kzlib-toolchain.cmake" @ONLY)
  ]])
  install(FILES ${KZ_APP_STAGE}/kzlib-toolchain.cmake DESTINATION ${KZ_CMAKE_PACKAGE_DIR})
endif()

# pkg-config: kzlib.pc and kzlog.pc. They are written when installing, for
# the prefix actually installed to (cmake --install --prefix may differ from
# the configured one); DESTDIR is left out of them, as a staged sysroot needs.
# What the archives need besides themselves (pkg-config --static) is the
# threads library where the C library does not hold it (before glibc 2.34).
set(KZ_PC_STAGE ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
install(CODE "
  set(KZ_PC_TEMPLATES \"${CMAKE_CURRENT_SOURCE_DIR}/cmake\")
  set(KZ_PC_STAGE \"${KZ_PC_STAGE}\")
  set(KZ_PC_VERSION \"${PROJECT_VERSION}\")
  set(KZ_PC_LIBS_PRIVATE \"${CMAKE_THREAD_LIBS_INIT}\")
  set(KZ_PC_LIBDIR_SETTING \"${CMAKE_INSTALL_LIBDIR}\")
  set(KZ_PC_INCLUDEDIR_SETTING \"${CMAKE_INSTALL_INCLUDEDIR}\")
")
install(CODE [[
  set(KZ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  foreach(kz_pc_dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${KZ_PC_${kz_pc_dir}_SETTING}")
      set(KZ_PC_${kz_pc_dir} "${KZ_PC_${kz_pc_dir}_SETTING}")
    else()
      set(KZ_PC_${kz_pc_dir} "\${prefix}/${KZ_PC_${kz_pc_dir}_SETTING}")
    endif()
  endforeach()
  foreach(kz_pc IN ITEMS kzlib kzlog)
    configure_file("${KZ_PC_TEMPLATES}/${kz_pc}.pc.in" "${KZ_PC_STAGE}/${kz_pc}.pc" @ONLY)
  endforeach()
]])
install(FILES ${KZ_PC_STAGE}/kzlib.pc ${KZ_PC_STAGE}/kzlog.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# How this build compiles, for scripts/install_test.sh, which builds the
# consumer programs of tools/consumers/ against an installed copy.
string(REPLACE ";" " " kz_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(kz_sanitize_flags "")
if(KZ_SANITIZE STREQUAL "address" OR KZ_SANITIZE STREQUAL "fuzzer")
  set(kz_sanitize_flags "-fsanitize=address,undefined")
elseif(KZ_SANITIZE STREQUAL "thread")
  set(kz_sanitize_flags "-fsanitize=thread")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/kz-consumer.env
  "KZ_C_COMPILER='${CMAKE_C_COMPILER}'\n"
  "KZ_TOOLCHAIN_FILE='${CMAKE_TOOLCHAIN_FILE}'\n"
  "KZ_EMULATOR='${kz_emulator}'\n"
  "KZ_SANITIZE_FLAGS='${kz_sanitize_flags}'\n"
  "KZ_VERSION='${PROJECT_VERSION}'\n"
  "KZ_INTERFACE='${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}'\n"
  "KZ_TOOLS='${KZ_BUILD_TOOLS}'\n")

# --- tests of the tool -----------------------------------------------------
# Shell-driven: each test runs the built kz as a user would (under the
# cross-compiling emulator in a cross build). Exit 77 means skipped.
if(KZ_BUILD_TOOLS AND KZ_TESTS)
  enable_testing()
  foreach(kz_case IN ITEMS usage version ping url ip sip ringcheck tone run exec time uptime doctor)
    add_test(NAME KzTool.${kz_case}
      COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tools/tests/kz_test.sh
              ${kz_case} $<TARGET_FILE:kz> ${CMAKE_CROSSCOMPILING_EMULATOR})
    set_tests_properties(KzTool.${kz_case} PROPERTIES
      ENVIRONMENT "KZ_EXPECTED_VERSION=${PROJECT_VERSION}"
      SKIP_RETURN_CODE 77
      TIMEOUT 120)
  endforeach()
endif()

# The manual pages render cleanly and kz(1) covers every command of kz.
find_program(KZ_MAN_PROGRAM man)
if(KZ_BUILD_TOOLS AND KZ_TESTS AND KZ_MAN_PROGRAM)
  add_test(NAME Man.PagesRenderAndCoverTheCommands
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/man/check_pages.sh ${CMAKE_CURRENT_SOURCE_DIR}/man
            $<TARGET_FILE:kz> ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(Man.PagesRenderAndCoverTheCommands PROPERTIES TIMEOUT 60)
endif()
