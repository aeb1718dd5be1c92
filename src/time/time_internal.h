// SPDX-License-Identifier: MIT
// Internals of the time area that the tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kzlib.h"

namespace kz::detail {

// Whole seconds at the start of count bytes read from an uptime file, as
// atoi would take them (leading blanks, a sign, then digits up to the first
// other byte, here the decimal point). Reads no byte at or past
// bytes[count]; 0 when nothing was read. Saturates at INT32_MAX/INT32_MIN.
int UptimeFromText(const char* bytes, size_t count);

// One read of at most 64 bytes from path, converted by UptimeFromText; -1
// when the file cannot be opened or read. The descriptor is always closed.
int UptimeFromFile(const char* path);

// The monotonic clock in nanoseconds; false when it cannot be read.
bool MonotonicNs(int64_t* ns);

// seconds * 1000 + microseconds / 1000 in unsigned 64-bit arithmetic, each
// part widened with its sign first; the remainder of the division dropped.
uint64_t MillisFromClock(int64_t seconds, int64_t microseconds);

// The wall clock behind kz_gettimeofday, kz_get_parsedtime,
// kz_get_timestring and kz_time_nowms: true with the seconds and
// microseconds of now, false when the clock cannot be read. Fixed-width
// types, so that code built with either width of time_t sees the same
// seam. The platform's clock by default; tests put clocks of their own here.
using WallClockFn = bool (*)(int64_t* seconds, int64_t* microseconds);
bool PlatformWallClock(int64_t* seconds, int64_t* microseconds);
extern WallClockFn wall_clock;

// Brings the platform's zone in step with TZ before a localtime_r, which
// reads the zone once only: with TZ set, tzset() (the zone then equals
// localtime's at every call); with TZ unset, tzset() once in each second
// of the wall clock, so a replaced system zone file, or a zone read under
// another TZ meanwhile, is followed within a second. Safe from many threads
// at once; reads the environment, as localtime does.
void RefreshZone();

// Writes the fields of t in time-string layout 0..7 (checked by the caller)
// into buf: the bytes that snprintf(buf, KZ_TIMESTRING_SIZE, ...) writes
// with the layout's "%04d" and "%02d" conversions, mon printed plus 1, cut
// to KZ_TIMESTRING_SIZE - 1 characters and terminated.
void FormatTimestring(int layout, const kz_parsed_time_t& t, char* buf);

}  // namespace kz::detail
