// SPDX-License-Identifier: MIT
#include <cstdarg>
#include <cstdio>

#include "kzlib.h"
#include "time/time_internal.h"

namespace {

// Texts are meant to be cut at the bound; a helper keeps the compiler from
// flagging each direct snprintf whose int fields could in theory be long.
__attribute__((format(printf, 3, 4))) void PrintBounded(char* buf, size_t size, const char* fmt,
                                                        ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, size, fmt, args);
  va_end(args);
}

// The difference of two instants in signed 32-bit arithmetic, wrapping
// as the device's own subtraction of two 32-bit time_t values does.
int32_t SecondsBetween(const kz_timestamp_t* t1, const kz_timestamp_t* t2) {
  return static_cast<int32_t>(static_cast<uint32_t>(t2->sec) - static_cast<uint32_t>(t1->sec));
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
  const int32_t d = SecondsBetween(t1, t2);
  // C++ division truncates toward zero: every remainder has the sign of d.
  PrintBounded(dst, KZ_SUBTIMESTRING_SIZE, "%02d:%02d:%02d", static_cast<int>(d / 3600),
               static_cast<int>(d % 3600 / 60), static_cast<int>(d % 60));
  return 0;
}

int kz_get_subtimeint(const kz_timestamp_t* t1, const kz_timestamp_t* t2) noexcept {
  if (t1 == nullptr || t2 == nullptr) return -1;
  return SecondsBetween(t1, t2);
}
