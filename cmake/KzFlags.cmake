# SPDX-License-Identifier: MIT
# Flags from the environment and the hardening every binary gets.
#
# CMake takes CFLAGS, CXXFLAGS and LDFLAGS from the environment when a build
# folder is first configured; CPPFLAGS it does not, so it is read here the
# same way (once, into the cache) and handed to both compilers. The
# library's own flags (visibility, no exceptions, the time and file-offset
# widths) are target options, which come after these on the command line
# and so take precedence.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckCSourceCompiles)
include(CheckPIESupported)

if(NOT DEFINED KZ_CPPFLAGS)
  set(KZ_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING "Preprocessor flags (CPPFLAGS when first configured)")
endif()
separate_arguments(kz_cppflags UNIX_COMMAND "${KZ_CPPFLAGS}")
add_compile_options(${kz_cppflags})

option(KZ_HARDEN "Stack protector, _FORTIFY_SOURCE, full RELRO and BIND_NOW, PIE executables" ON)

# KZ_HARDEN_COMPILE_FLAGS: for the library, the logger and kz.
# KZ_HARDEN_LINK_FLAGS: for the shared objects and kz.
set(KZ_HARDEN_COMPILE_FLAGS)
set(KZ_HARDEN_LINK_FLAGS)
if(KZ_HARDEN)
  check_c_compiler_flag(-fstack-protector-strong KZ_HAVE_STACK_PROTECTOR_STRONG)
  if(KZ_HAVE_STACK_PROTECTOR_STRONG)
    list(APPEND KZ_HARDEN_COMPILE_FLAGS -fstack-protector-strong)
  endif()
  # No frame of the library is larger than a guard page, so stack-clash
  # probes are left to the environment's flags: on 32-bit ARM the option
  # adds 12 bytes to every function that calls another.
  # The processor's branch protection where it has one (x86 CET; none on
  # 32-bit ARM).
  check_c_compiler_flag(-fcf-protection=full KZ_HAVE_CF_PROTECTION)
  if(KZ_HAVE_CF_PROTECTION)
    list(APPEND KZ_HARDEN_COMPILE_FLAGS -fcf-protection=full)
  endif()

  # _FORTIFY_SOURCE needs optimisation, and the sanitizers check the same
  # accesses themselves. A level already given (by the flags of the
  # environment, or by the compiler itself) is left as it is, so that it is
  # never defined twice.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" kz_build_type)
  if(NOT kz_build_type STREQUAL "DEBUG" AND KZ_SANITIZE STREQUAL "")
    set(CMAKE_REQUIRED_FLAGS "${KZ_CPPFLAGS}")
    check_c_source_compiles("
      #ifdef _FORTIFY_SOURCE
      #error already defined
      #endif
      int main(void) { return 0; }" KZ_FORTIFY_UNSET)
    if(KZ_FORTIFY_UNSET)
      # Level 3 where the compiler and the C library offer it, else 2.
      set(CMAKE_REQUIRED_FLAGS "${KZ_CPPFLAGS} -O2 -D_FORTIFY_SOURCE=3")
      check_c_source_compiles("
        #include <stdio.h>
        #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
        #error no level 3
        #endif
        int main(void) { return 0; }" KZ_HAVE_FORTIFY_3)
      if(KZ_HAVE_FORTIFY_3)
        list(APPEND KZ_HARDEN_COMPILE_FLAGS -D_FORTIFY_SOURCE=3)
      else()
        list(APPEND KZ_HARDEN_COMPILE_FLAGS -D_FORTIFY_SOURCE=2)
      endif()
    endif()
    unset(CMAKE_REQUIRED_FLAGS)
  endif()

  list(APPEND KZ_HARDEN_LINK_FLAGS -Wl,-z,relro -Wl,-z,now)
  # Executables are position independent (kz, the tests).
  check_pie_supported(LANGUAGES C CXX)
endif()
