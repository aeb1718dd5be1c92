// SPDX-License-Identifier: MIT
// The entry points for programs built with a 32-bit time_t, on targets whose
// C library's time_t is 32 bits wide by default. The library itself is built
// with a 64-bit time_t there, so kzlib.h names its time functions after their
// 64-bit-time entry points (kz_gettimeofday_time64, ...), and these take the
// old symbols (kz_gettimeofday, ...) with the old 8-byte record. Each one
// converts and calls the 64-bit function. Nothing of this exists elsewhere.
#pragma once

#include <stdint.h>
#include <time.h>

#include "kzlib.h"

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define KZ_HAVE_TIME32_ENTRIES 1

namespace kz::detail {

// kz_timestamp_t as a program built with a 32-bit time_t lays it out.
struct Timestamp32 {
  int32_t sec;
  int32_t msec;
};

}  // namespace kz::detail

extern "C" {
KZ_API int kz_gettimeofday_time32(kz::detail::Timestamp32* ts) noexcept __asm__("kz_gettimeofday");
KZ_API int kz_time_decode_time32(const kz::detail::Timestamp32* ts, kz_parsed_time_t* pt) noexcept
    __asm__("kz_time_decode");
KZ_API int kz_time_encode_time32(const kz_parsed_time_t* pt, kz::detail::Timestamp32* ts) noexcept
    __asm__("kz_time_encode");
KZ_API int kz_get_timestring2_time32(int format, char* buf,
                                     const kz::detail::Timestamp32* ts) noexcept
    __asm__("kz_get_timestring2");
KZ_API int kz_get_subtimestring_time32(const kz::detail::Timestamp32* t1,
                                       const kz::detail::Timestamp32* t2, char* dst) noexcept
    __asm__("kz_get_subtimestring");
KZ_API int kz_get_subtimeint_time32(const kz::detail::Timestamp32* t1,
                                    const kz::detail::Timestamp32* t2) noexcept
    __asm__("kz_get_subtimeint");
}

#endif
