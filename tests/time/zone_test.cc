// SPDX-License-Identifier: MIT
// The decoding equals localtime with TZ set, whatever the application did
// to the platform's zone in between; with TZ unset it follows a change of
// the zone within a second.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "time/time_internal.h"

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

// Two rules with the same names and offsets, and other dates of summer
// time: on 2024-03-31 12:00 UTC the first gives 14:00, the second 13:00.
constexpr char kRuleA[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char kRuleB[] = "CET-1CEST,M4.1.0,M9.1.0";
constexpr time_t kLastSundayOfMarch = 1711886400;

void SetTz(const char* tz) {
  if (tz == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz, 1);
  }
}

kz_parsed_time_t Decoded(time_t sec) {
  const kz_timestamp_t ts = {sec, 0};
  kz_parsed_time_t pt;
  std::memset(&pt, 0x5A, sizeof pt);
  EXPECT_EQ(kz_time_decode(&ts, &pt), 0);
  return pt;
}

// The fields that localtime gives, in the order of kz_parsed_time_t.
std::string Localtime(time_t sec) {
  const struct tm* tm = localtime(&sec);
  char text[64];
  std::snprintf(text, sizeof text, "%d %04d-%02d-%02d %02d:%02d:%02d", tm->tm_wday,
                tm->tm_year + 1900, tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
  return text;
}

std::string Show(const kz_parsed_time_t& p) {
  char text[64];
  std::snprintf(text, sizeof text, "%d %04d-%02d-%02d %02d:%02d:%02d", p.wday, p.year, p.mon,
                p.mday, p.hour, p.min, p.sec);
  return text;
}

// A wall clock of the test's own: the once-a-second look at the zone with
// TZ unset follows it too, so "after the next second" needs no sleep.
class KzTimeDecodeZone : public ::testing::Test {
 protected:
  static int64_t second_;
  static bool Fake(int64_t* sec, int64_t* usec) {
    *sec = second_;
    *usec = 0;
    return true;
  }
  void SetUp() override {
    saved_ = kz::detail::wall_clock;
    kz::detail::wall_clock = &Fake;
  }
  void TearDown() override { kz::detail::wall_clock = saved_; }
  static void NextSecond() { ++second_; }

 private:
  kz::detail::WallClockFn saved_ = nullptr;
};
int64_t KzTimeDecodeZone::second_ = 1700000000;

TEST_F(KzTimeDecodeZone, SeesEachChangeOfTzBetweenTwoCalls) {
  struct Step {
    const char* tz;  // nullptr: unset
    int hour;        // -1: as localtime gives it
  } steps[] = {
      {"UTC", 12},
      {"AAA-3", 15},
      {"AAA-3", 15},
      {"AAA-4", 16},
      {"BBB-4", 16},
      {"", 12},
      {nullptr, -1},
      {"AAA-3", 15},
      {nullptr, -1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 14},
      {"CET-1CEST,M3.5.0,M10.5.0/2", 14},
      // Texts that differ in one byte, early or late.
      {"<AAAA>-3", 15},
      {"<AAAA>-4", 16},
      {"<AAAAAAAAAAAA>-3", 15},
      {"<AAAAAAAAAAAA>-5", 17},
      {"<AAA>-3<BBB>,M3.5.0,M10.5.0", 16},
      {"<AAA>-5<BBB>,M3.5.0,M10.5.0", 18},
      // Texts that differ only in summer time (by the default rule, in July).
      {"AAA0", 12},
      {"AAA0AAA", 13},
      {"AAA0", 12},
      {"UTC", 12},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.tz == nullptr ? "unset" : s.tz);
    SetTz(s.tz);
    const int hour = DecodedHour(kNoon);
    const int want = s.hour >= 0 ? s.hour : LocaltimeHour(kNoon);
    EXPECT_EQ(hour, want);
    char text[KZ_TIMESTRING_SIZE];
    std::snprintf(text, sizeof text, "%02d:00:00", want);
    EXPECT_EQ(Timestring(kNoon), text);
  }
}

// The first look of a second finds TZ unset (the zone is then read from
// the system's file); a TZ set later in the same second is followed at the
// next call, not a second later.
TEST_F(KzTimeDecodeZone, FollowsATzSetInTheSecondItWasFirstSeenUnset) {
  NextSecond();
  SetTz(nullptr);
  const int unset_hour = DecodedHour(kNoon);
  EXPECT_EQ(unset_hour, LocaltimeHour(kNoon));
  // An offset that the system's zone does not give at that instant.
  const bool three = unset_hour != 15;
  SetTz(three ? "AAA-3" : "AAA-5");
  EXPECT_EQ(DecodedHour(kNoon), three ? 15 : 17);
  EXPECT_EQ(Timestring(kNoon), three ? "15:00:00" : "17:00:00");
  SetTz(nullptr);
  EXPECT_EQ(DecodedHour(kNoon), unset_hour);
}

// What the application does to the platform's zone while TZ holds another
// text: each of these reads the zone under it.
enum class Act { kEncode, kMktime, kLocaltime, kStrftime, kTzset };

void Do(Act act) {
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 31;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  switch (act) {
    case Act::kEncode: {
      const kz_parsed_time_t pt = {0, 31, 2, 2024, 0, 0, 12, 0};
      kz_timestamp_t ts;
      kz_time_encode(&pt, &ts);
      break;
    }
    case Act::kMktime:
      mktime(&tm);
      break;
    case Act::kLocaltime: {
      const time_t t = kLastSundayOfMarch;
      localtime(&t);
      break;
    }
    case Act::kStrftime: {
      // A zone name asked of a record without one: read as tzset would.
      char name[16];
      tm.tm_isdst = 0;
      strftime(name, sizeof name, "%Z", &tm);
      break;
    }
    case Act::kTzset:
      tzset();
      break;
  }
}

// Each sequence: TZ holds tz and a decoding has seen it; the application
// sets TZ to other, has the zone read there, and puts tz back without
// reading it again. Decoding then equals localtime of the same instant: at
// once with TZ set, after the next second with TZ unset.
TEST_F(KzTimeDecodeZone, DecodingEqualsLocaltimeWhateverTheApplicationDidToTheZone) {
  struct Sequence {
    const char* what;
    const char* tz;     // nullptr: unset
    const char* other;  // nullptr: unset
    Act act;
  } sequences[] = {
      {"a rule with the same names, read by kz_time_encode", kRuleA, kRuleB, Act::kEncode},
      {"a rule with the same names, read by mktime", kRuleA, kRuleB, Act::kMktime},
      {"a rule with the same names, read by localtime", kRuleA, kRuleB, Act::kLocaltime},
      {"a rule with the same names, read by strftime", kRuleA, kRuleB, Act::kStrftime},
      {"a rule with the same names, read by tzset", kRuleA, kRuleB, Act::kTzset},
      {"with summer time, read without it", "AAA0AAA", "AAA0", Act::kTzset},
      {"without summer time, read with it", "AAA0", "AAA0AAA", Act::kMktime},
      {"TZ removed and set again", kRuleA, nullptr, Act::kMktime},
      {"unset, a rule read meanwhile", nullptr, kRuleA, Act::kMktime},
      {"unset, the file's names read with summer time", nullptr, "UTC0UTC", Act::kTzset},
      {"unset, another offset read by localtime", nullptr, "AAA-3", Act::kLocaltime},
  };
  const time_t instants[] = {kLastSundayOfMarch, 1705320000 /* 2024-01-15 12:00 UTC */,
                             1719835200 /* 2024-07-01 12:00 UTC */};
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.what);
    SetTz(s.tz);
    Decoded(0);
    SetTz(s.other);
    Do(s.act);
    SetTz(s.tz);
    if (s.tz == nullptr) NextSecond();
    for (time_t t : instants) {
      SCOPED_TRACE(static_cast<long long>(t));
      const kz_parsed_time_t pt = Decoded(t);
      const kz_timestamp_t ts = {t, 0};
      char text[KZ_TIMESTRING_SIZE] = {};
      EXPECT_EQ(kz_get_timestring2(0, text, &ts), 0);
      EXPECT_EQ(Show(pt), Localtime(t));
      char want[KZ_TIMESTRING_SIZE];
      strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", localtime(&t));
      EXPECT_STREQ(text, want);
    }
  }
}

TEST_F(KzTimeDecodeZone, FollowsLongTzTexts) {
  // A rule padded with a long name, and the same with another offset.
  const std::string name(300, 'Z');
  setenv("TZ", ("<" + name + ">-3").c_str(), 1);
  EXPECT_EQ(DecodedHour(kNoon), 15);
  setenv("TZ", ("<" + name + ">-5").c_str(), 1);
  EXPECT_EQ(DecodedHour(kNoon), 17);
}

// With TZ unset the zone comes from /etc/localtime, which a device's
// settings replace when its time zone changes; the decoding follows the
// replacement after the next second of the wall clock, as localtime does at
// once. Run in a child
// with a mount namespace of its own, where a private /etc holds the zone
// files that zic makes here.
TEST_F(KzTimeDecodeZone, FollowsAReplacedZoneFileWithinASecond) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace with a private /etc)";
  char dir[] = "/tmp/kzzone.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string source = std::string(dir) + "/zones";
  FILE* f = std::fopen(source.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("Zone Test/Three 3:00 - TRE\nZone Test/Five 5:00 - FIV\n", f);
  std::fclose(f);
  const std::string zic = "zic -d " + std::string(dir) + " " + source + " 2>&1";
  if (std::system(zic.c_str()) != 0) {
    std::system(("rm -rf " + std::string(dir)).c_str());
    GTEST_SKIP() << "zic (libc-bin) could not make the zone files";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 10 + step that went wrong; 77 when the namespace is refused.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    const std::string three = std::string(dir) + "/Test/Three";
    const std::string five = std::string(dir) + "/Test/Five";
    if (mount("kzzone", "/etc", "tmpfs", 0, nullptr) != 0) _exit(77);
    if (std::system(("cp " + three + " /etc/localtime").c_str()) != 0) _exit(11);
    unsetenv("TZ");
    if (DecodedHour(kNoon) != 15) _exit(12);
    // The settings replace the file (a new file renamed over the old one).
    if (std::system(("cp " + five + " /etc/localtime.new && mv /etc/localtime.new /etc/localtime")
                        .c_str()) != 0)
      _exit(13);
    NextSecond();
    if (DecodedHour(kNoon) != 17) _exit(14);
    if (Timestring(kNoon) != "17:00:00") _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::system(("rm -rf " + std::string(dir)).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) - 10 << " went wrong";
}

// Decoders on several threads at once, beside threads of the application
// that call localtime_r, mktime and tzset themselves, while TZ switches
// between two rules with the same names; each switch also has the zone
// read under the other rule first, as an application's mktime would, and
// puts TZ back. Each decoding gives the rule that TZ held at that moment.
// TZ is changed under a writer's lock and read under a reader's, since the
// platform's setenv must not overlap any reading of the environment (the
// application's concern, not the library's).
TEST(KzTimeDecodeZoneConcurrency, DecodersFollowTzBesideTheApplicationsOwnCalls) {
  setenv("TZ", kRuleA, 1);
  std::shared_mutex env_lock;
  std::mutex turnstile;  // a waiting writer holds it, so readers let it in
  int want = 14;         // the hour that TZ gives, written under the writer's lock
  constexpr int kDecoders = 4;
  constexpr int kApplication = 3;
  std::atomic<bool> switching{true};
  std::atomic<int> decoded{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kDecoders; ++i) {
    threads.emplace_back([&]() {
      while (switching.load()) {
        { std::lock_guard<std::mutex> gate(turnstile); }
        std::shared_lock<std::shared_mutex> reading(env_lock);
        if (DecodedHour(kLastSundayOfMarch) != want) ++wrong;
        ++decoded;
      }
    });
  }
  for (int i = 0; i < kApplication; ++i) {
    threads.emplace_back([&, i]() {
      for (int n = 0; switching.load(); ++n) {
        { std::lock_guard<std::mutex> gate(turnstile); }
        std::shared_lock<std::shared_mutex> reading(env_lock);
        struct tm tm = {};
        const time_t t = kLastSundayOfMarch + n;
        if (i == 0) {
          localtime_r(&t, &tm);
        } else if (i == 1) {
          tm.tm_year = 124;
          tm.tm_mday = 1 + n % 28;
          tm.tm_isdst = -1;
          mktime(&tm);
        } else {
          tzset();
        }
      }
    });
  }
  for (int n = 0; n < 400 || decoded.load() < 1000; ++n) {
    std::lock_guard<std::mutex> gate(turnstile);
    std::unique_lock<std::shared_mutex> writing(env_lock);
    const bool to_b = n % 2 == 0;
    setenv("TZ", to_b ? kRuleA : kRuleB, 1);
    tzset();
    setenv("TZ", to_b ? kRuleB : kRuleA, 1);
    want = to_b ? 13 : 14;
  }
  switching.store(false);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
