// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "frame/frame_internal.h"
#include "kzlib.h"
#include "time/time_internal.h"

namespace kz::detail {

int UptimeFromText(const char* bytes, size_t count) {
  size_t i = 0;
  while (i < count && (bytes[i] == ' ' || (bytes[i] >= '\t' && bytes[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < count && (bytes[i] == '+' || bytes[i] == '-')) {
    negative = bytes[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that INT_MIN itself fits.
  int value = 0;
  for (; i < count && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    const int digit = bytes[i] - '0';
    if (value < (INT_MIN + digit) / 10) {
      value = INT_MIN;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == INT_MIN ? INT_MAX : -value;
}

int UptimeFromFile(const char* path) {
  // open, read and close are cancellation points: the descriptor is given
  // back before a cancellation request is acted on.
  const CancelHold hold;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[64];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return -1;
  return UptimeFromText(buf, static_cast<size_t>(n));
}

bool MonotonicNs(int64_t* ns) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  *ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return true;
}

uint64_t MillisFromClock(int64_t seconds, int64_t microseconds) {
  return static_cast<uint64_t>(seconds) * 1000u + static_cast<uint64_t>(microseconds) / 1000u;
}

bool PlatformWallClock(int64_t* seconds, int64_t* microseconds) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return false;
  *seconds = tv.tv_sec;
  *microseconds = tv.tv_usec;
  return true;
}

constinit WallClockFn wall_clock = &PlatformWallClock;

}  // namespace kz::detail

// On a 32-bit target these are the 64-bit-time entry points (the header
// names them so); the plain names are the converters in time32.cc.

int kz_gettimeofday(kz_timestamp_t* ts) noexcept {
  if (ts == nullptr) return -1;
  int64_t sec = 0;
  int64_t usec = 0;
  if (!kz::detail::wall_clock(&sec, &usec)) return -1;
  ts->sec = static_cast<time_t>(sec);
  ts->msec = static_cast<int32_t>(usec / 1000);
  return 0;
}

int kz_time_decode(const kz_timestamp_t* ts, kz_parsed_time_t* pt) noexcept {
  if (ts == nullptr || pt == nullptr) return -1;
  // localtime_r, unlike localtime, need not look at TZ again once it has
  // read it; mktime always does. Reading it here too keeps decoding and
  // encoding in the same zone when the application changes TZ.
  kz::detail::RefreshZone();
  struct tm tm;
  if (localtime_r(&ts->sec, &tm) == nullptr) tm = {};  // all zero when it fails
  pt->wday = tm.tm_wday;
  pt->mday = tm.tm_mday;
  pt->mon = tm.tm_mon;
  // tm_year may be as large as INT_MAX where time_t is 64 bits wide.
  pt->year = static_cast<int32_t>(static_cast<uint32_t>(tm.tm_year) + 1900u);
  pt->sec = tm.tm_sec;
  pt->min = tm.tm_min;
  pt->hour = tm.tm_hour;
  pt->msec = ts->msec;
  return 0;
}

int kz_time_encode(const kz_parsed_time_t* pt, kz_timestamp_t* ts) noexcept {
  if (pt == nullptr || ts == nullptr) return -1;
  const int64_t tm_year = static_cast<int64_t>(pt->year) - 1900;
  if (tm_year < INT_MIN) {
    ts->sec = -1;  // no broken-down time holds this year
  } else {
    struct tm tm = {};
    tm.tm_year = static_cast<int>(tm_year);
    tm.tm_mon = pt->mon;
    tm.tm_mday = pt->mday;
    tm.tm_hour = pt->hour;
    tm.tm_min = pt->min;
    tm.tm_sec = pt->sec;
    // Unknown: the zone's rules say whether summer time applies, so that
    // the fields of a summer instant encode back to that instant.
    tm.tm_isdst = -1;
    ts->sec = mktime(&tm);
  }
  ts->msec = pt->msec;
  return 0;
}

int kz_get_parsedtime(kz_parsed_time_t* pt) noexcept {
  if (pt == nullptr) return -1;
  kz_timestamp_t now;
  if (kz_gettimeofday(&now) != 0) return -1;
  return kz_time_decode(&now, pt);
}

int kz_get_uptime_seconds(void) noexcept { return kz::detail::UptimeFromFile("/proc/uptime"); }

uint64_t kz_time_nowms(void) noexcept {
  int64_t sec = 0;
  int64_t usec = 0;
  if (!kz::detail::wall_clock(&sec, &usec)) return 0;
  return kz::detail::MillisFromClock(sec, usec);
}

int kz_ansi_to_unicode(const char*, int, uint16_t*, int) noexcept { return 0; }

int kz_unicode_to_ansi(const uint16_t*, int, char*, int) noexcept { return 0; }
