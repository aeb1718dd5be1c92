// SPDX-License-Identifier: MIT
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "time/time_internal.h"

namespace {

// The platform's zone is not this module's: the application's own mktime,
// localtime, strftime or tzset read it again whenever they like, under
// whatever TZ holds then, and no summary of it (tzname, timezone,
// daylight) tells two zones with the same names and offsets apart. So the
// zone is never remembered here. With TZ set, tzset() before each decoding
// has the platform compare TZ with the text it last read and read the zone
// again when they differ, which is exactly what localtime does.
//
// With TZ unset, tzset() would look at the system's zone file on every
// call (a stat) for a replacement, which a device whose settings change its
// time zone makes. That is done once in each second of the wall clock
// instead (a step of the clock counts), so a change of the zone is seen
// within a second: a replaced zone file, or a zone that the application's
// own calls read under another TZ before it removed it.
//
// What the last look at TZ found, in one word: the wall clock's second of
// that look shifted up by one, and in bit 0 whether TZ was unset (the zone
// was then read again in that second). The second is cut to the word, so
// only a clock a whole multiple of 2^31 seconds (on a 32-bit target) after
// the last look could be taken for it. TZ set at the last look needs no getenv
// here, as tzset() reads TZ itself; the look is only repeated, in each new
// second, to notice that TZ was removed and the file's rule applies.
//
// Any thread may rewrite the word; a reader acts on one whole value of it.
// Relaxed order suffices: the zone itself is the platform's, behind its own
// lock, which every tzset() and localtime_r() takes, and a reader that
// loads a word stored after a tzset() takes that lock after it.
using Word = uintptr_t;
constinit std::atomic<Word> last_look{0};

constexpr Word Look(int64_t second, bool unset) {
  return (static_cast<Word>(second) << 1) | (unset ? 1u : 0u);
}

// The second of a clock that a test put in wall_clock, or -1.
__attribute__((noinline, cold)) int64_t TestClockSecond() {
  int64_t sec = 0;
  int64_t usec = 0;
  return kz::detail::wall_clock(&sec, &usec) ? sec : -1;
}

// The second of the wall clock, or -1 when it cannot be read. A clock that
// a test put in wall_clock serves here too.
int64_t WallSecond() {
  if (kz::detail::wall_clock != &kz::detail::PlatformWallClock) return TestClockSecond();
  return static_cast<int64_t>(time(nullptr));
}

}  // namespace

namespace kz::detail {

void RefreshZone() {
  const int64_t second = WallSecond();
  if (second != -1) {
    const Word look = last_look.load(std::memory_order_relaxed);
    if (look == Look(second, false)) {
      tzset();
      return;
    }
    // Unset and read in this second: a TZ set since is seen at once.
    if (look == Look(second, true) && std::getenv("TZ") == nullptr) return;
  }
  const bool unset = std::getenv("TZ") == nullptr;
  tzset();
  // A clock that cannot be read leaves no look to rely on: every call looks.
  if (second != -1) last_look.store(Look(second, unset), std::memory_order_relaxed);
}

}  // namespace kz::detail
