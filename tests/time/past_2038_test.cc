// SPDX-License-Identifier: MIT
// The clock and calendar past 2038 as a program built with the platform's
// default time_t sees them. On a 32-bit target (32-bit time_t) the record
// cannot hold such an instant and the library refuses it as the header
// states; on a 64-bit target the same calls give the instant itself. The
// functions without a timestamp in their interface are right for both.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "kzlib.h"
#include "time/time_internal.h"

namespace {

constexpr bool kTime32 = sizeof(time_t) == 4;

void SetZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// A wall clock of the test's choosing, behind every clock read.
class WallClock : public ::testing::Test {
 protected:
  static int64_t sec_;
  static int64_t usec_;
  static bool readable_;
  static bool Fake(int64_t* sec, int64_t* usec) {
    *sec = sec_;
    *usec = usec_;
    return readable_;
  }
  void SetUp() override {
    saved_ = kz::detail::wall_clock;
    kz::detail::wall_clock = &Fake;
    readable_ = true;
    usec_ = 0;
    SetZone("UTC");
  }
  void TearDown() override { kz::detail::wall_clock = saved_; }
  kz::detail::WallClockFn saved_ = nullptr;
};
int64_t WallClock::sec_ = 0;
int64_t WallClock::usec_ = 0;
bool WallClock::readable_ = true;

// Clock readings: the last 32-bit second, the first after it, 2040, 2106,
// and one before the first 32-bit second.
struct Reading {
  const char* what;
  int64_t sec;
  bool fits32;
};

const Reading kReadings[] = {
    {"2038-01-19 03:14:07, the last 32-bit second", INT32_MAX, true},
    {"2038-01-19 03:14:08", int64_t{INT32_MAX} + 1, false},
    {"leap day 2040", 2214131696, false},
    {"2106-02-07 06:28:16", 4294967296, false},
    {"1901-12-13 20:45:51", int64_t{INT32_MIN} - 1, false},
};

TEST_F(WallClock, GettimeofdayRefusesWhatTheRecordCannotHold) {
  for (const Reading& r : kReadings) {
    SCOPED_TRACE(r.what);
    sec_ = r.sec;
    usec_ = 999999;
    kz_timestamp_t ts;
    std::memset(&ts, 0x5A, sizeof ts);
    const kz_timestamp_t before = ts;
    errno = 0;
    const int rc = kz_gettimeofday(&ts);
    if (kTime32 && !r.fits32) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EOVERFLOW);
      EXPECT_EQ(std::memcmp(&ts, &before, sizeof ts), 0) << "the record was written";
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(static_cast<int64_t>(ts.sec), r.sec);
      EXPECT_EQ(ts.msec, 999);
    }
  }
}

TEST_F(WallClock, UnreadableClockIsMinusOneEverywhere) {
  readable_ = false;
  kz_timestamp_t ts = {5, 5};
  EXPECT_EQ(kz_gettimeofday(&ts), -1);
  EXPECT_EQ(ts.sec, 5);
  kz_parsed_time_t pt;
  EXPECT_EQ(kz_get_parsedtime(&pt), -1);
  std::array<char, 32> buf;
  buf.fill('z');
  EXPECT_EQ(kz_get_timestring(0, buf.data()), -1);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(kz_time_nowms(), 0u);
}

// These read the clock inside the library with 64 bits and hand out only
// 32-bit fields, text or a 64-bit count: right for every program.
TEST_F(WallClock, NowInFieldsTextAndMillisecondsPast2038) {
  struct Case {
    const char* what;
    int64_t sec;
    kz_parsed_time_t fields;
    const char* layout0;
  };
  const Case cases[] = {
      {"2038-01-19 03:14:08", int64_t{INT32_MAX} + 1, {2, 19, 0, 2038, 8, 14, 3, 123},
       "2038-01-19 03:14:08"},
      {"leap day 2040", 2214131696, {3, 29, 1, 2040, 56, 34, 12, 123}, "2040-02-29 12:34:56"},
      {"2106-02-07 06:28:16", 4294967296, {0, 7, 1, 2106, 16, 28, 6, 123}, "2106-02-07 06:28:16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sec_ = c.sec;
    usec_ = 123456;
    EXPECT_EQ(kz_time_nowms(), static_cast<uint64_t>(c.sec) * 1000u + 123u);
    kz_parsed_time_t pt;
    std::memset(&pt, 0x5A, sizeof pt);
    ASSERT_EQ(kz_get_parsedtime(&pt), 0);
    EXPECT_EQ(std::memcmp(&pt, &c.fields, sizeof pt), 0)
        << pt.year << "-" << pt.mon << "-" << pt.mday << " " << pt.hour << ":" << pt.min << ":"
        << pt.sec << " wday " << pt.wday << " msec " << pt.msec;
    std::array<char, 32> buf;
    buf.fill('z');
    ASSERT_EQ(kz_get_timestring(0, buf.data()), 0);
    EXPECT_STREQ(buf.data(), c.layout0);
  }
}

TEST(KzTimeEncodePast2038, BeyondTheRecordGivesMinusOneSeconds) {
  SetZone("UTC");
  struct Case {
    const char* what;
    kz_parsed_time_t pt;  // wday, mday, mon, year, sec, min, hour, msec
    int64_t sec;
    bool fits32;
  };
  const Case cases[] = {
      {"2038-01-19 03:14:07", {0, 19, 0, 2038, 7, 14, 3, 11}, INT32_MAX, true},
      {"2038-01-19 03:14:08", {0, 19, 0, 2038, 8, 14, 3, 11}, int64_t{INT32_MAX} + 1, false},
      {"second 68 of 03:14, normalised past the end", {0, 19, 0, 2038, 68, 14, 3, 11},
       int64_t{INT32_MAX} + 61, false},
      {"leap day 2040", {0, 29, 1, 2040, 56, 34, 12, 11}, 2214131696, false},
      {"2106-02-07 06:28:16", {0, 7, 1, 2106, 16, 28, 6, 11}, 4294967296, false},
      {"1901-12-13 20:45:52, the first 32-bit second", {0, 13, 11, 1901, 52, 45, 20, 11},
       INT32_MIN, true},
      {"1901-12-13 20:45:51", {0, 13, 11, 1901, 51, 45, 20, 11}, int64_t{INT32_MIN} - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kz_timestamp_t ts = {0, 0};
    ASSERT_EQ(kz_time_encode(&c.pt, &ts), 0);
    EXPECT_EQ(static_cast<int64_t>(ts.sec), kTime32 && !c.fits32 ? -1 : c.sec);
    EXPECT_EQ(ts.msec, 11);
  }
}

}  // namespace
