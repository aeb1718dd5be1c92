// SPDX-License-Identifier: MIT
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kzlib.h"
#include "time/time_internal.h"

namespace {

// t2 - t1 in 64 bits; false when even that overflows (only 64-bit time_t
// values near their limits can).
bool SecondsBetween(const kz_timestamp_t* t1, const kz_timestamp_t* t2, int64_t* d) {
  return !__builtin_sub_overflow(static_cast<int64_t>(t2->sec), static_cast<int64_t>(t1->sec), d);
}

}  // namespace

int kz_get_timestring2(int format, char* buf, const kz_timestamp_t* ts) noexcept {
  if (buf == nullptr || ts == nullptr) return -1;
  if (static_cast<unsigned>(format) > 7u) return -1;
  kz_parsed_time_t t;
  kz_time_decode(ts, &t);
  kz::detail::FormatTimestring(format, t, buf);
  return 0;
}

int kz_get_timestring(int format, char* buf) noexcept {
  kz_timestamp_t now;
  if (kz_gettimeofday(&now) != 0) return -1;
  return kz_get_timestring2(format, buf, &now);
}

int kz_get_subtimestring(const kz_timestamp_t* t1, const kz_timestamp_t* t2, char* dst) noexcept {
  if (dst == nullptr || t1 == nullptr || t2 == nullptr) return -1;
  int64_t d = 0;
  if (!SecondsBetween(t1, t2, &d)) return -1;
  // Division truncates toward zero: every remainder has the sign of d.
  // Printed whole first, so that a text that does not fit is refused
  // rather than cut.
  char text[48];
  const int n = snprintf(text, sizeof text, "%02lld:%02d:%02d", static_cast<long long>(d / 3600),
                         static_cast<int>(d % 3600 / 60), static_cast<int>(d % 60));
  if (n < 0 || n >= KZ_SUBTIMESTRING_SIZE) return -1;
  std::memcpy(dst, text, static_cast<size_t>(n) + 1);
  return 0;
}

int kz_get_subtimeint(const kz_timestamp_t* t1, const kz_timestamp_t* t2) noexcept {
  if (t1 == nullptr || t2 == nullptr) return -1;
  int64_t d = 0;
  if (!SecondsBetween(t1, t2, &d)) return t2->sec > t1->sec ? INT_MAX : INT_MIN;
  if (d > INT_MAX) return INT_MAX;
  if (d < INT_MIN) return INT_MIN;
  return static_cast<int>(d);
}
