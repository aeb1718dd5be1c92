// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "time/time_internal.h"

namespace {

// What the platform's zone was last read from through this module: the
// TZ text, and the summary of the zone that tzset() then published (its
// names, offset and summer-time flag). Another tzset() (the application's
// own, or inside mktime or localtime) made while TZ held another text
// changes the summary, so the zone is read again even though TZ is back to
// the text seen here. A text too long to keep is read afresh every time.
//
// With TZ unset the zone comes from the system's zone file, which the
// platform's localtime checks for a replacement on every call (a stat): a
// device whose settings change its time zone replaces that file. Here it
// is checked at most once a second (kFileCheckNs), which costs a coarse
// clock reading instead of a file system call on every decoding.
struct Seen {
  const char* names[2];
  long offset;
  int summer;
  int length;  // of text; -1 for TZ unset, -2 before the first reading
  char text[64];
  int64_t file_checked_ns;  // when the zone file was last looked at
};

constexpr int64_t kFileCheckNs = 1000000000;

pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;
Seen seen = {{nullptr, nullptr}, 0, 0, -2, {}, 0};

// Whether the zone file is due for another look; a clock that cannot be
// read makes it due.
bool ZoneFileDue() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return true;
  const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (ns - seen.file_checked_ns < kFileCheckNs && ns >= seen.file_checked_ns) return false;
  seen.file_checked_ns = ns;
  return true;
}

bool SameSummary() {
  return seen.names[0] == tzname[0] && seen.names[1] == tzname[1] && seen.offset == timezone &&
         seen.summer == daylight;
}

}  // namespace

namespace kz::detail {

void RefreshZone() {
  const char* tz = std::getenv("TZ");
  const int length = tz == nullptr ? -1 : static_cast<int>(strnlen(tz, sizeof seen.text));
  pthread_mutex_lock(&seen_lock);
  if (length != seen.length || length == static_cast<int>(sizeof seen.text) ||
      (tz != nullptr && std::memcmp(seen.text, tz, static_cast<size_t>(length)) != 0) ||
      !SameSummary() || (tz == nullptr && ZoneFileDue())) {
    tzset();
    seen.names[0] = tzname[0];
    seen.names[1] = tzname[1];
    seen.offset = timezone;
    seen.summer = daylight;
    seen.length = length;
    if (tz != nullptr) std::memcpy(seen.text, tz, static_cast<size_t>(length));
  }
  pthread_mutex_unlock(&seen_lock);
}

}  // namespace kz::detail
