// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <cstdlib>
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
struct Seen {
  const char* names[2];
  long offset;
  int summer;
  int length;  // of text; -1 for TZ unset, -2 before the first reading
  char text[64];
};

pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;
Seen seen = {{nullptr, nullptr}, 0, 0, -2, {}};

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
      !SameSummary()) {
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
