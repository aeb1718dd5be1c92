// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "time/time_internal.h"

namespace {

// What the platform's zone was last read from: the TZ text that tzset() saw
// through this module, or "unset". A text too long to keep is read afresh
// on every call.
enum class Seen : unsigned char { kNothing, kUnset, kText };

constexpr size_t kTextSize = 256;

pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;
Seen seen = Seen::kNothing;
char seen_text[kTextSize];

}  // namespace

namespace kz::detail {

void RefreshZone() {
  const char* tz = std::getenv("TZ");
  const size_t n = tz == nullptr ? 0 : strnlen(tz, kTextSize);
  pthread_mutex_lock(&seen_lock);
  const bool same = tz == nullptr ? seen == Seen::kUnset
                                  : seen == Seen::kText && n < kTextSize &&
                                        std::memcmp(seen_text, tz, n + 1) == 0;
  if (!same) {
    tzset();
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
