// SPDX-License-Identifier: MIT
// The decoding follows TZ between calls, as localtime does, though the
// zone is read again only when TZ changed.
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
      // Texts of 8 and 16 bytes, and two that differ early in a long one.
      {"<AAAA>-3", 15},
      {"<AAAA>-4", 16},
      {"<AAAAAAAAAAAA>-3", 15},
      {"<AAAAAAAAAAAA>-5", 17},
      {"<AAA>-3<BBB>,M3.5.0,M10.5.0", 16},
      {"<AAA>-5<BBB>,M3.5.0,M10.5.0", 18},
      {"UTC", 12},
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

// With TZ unset the zone comes from /etc/localtime, which a device's
// settings replace when its time zone changes; the decoding follows the
// replacement within the second, as localtime does at once. Run in a child
// with a mount namespace of its own, where a private /etc holds the zone
// files that zic makes here.
TEST(KzTimeDecodeZone, FollowsAReplacedZoneFileWithinASecond) {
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
    const timespec pause = {1, 100000000};
    nanosleep(&pause, nullptr);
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

// Decoders on several threads at once while TZ switches between two zones
// between their calls: each decoding gives the zone that TZ held at that
// moment. The switches are made under a writer's lock and the decodings
// under a reader's, since the platform's setenv and getenv must not overlap
// (the application's concern, not the library's).
TEST(KzTimeDecodeZoneConcurrency, DecodersFollowTzWhileItChanges) {
  setenv("TZ", "AAA-1", 1);
  std::shared_mutex env_lock;
  std::mutex turnstile;  // a waiting writer holds it, so readers let it in
  int want = 13;         // the hour that TZ gives, written under the writer's lock
  constexpr int kThreads = 4;
  std::atomic<bool> switching{true};
  std::atomic<int> decoded{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&]() {
      while (switching.load()) {
        { std::lock_guard<std::mutex> gate(turnstile); }
        std::shared_lock<std::shared_mutex> reading(env_lock);
        if (DecodedHour(kNoon) != want) ++wrong;
        ++decoded;
      }
    });
  }
  for (int n = 0; n < 400 || decoded.load() < 1000; ++n) {
    std::lock_guard<std::mutex> gate(turnstile);
    std::unique_lock<std::shared_mutex> writing(env_lock);
    const bool first = n % 2 == 0;
    setenv("TZ", first ? "BBB-2" : "AAA-1", 1);
    want = first ? 14 : 13;
  }
  switching.store(false);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
