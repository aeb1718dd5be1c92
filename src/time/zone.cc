// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "time/time_internal.h"

namespace {

// What the platform's zone was last read from through this module: the
// TZ text (or "unset"), and the platform's own summary of the zone it then
// loaded. A text too long to keep is read afresh on every call.
enum class Seen : unsigned char { kNothing, kUnset, kText };

constexpr size_t kTextSize = 256;

// The names, offset and summer-time flag that tzset() publishes. Another
// tzset() (the application's own, or inside mktime or localtime) made
// while TZ held another text changes them, and then the zone is read
// again even though TZ is back to the text seen here.
struct Summary {
  const char* name0;
  const char* name1;
  long offset;
  int summer;
  bool operator==(const Summary&) const = default;
};

Summary Current() { return Summary{tzname[0], tzname[1], timezone, daylight}; }

pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;
Seen seen = Seen::kNothing;
char seen_text[kTextSize];
Summary seen_summary;

}  // namespace

namespace kz::detail {

void RefreshZone() {
  const char* tz = std::getenv("TZ");
  const size_t n = tz == nullptr ? 0 : strnlen(tz, kTextSize);
  pthread_mutex_lock(&seen_lock);
  const bool same_text = tz == nullptr ? seen == Seen::kUnset
                                       : seen == Seen::kText && n < kTextSize &&
                                             std::memcmp(seen_text, tz, n + 1) == 0;
  if (!same_text || !(Current() == seen_summary)) {
    tzset();
    seen_summary = Current();
    if (tz == nullptr) {
      seen = Seen::kUnset;
    } else if (n < kTextSize) {
      std::memcpy(seen_text, tz, n + 1);
      seen = Seen::kText;
    } else {
      seen = Seen::kNothing;
    }
  }
  pthread_mutex_unlock(&seen_lock);
}

}  // namespace kz::detail
