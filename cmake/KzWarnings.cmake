# SPDX-License-Identifier: MIT
set(KZ_WARNING_FLAGS -Wall -Wextra -Wmissing-declarations -Wshadow=local)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KZ_WARNING_FLAGS -Wall -Wextra -Wmissing-declarations -Wshadow-uncaptured-local)
endif()
if(KZ_WERROR)
  list(APPEND KZ_WARNING_FLAGS -Werror)
endif()
# The sanitizers' instrumentation makes GCC's flow analysis report
# uninitialised uses that are not there (in the standard headers too).
if(NOT KZ_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KZ_WARNING_FLAGS -Wno-maybe-uninitialized)
endif()
