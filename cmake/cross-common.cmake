# SPDX-License-Identifier: MIT
# The part every cross build shares. A toolchain file sets KZ_CROSS_TRIPLE
# (Debian's triplet), KZ_CROSS_PROCESSOR and KZ_CROSS_QEMU (the qemu-user
# program that runs the target's binaries), then includes this file.
#
# Compilers: those given on the CMake command line (CMAKE_C_COMPILER,
# CMAKE_CXX_COMPILER) or by CC and CXX in the environment, as a device SDK's
# environment script sets them; otherwise Debian's cross compilers
# (<triplet>-gcc and <triplet>-g++).
#
# Sysroot: CMAKE_SYSROOT, or a --sysroot flag in CC, CXX, CFLAGS, CXXFLAGS or
# the CMake flag variables. With a sysroot, libraries, headers and packages
# are looked up there and nowhere else, and the tests run with the sysroot's
# own loader and libraries. Without one the build uses Debian's cross tree
# (/usr/<triplet>).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KZ_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${KZ_CROSS_TRIPLE})

if(NOT CMAKE_C_COMPILER AND "$ENV{CC}" STREQUAL "")
  set(CMAKE_C_COMPILER ${KZ_CROSS_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER AND "$ENV{CXX}" STREQUAL "")
  set(CMAKE_CXX_COMPILER ${KZ_CROSS_TRIPLE}-g++)
endif()

set(kz_sysroot "")
if(CMAKE_SYSROOT)
  set(kz_sysroot "${CMAKE_SYSROOT}")
else()
  # The last --sysroot wins, as it does for the compiler.
  foreach(kz_flags IN ITEMS "$ENV{CC}" "$ENV{CXX}" "$ENV{CFLAGS}" "$ENV{CXXFLAGS}"
                            "${CMAKE_C_FLAGS}" "${CMAKE_CXX_FLAGS}")
    string(REGEX MATCHALL "--sysroot[= ][^ ]+" kz_found "${kz_flags}")
    foreach(kz_flag IN LISTS kz_found)
      string(REGEX REPLACE "^--sysroot[= ]" "" kz_sysroot "${kz_flag}")
    endforeach()
  endforeach()
endif()

if(kz_sysroot)
  get_filename_component(kz_sysroot "${kz_sysroot}" ABSOLUTE)
  set(kz_target_root "${kz_sysroot}")
else()
  set(kz_target_root /usr/${KZ_CROSS_TRIPLE})
endif()

set(CMAKE_FIND_ROOT_PATH "${kz_target_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under qemu with the target root's loader and libraries,
# never the host's own libraries of that architecture (see
# scripts/qemu-target.sh): the root's library folders are given as host
# paths, which qemu does not redirect into the root.
set(kz_target_libs)
foreach(kz_dir IN ITEMS lib/${KZ_CROSS_TRIPLE} usr/lib/${KZ_CROSS_TRIPLE} lib usr/lib lib64)
  if(IS_DIRECTORY "${kz_target_root}/${kz_dir}")
    list(APPEND kz_target_libs "${kz_target_root}/${kz_dir}")
  endif()
endforeach()
string(JOIN ":" kz_target_libs ${kz_target_libs})
set(CMAKE_CROSSCOMPILING_EMULATOR sh "${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-target.sh"
    ${KZ_CROSS_QEMU} "${kz_target_root}" "${kz_target_libs}")
