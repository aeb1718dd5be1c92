// SPDX-License-Identifier: MIT
// The decoding follows TZ between calls, as localtime does, though the
// zone is read again only when TZ changed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"

namespace {

// 2024-07-01 12:00:00 UTC.
constexpr time_t kNoon = 1719835200;

int DecodedHour(time_t sec) {
  const kz_timestamp_t ts = {sec, 0};
  kz_parsed_time_t pt;
  std::memset(&pt, 0x5A, sizeof pt);
  EXPECT_EQ(kz_time_decode(&ts, &pt), 0);
  return pt.hour;
}

std::string Timestring(time_t sec) {
  const kz_timestamp_t ts = {sec, 0};
  char buf[KZ_TIMESTRING_SIZE] = {};
  EXPECT_EQ(kz_get_timestring2(4, buf, &ts), 0);
  return buf;
}

// The hour that the platform's localtime, which reads TZ on every call,
// gives.
int LocaltimeHour(time_t sec) { return localtime(&sec)->tm_hour; }

TEST(KzTimeDecodeZone, SeesEachChangeOfTzBetweenTwoCalls) {
  struct Step {
    const char* tz;  // nullptr: unset
    int hour;        // -1: as localtime gives it
  } steps[] = {
      {"UTC", 12},         {"AAA-3", 15},  {"AAA-3", 15}, {"AAA-4", 16}, {"BBB-4", 16},
      {"", 12},            {nullptr, -1},  {"AAA-3", 15}, {nullptr, -1}, {"CET-1CEST,M3.5.0,M10.5.0/3", 14},
      {"CET-1CEST,M3.5.0,M10.5.0/2", 14}, {"UTC", 12},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.tz == nullptr ? "unset" : s.tz);
    if (s.tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", s.tz, 1);
    }
    const int want = s.hour >= 0 ? s.hour : LocaltimeHour(kNoon);
    EXPECT_EQ(DecodedHour(kNoon), want);
    char text[KZ_TIMESTRING_SIZE];
    std::snprintf(text, sizeof text, "%02d:00:00", want);
    EXPECT_EQ(Timestring(kNoon), text);
  }
}

TEST(KzTimeDecodeZone, SeesAZoneReadElsewhereWhileTzHeldAnotherText) {
  setenv("TZ", "AAA-3", 1);
  EXPECT_EQ(DecodedHour(kNoon), 15);
  // The application switches TZ, has the zone read (mktime reads it too),
  // and puts TZ back without reading it again.
  setenv("TZ", "BBB-5", 1);
  tzset();
  setenv("TZ", "AAA-3", 1);
  EXPECT_EQ(DecodedHour(kNoon), 15);
  EXPECT_EQ(Timestring(kNoon), "15:00:00");
}

TEST(KzTimeDecodeZone, TzTooLongToKeepIsReadOnEveryCall) {
  // A rule padded with a long name, and the same with another offset.
  const std::string name(300, 'Z');
  setenv("TZ", ("<" + name + ">-3").c_str(), 1);
  EXPECT_EQ(DecodedHour(kNoon), 15);
  setenv("TZ", ("<" + name + ">-5").c_str(), 1);
  EXPECT_EQ(DecodedHour(kNoon), 17);
}

// Decoders on several threads while TZ switches between two zones: every
// result is one of the two, and after the last switch every thread sees
// the last zone.
TEST(KzTimeDecodeZoneConcurrency, DecodersFollowTzWhileItChanges) {
  // TZ is set before the threads start, so that setenv only replaces its
  // text and never moves the environment while they read it.
  setenv("TZ", "AAA-1", 1);
  constexpr int kThreads = 4;
  std::atomic<bool> switching{true};
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::atomic<int> stale_after_end{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&]() {
      while (switching.load()) {
        const int hour = DecodedHour(kNoon);
        if (hour != 13 && hour != 14) ++wrong;
      }
      // Switching has ended with TZ at "BBB-2".
      for (int n = 0; n < 100; ++n) {
        if (DecodedHour(kNoon) != 14) ++stale_after_end;
      }
      ++done;
    });
  }
  for (int n = 0; n < 2000; ++n) setenv("TZ", n % 2 == 0 ? "BBB-2" : "AAA-1", 1);
  setenv("TZ", "BBB-2", 1);
  switching.store(false);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stale_after_end.load(), 0);
}

}  // namespace
