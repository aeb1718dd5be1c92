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

// Has the platform read its time zone again (tzset) when the text of TZ,
// or its being unset, differs from what it was when this last did so, or
// when the zone was read meanwhile by another tzset (seen in tzname,
// timezone and daylight); otherwise does nothing. Safe from many threads at
// once. localtime_r reads the zone once only; this keeps it following TZ
// as localtime does, at the price of a getenv and a comparison.
void RefreshZone();

// Writes the fields of t in time-string layout 0..7 (checked by the caller)
// into buf: the bytes that snprintf(buf, KZ_TIMESTRING_SIZE, ...) writes
// with the layout's "%04d" and "%02d" conversions, mon printed plus 1, cut
// to KZ_TIMESTRING_SIZE - 1 characters and terminated.
void FormatTimestring(int layout, const kz_parsed_time_t& t, char* buf);

}  // namespace kz::detail
