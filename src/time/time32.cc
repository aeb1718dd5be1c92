// SPDX-License-Identifier: MIT
// Converters between the 8-byte timestamp of programs built with a 32-bit
// time_t and the library's own 64-bit-time functions (see time32_internal.h).
#include "time/time32_internal.h"

#if defined(KZ_HAVE_TIME32_ENTRIES)

#include <errno.h>

#include <cstdint>

namespace {

using kz::detail::Timestamp32;

kz_timestamp_t Widen(const Timestamp32& ts) {
  kz_timestamp_t wide;
  wide.sec = ts.sec;
  wide.msec = ts.msec;
  return wide;
}

bool FitsIn32(time_t sec) { return sec >= INT32_MIN && sec <= INT32_MAX; }

// A difference wrapped to 32 bits, as subtracting two 32-bit time_t values
// on the device always has.
int32_t WrappedSecondsBetween(const Timestamp32& t1, const Timestamp32& t2) {
  return static_cast<int32_t>(static_cast<uint32_t>(t2.sec) - static_cast<uint32_t>(t1.sec));
}

}  // namespace

int kz_gettimeofday_time32(Timestamp32* ts) noexcept {
  if (ts == nullptr) return -1;
  kz_timestamp_t now;
  if (kz_gettimeofday(&now) != 0) return -1;
  // Past 2038 the record cannot hold the clock: refuse rather than wrap.
  if (!FitsIn32(now.sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  ts->sec = static_cast<int32_t>(now.sec);
  ts->msec = now.msec;
  return 0;
}

int kz_time_decode_time32(const Timestamp32* ts, kz_parsed_time_t* pt) noexcept {
  if (ts == nullptr || pt == nullptr) return -1;
  const kz_timestamp_t wide = Widen(*ts);
  return kz_time_decode(&wide, pt);
}

int kz_time_encode_time32(const kz_parsed_time_t* pt, Timestamp32* ts) noexcept {
  if (pt == nullptr || ts == nullptr) return -1;
  kz_timestamp_t wide;
  kz_time_encode(pt, &wide);
  // An instant beyond 32 bits is one that this record cannot represent.
  ts->sec = FitsIn32(wide.sec) ? static_cast<int32_t>(wide.sec) : -1;
  ts->msec = wide.msec;
  return 0;
}

int kz_get_timestring2_time32(int format, char* buf, const Timestamp32* ts) noexcept {
  if (ts == nullptr) return -1;
  const kz_timestamp_t wide = Widen(*ts);
  return kz_get_timestring2(format, buf, &wide);
}

int kz_get_subtimestring_time32(const Timestamp32* t1, const Timestamp32* t2, char* dst) noexcept {
  if (t1 == nullptr || t2 == nullptr) return -1;
  // The interval of the 64-bit function from 0 to the wrapped difference.
  kz_timestamp_t from;
  from.sec = 0;
  from.msec = 0;
  kz_timestamp_t to;
  to.sec = WrappedSecondsBetween(*t1, *t2);
  to.msec = 0;
  return kz_get_subtimestring(&from, &to, dst);
}

int kz_get_subtimeint_time32(const Timestamp32* t1, const Timestamp32* t2) noexcept {
  if (t1 == nullptr || t2 == nullptr) return -1;
  return WrappedSecondsBetween(*t1, *t2);
}

#endif
