# SPDX-License-Identifier: MIT
# Which of the C library's types are 32 bits wide by default on this target,
# and what the library does about it. Sets:
#   KZ_TIME32_TARGET        __TIMESIZE == 32 (time_t is 32 bits by default)
#   KZ_OFF32_TARGET         __WORDSIZE == 32 (off_t is 32 bits by default)
#   KZ_FLAVOUR_DEFINITIONS  what the library's own objects are built with:
#                           _FILE_OFFSET_BITS=64 and _TIME_BITS=64 where needed
#   KZ_VERSION_SCRIPT       src/kzlib.map with the wide entry points added
#                           on such a target; src/kzlib.map itself elsewhere
include(CheckCSourceCompiles)

set(kz_saved_quiet ${CMAKE_REQUIRED_QUIET})
set(CMAKE_REQUIRED_QUIET ON)
check_c_source_compiles("
#include <sys/types.h>
#if !defined(__TIMESIZE) || __TIMESIZE != 32
#error 64-bit time_t by default
#endif
int main(void) { return 0; }" KZ_TIME32_TARGET)
check_c_source_compiles("
#include <sys/types.h>
#if !defined(__WORDSIZE) || __WORDSIZE != 32
#error 64-bit words
#endif
int main(void) { return 0; }" KZ_OFF32_TARGET)

set(KZ_FLAVOUR_DEFINITIONS)
set(kz_wide_entries)
if(KZ_OFF32_TARGET OR KZ_TIME32_TARGET)
  list(APPEND KZ_FLAVOUR_DEFINITIONS _FILE_OFFSET_BITS=64)
endif()
if(KZ_OFF32_TARGET)
  list(APPEND kz_wide_entries kz_readdir64)
endif()
if(KZ_TIME32_TARGET)
  list(APPEND KZ_FLAVOUR_DEFINITIONS _TIME_BITS=64)
  list(APPEND kz_wide_entries
    kz_gettimeofday_time64 kz_time_decode_time64 kz_time_encode_time64
    kz_get_timestring2_time64 kz_get_subtimestring_time64 kz_get_subtimeint_time64)
  # glibc before 2.34 ignores _TIME_BITS: the library would not be what its
  # header promises.
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
  check_c_source_compiles("
#include <time.h>
typedef char wide_time_t[sizeof(time_t) == 8 ? 1 : -1];
int main(void) { return 0; }" KZ_HAVE_TIME_BITS64)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(NOT KZ_HAVE_TIME_BITS64)
    message(FATAL_ERROR "This target's C library has a 32-bit time_t and no 64-bit one "
                        "(-D_TIME_BITS=64 needs glibc 2.34 or later)")
  endif()
endif()
set(CMAKE_REQUIRED_QUIET ${kz_saved_quiet})

set(KZ_VERSION_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/kzlib.map)
if(kz_wide_entries)
  # The wide entry points go in the global list, just before "local:".
  file(READ ${KZ_VERSION_SCRIPT} kz_map)
  list(JOIN kz_wide_entries ";\n    " kz_wide_lines)
  string(REGEX REPLACE "\n([ \t]*)local:" "\n    ${kz_wide_lines};\n\\1local:" kz_map "${kz_map}")
  set(KZ_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/kzlib.map)
  file(CONFIGURE OUTPUT ${KZ_VERSION_SCRIPT} CONTENT "${kz_map}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/kzlib.map)
endif()
# A failed check leaves its variable empty: the message says yes or no.
set(kz_said_time32 no)
set(kz_said_off32 no)
set(kz_said_flavours "the C library's own widths")
if(KZ_TIME32_TARGET)
  set(kz_said_time32 yes)
endif()
if(KZ_OFF32_TARGET)
  set(kz_said_off32 yes)
endif()
if(KZ_FLAVOUR_DEFINITIONS)
  list(TRANSFORM KZ_FLAVOUR_DEFINITIONS PREPEND -D OUTPUT_VARIABLE kz_said_flavours)
  list(JOIN kz_said_flavours " " kz_said_flavours)
endif()
message(STATUS "kzlib: 32-bit time_t target: ${kz_said_time32}, 32-bit off_t target: "
               "${kz_said_off32}, built with: ${kz_said_flavours}")

# The ways an application may be built against the header: plain, with
# large files, and with 64-bit time (the names suffix the tests and
# examples built each way). On a 64-bit target all three meet the same
# exports.
set(KZ_CONSUMER_FLAVOURS "" lfs time64)
set(KZ_CONSUMER_FLAVOUR_lfs _FILE_OFFSET_BITS=64)
set(KZ_CONSUMER_FLAVOUR_time64 _FILE_OFFSET_BITS=64 _TIME_BITS=64)
