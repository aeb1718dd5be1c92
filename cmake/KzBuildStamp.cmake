# SPDX-License-Identifier: MIT
# Writes the banner's build date and time as the compiler's __DATE__ and
# __TIME__ would give them ("Oct 10 2026" with the day padded by a space,
# "16:41:34"), in UTC, from SOURCE_DATE_EPOCH when it is set (CMake's
# TIMESTAMP reads it) and from the clock otherwise. Run as a build step:
#   cmake -DOUT=<header> -P KzBuildStamp.cmake
string(TIMESTAMP kz_month "%m" UTC)
string(TIMESTAMP kz_day "%d" UTC)
string(TIMESTAMP kz_year "%Y" UTC)
string(TIMESTAMP kz_time "%H:%M:%S" UTC)
# Month names in English whatever the locale, as the compiler writes them.
set(kz_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR kz_month_index "${kz_month} - 1")
list(GET kz_months ${kz_month_index} kz_month_name)
string(REGEX REPLACE "^0" " " kz_day "${kz_day}")
set(kz_text "/* Written by the build: the time the library was built. */
#define KZ_BUILD_DATE \"${kz_month_name} ${kz_day} ${kz_year}\"
#define KZ_BUILD_TIME \"${kz_time}\"
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" kz_old)
  if(kz_old STREQUAL kz_text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${kz_text}")
