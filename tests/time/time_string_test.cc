// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "kzlib.h"

namespace {

// tzset makes the C library take up the new TZ. The zone outlives the test that set it, so a test
// that prints a date or time sets its own.
void SetZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// The wall clock's seconds as gettimeofday reads them. time() may read a
// coarser clock that lags it by up to a scheduler tick, so a bound taken
// with time() just after the library read the clock can be a second behind.
time_t WallSeconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

// No layout or interval text contains a lower-case z, so a byte that still holds it counts as
// unwritten.
constexpr char kCanary = 'z';

// A canary-filled buffer larger than any text, so that a write past the
// text's terminator shows.
struct Buffer {
  std::array<char, 40> bytes;
  Buffer() { bytes.fill(kCanary); }
  char* data() { return bytes.data(); }
  // Used after a refusal, where even a lone terminator at the start would count as a write.
  bool Untouched() const {
    for (char c : bytes) {
      if (c != kCanary) return false;
    }
    return true;
  }
  // The text written, checked to be terminated with the rest untouched.
  std::string Text() const {
    // The search is bounded by the array, so a missing terminator is reported instead of read
    // past. The texts in angle brackets equal no expected text, so the failed comparison names the
    // cause.
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    if (nul == nullptr) return "<no terminator>";
    const size_t n = static_cast<const char*>(nul) - bytes.data();
    // Starts one past the terminator. Clearing or padding the rest of the buffer fails here as
    // well, not only an overrun.
    for (size_t i = n + 1; i < bytes.size(); ++i) {
      if (bytes[i] != kCanary) return "<written past the terminator>";
    }
    return std::string(bytes.data(), n);
  }
};

// Each call gets a fresh buffer, so no earlier text can pass for this one. A result other than 0
// becomes a text such as <result -1>.
std::string Format(int format, time_t sec, int32_t msec = 0) {
  const kz_timestamp_t ts = {sec, msec};
  Buffer buf;
  const int rc = kz_get_timestring2(format, buf.data(), &ts);
  if (rc != 0) return "<result " + std::to_string(rc) + ">";
  return buf.Text();
}

// ---------------------------------------------------------------- layouts

TEST(KzGetTimestring2, EightLayouts) {
  SetZone("UTC");
  struct Case {
    int format;
    time_t sec;
    const char* want;
  };
  // Month, day, hour, minute and second are all below 10, so a missing leading zero shows in each
  // of them, and month 3 with day 7 tells the two date orders apart.
  const time_t march7 = 1709802303;  // 2024-03-07 09:05:03 UTC
  const Case cases[] = {
      {0, march7, "2024-03-07 09:05:03"},
      {1, march7, "03/07/2024"},
      {2, march7, "2024-03-07"},
      {3, march7, "03/07/2024 09:05:03"},
      {4, march7, "09:05:03"},
      {5, march7, "09:05"},
      {6, march7, "03-07-2024_09H05M03S"},
      {7, march7, "20240307090503"},
      {0, 0, "1970-01-01 00:00:00"},
      {1, 0, "01/01/1970"},
      {2, 0, "1970-01-01"},
      {3, 0, "01/01/1970 00:00:00"},
      {4, 0, "00:00:00"},
      {5, 0, "00:00"},
      {6, 0, "01-01-1970_00H00M00S"},
      {7, 0, "19700101000000"},
      {2, 1705276800, "2024-01-15"},  // January prints as 01
      {2, 1734220800, "2024-12-15"},  // December as 12
      {6, 1735689599, "12-31-2024_23H59M59S"},
      {0, INT32_MIN, "1901-12-13 20:45:52"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " at " << c.sec);
    EXPECT_EQ(Format(c.format, c.sec), c.want);
  }
}

TEST(KzGetTimestring2, MillisecondsAreNeverPrinted) {
  SetZone("UTC");
  for (int format = 0; format <= 7; ++format) {
    SCOPED_TRACE(format);
    // 999 is the value that would turn 09:05:03 into 09:05:04 if the formatter rounded.
    EXPECT_EQ(Format(format, 1709802303, 999), Format(format, 1709802303, 0));
  }
}

TEST(KzGetTimestring2, PrintsLocalTime) {
  // Both instants are noon UTC under one rule, so the two different hours come from the date
  // alone.
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Format(0, 1719835200), "2024-07-01 14:00:00");  // summer time, UTC+2
  EXPECT_EQ(Format(0, 1705320000), "2024-01-15 13:00:00");  // winter time, UTC+1
}

TEST(KzGetTimestring2, RefusedSelectorsLeaveTheBufferUntouched) {
  SetZone("UTC");
  const kz_timestamp_t ts = {1709802303, 0};
  // 8 and -1 are the neighbours of the valid range 0 to 7; the extremes catch a check that looks
  // at one end only.
  for (int format : {8, -1, 100, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(format);
    Buffer buf;
    EXPECT_EQ(kz_get_timestring2(format, buf.data(), &ts), -1);
    EXPECT_TRUE(buf.Untouched());
  }
}

TEST(KzGetTimestring2, NullBufferOrInstantIsRefused) {
  const kz_timestamp_t ts = {0, 0};
  // Covers the eight layouts and one selector on either side, so a null pointer is refused
  // whatever the selector is.
  for (int format = -1; format <= 8; ++format) {
    SCOPED_TRACE(format);
    EXPECT_EQ(kz_get_timestring2(format, nullptr, &ts), -1);
    Buffer buf;
    EXPECT_EQ(kz_get_timestring2(format, buf.data(), nullptr), -1);
    EXPECT_TRUE(buf.Untouched());
  }
}

TEST(KzGetTimestring2, YearsOfFiveDigitsAreCutToTheDocumentedSize) {
  if (sizeof(time_t) == 4) {
    GTEST_SKIP() << "time_t is 32 bits here: every year it holds has four digits";
  }
  SetZone("UTC");
  // 12345-01-01 00:00:00 UTC.
  const kz_timestamp_t ts = {static_cast<time_t>(327403382400LL), 0};
  // The buffer serves both calls, which works because both texts have 20 characters. A shorter
  // second text would leave bytes of the first behind its terminator, and Text would report them.
  Buffer buf;
  ASSERT_EQ(kz_get_timestring2(6, buf.data(), &ts), 0);
  EXPECT_EQ(buf.Text(), std::string("01-01-12345_00H00M00S").substr(0, KZ_TIMESTRING_SIZE - 1));
  ASSERT_EQ(kz_get_timestring2(0, buf.data(), &ts), 0);
  EXPECT_EQ(buf.Text(), "12345-01-01 00:00:00");  // 20 characters: fits
}

TEST(KzGetTimestring, FormatsTheCurrentTime) {
  SetZone("UTC");
  for (int format : {0, 7}) {
    SCOPED_TRACE(format);
    // The second may change during the call, so the clock is read on both sides and the text may
    // match either reading. Both layouts print the full date and time down to the second.
    const time_t before = WallSeconds();
    Buffer buf;
    ASSERT_EQ(kz_get_timestring(format, buf.data()), 0);
    const time_t after = WallSeconds();
    const std::string text = buf.Text();
    EXPECT_TRUE(text == Format(format, before) || text == Format(format, after)) << text;
  }
}

TEST(KzGetTimestring, RefusesAsTheGivenInstantVersionDoes) {
  Buffer buf;
  EXPECT_EQ(kz_get_timestring(8, buf.data()), -1);
  EXPECT_EQ(kz_get_timestring(-1, buf.data()), -1);
  EXPECT_TRUE(buf.Untouched());
  EXPECT_EQ(kz_get_timestring(0, nullptr), -1);
}

// ---------------------------------------------------------------- intervals

struct Interval {
  // The interval runs from t1 to t2, so an earlier t2 makes it negative.
  time_t t1;
  time_t t2;
  const char* text;
};

// Hours, minutes and seconds come from division that truncates towards zero: 3725 is 1 * 3600 + 2
// * 60 + 5, and its negative gives -1, -2 and -5. A zero field prints 00 without a sign. INT32_MIN
// has more hours than the row before it but a shorter text, because -8 has a single digit.
const Interval kIntervals[] = {
    {1000, 1000, "00:00:00"},
    {1000, 1059, "00:00:59"},
    {1000, 1000 + 86399, "23:59:59"},
    {0, 3725, "01:02:05"},
    {0, 360000, "100:00:00"},  // hours of 100 or more print in full
    {3725, 0, "-1:-2:-5"},     // every field carries the sign
    {60, 0, "00:-1:00"},
    {1, 0, "00:00:-1"},
    {0, -2147480001, "-596522:-13:-21"},  // the longest text
    {0, INT32_MIN, "-596523:-14:-8"},
    {0, INT32_MAX, "596523:14:07"},
};

// From the first to the last 32-bit second: 2^32 - 1 seconds.
constexpr time_t kFirst32 = INT32_MIN;
constexpr time_t kLast32 = INT32_MAX;

TEST(KzGetSubtimestring, HoursMinutesSecondsWithTheirSigns) {
  // A copy of the table, since the rows added below depend on the width of time_t.
  std::vector<Interval> intervals(std::begin(kIntervals), std::end(kIntervals));
  if (sizeof(time_t) == 4) {
    // 32-bit arithmetic, as a 32-bit time_t has always had it: wraps round.
    intervals.push_back({kFirst32, kLast32, "00:00:-1"});
    // The true difference is -4294967295, which is 1 modulo 2^32.
    intervals.push_back({kLast32, kFirst32, "00:00:01"});
  } else {
    // 4294967295 is 1193046 * 3600 + 28 * 60 + 15. The way back is not added: its text would need
    // 16 characters, one more than fits, and the loop expects success.
    intervals.push_back({kFirst32, kLast32, "1193046:28:15"});
  }
  for (const Interval& c : intervals) {
    SCOPED_TRACE(testing::Message() << c.t1 << " to " << c.t2);
    const kz_timestamp_t t1 = {c.t1, 999};
    const kz_timestamp_t t2 = {c.t2, 0};  // the milliseconds play no part
    Buffer buf;
    ASSERT_EQ(kz_get_subtimestring(&t1, &t2, buf.data()), 0);
    EXPECT_EQ(buf.Text(), c.text);
    EXPECT_LT(std::strlen(buf.data()), static_cast<size_t>(KZ_SUBTIMESTRING_SIZE));
  }
}

TEST(KzGetSubtimestring, NullArgumentsAreRefusedWithoutWriting) {
  const kz_timestamp_t t = {0, 0};
  Buffer buf;
  // One pointer is null at a time, so each check is exercised by itself.
  EXPECT_EQ(kz_get_subtimestring(nullptr, &t, buf.data()), -1);
  EXPECT_EQ(kz_get_subtimestring(&t, nullptr, buf.data()), -1);
  EXPECT_TRUE(buf.Untouched());
  EXPECT_EQ(kz_get_subtimestring(&t, &t, nullptr), -1);
}

TEST(KzGetSubtimeint, SecondsBetweenTheInstants) {
  struct Case {
    time_t t1;
    time_t t2;
    int want;
  };
  // The result is t2 minus t1. The last two rows start at 0, so the difference is exactly an end
  // of the int range and needs neither wrapping nor saturation at either width of time_t.
  const Case cases[] = {
      {1000, 1000, 0},
      {0, 3725, 3725},
      {3725, 0, -3725},
      {1, 0, -1},  // the same value as a refusal
      {0, INT32_MIN, INT32_MIN},
      {0, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t1 << " to " << c.t2);
    const kz_timestamp_t t1 = {c.t1, 999};
    const kz_timestamp_t t2 = {c.t2, 0};
    EXPECT_EQ(kz_get_subtimeint(&t1, &t2), c.want);
  }
}

TEST(KzGetSubtimeint, DifferenceBeyondAnIntFollowsTheWidthOfTimeT) {
  const kz_timestamp_t first = {kFirst32, 0};
  const kz_timestamp_t last = {kLast32, 0};
  if (sizeof(time_t) == 4) {
    // 32-bit arithmetic, as a 32-bit time_t has always had it: wraps round.
    EXPECT_EQ(kz_get_subtimeint(&first, &last), -1);
    // 4294967295 seconds wrap to -1 one way and to 1 the other, so the sign no longer tells which
    // instant is later.
    EXPECT_EQ(kz_get_subtimeint(&last, &first), 1);
  } else {
    // Saturated, never wrapped.
    EXPECT_EQ(kz_get_subtimeint(&first, &last), INT_MAX);
    // Unlike the wrapped result, the saturated one keeps the sign, so the order of the instants
    // can still be read from it.
    EXPECT_EQ(kz_get_subtimeint(&last, &first), INT_MIN);
  }
}

// The return value is the only sign of a refusal, and one second backwards gives -1 too, so a
// caller cannot tell them apart by the result.
TEST(KzGetSubtimeint, NullIsRefusedWithMinusOne) {
  const kz_timestamp_t t = {0, 0};
  EXPECT_EQ(kz_get_subtimeint(nullptr, &t), -1);
  EXPECT_EQ(kz_get_subtimeint(&t, nullptr), -1);
}

}  // namespace
