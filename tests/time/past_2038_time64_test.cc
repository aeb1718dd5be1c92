// SPDX-License-Identifier: MIT
// The clock, calendar and interval functions past 2038 as a program built
// with 64-bit time sees them: on a 32-bit target the header routes it to the
// library's 64-bit-time entry points (kz_gettimeofday_time64, ...); on a
// 64-bit one these are the plain functions. The macros come before any
// header, as -D options would.
#define _FILE_OFFSET_BITS 64
// glibc accepts _TIME_BITS 64 only together with _FILE_OFFSET_BITS 64, so the two macros must stay
// as a pair.
#define _TIME_BITS 64

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kzlib.h"
#include "time/time_internal.h"

namespace {

// Where the macros have no effect the build stops here. With a 32-bit time_t the casts below would
// cut 4294967296 to 0 and the tables would test other instants.
static_assert(sizeof(time_t) == 8, "this program is built with a 64-bit time_t");

// tzset makes the C library take up the new TZ. Nothing restores the previous zone, so a test
// whose result depends on the zone sets it first.
void SetZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// Fields in the record's own order: wday, mday, mon, year, sec, min, hour, msec.
std::string Show(const kz_parsed_time_t& p) {
  // Eight ints of at most 11 characters and 17 characters of literal text make 105, so even
  // garbage fields fit.
  char text[128];
  // The month prints as stored, counted from 0: leap day 2040 shows as 2040-01-29. Both sides of a
  // comparison come through here, so they still agree.
  snprintf(text, sizeof text, "wday %d %04d-%02d-%02d %02d:%02d:%02d msec %d", p.wday, p.year,
           p.mon, p.mday, p.hour, p.min, p.sec, p.msec);
  return text;
}

// A refusal comes back as a text that no layout prints, so a plain comparison with the wanted text
// fails and shows the cause.
std::string Format(int format, int64_t sec) {
  const kz_timestamp_t ts = {static_cast<time_t>(sec), 0};
  std::array<char, 40> buf;
  buf.fill('z');
  if (kz_get_timestring2(format, buf.data(), &ts) != 0) return "<refused>";
  return buf.data();
}

// Instants past the end of a 32-bit time_t, in UTC.
struct Instant {
  const char* what;
  int64_t sec;
  kz_parsed_time_t fields;
  const char* layout0;
  const char* layout6;
  const char* layout7;
};

// Each instant lies above 2147483647, so a step that narrows to 32 bits gives a plainly wrong
// date: 4294967296 would become 0, which is 1970-01-01. Months count from 0 in the fields and from
// 1 in the texts.
const Instant kInstants[] = {
    {"the first second after 2038-01-19 03:14:07", 2147483648,
     {2, 19, 0, 2038, 8, 14, 3, 0}, "2038-01-19 03:14:08", "01-19-2038_03H14M08S",
     "20380119031408"},
    {"leap day 2040", 2214131696, {3, 29, 1, 2040, 56, 34, 12, 0}, "2040-02-29 12:34:56",
     "02-29-2040_12H34M56S", "20400229123456"},
    {"beyond an unsigned 32-bit count too", 4294967296, {0, 7, 1, 2106, 16, 28, 6, 0},
     "2106-02-07 06:28:16", "02-07-2106_06H28M16S", "21060207062816"},
    {"the last second of 2106", 4323283199, {5, 31, 11, 2106, 59, 59, 23, 0},
     "2106-12-31 23:59:59", "12-31-2106_23H59M59S", "21061231235959"},
};

TEST(KzTime64, DecodeGivesTheFieldsPast2038) {
  SetZone("UTC");
  for (const Instant& c : kInstants) {
    SCOPED_TRACE(c.what);
    const kz_timestamp_t ts = {static_cast<time_t>(c.sec), 0};
    kz_parsed_time_t pt;
    // A field the decoding does not write keeps 0x5A5A5A5A and cannot match the table.
    std::memset(&pt, 0x5A, sizeof pt);
    ASSERT_EQ(kz_time_decode(&ts, &pt), 0);
    EXPECT_EQ(Show(pt), Show(c.fields));
  }
  // Instants whose year does not fit an int have no broken-down time: the
  // fields are those of a cleared one, whatever the record held.
  const int64_t beyond[] = {67768036191676800 /* the year after 2147485547 */, INT64_MAX,
                            INT64_MIN};
  for (int64_t sec : beyond) {
    SCOPED_TRACE(static_cast<long long>(sec));
    const kz_timestamp_t ts = {static_cast<time_t>(sec), 42};
    kz_parsed_time_t pt;
    std::memset(&pt, 0x5A, sizeof pt);
    ASSERT_EQ(kz_time_decode(&ts, &pt), 0);
    // Year 1900 is a tm_year of 0 with 1900 added. The call still returns 0, and the milliseconds
    // come from the record rather than the conversion, so 42 survives.
    EXPECT_EQ(Show(pt), Show(kz_parsed_time_t{0, 0, 0, 1900, 0, 0, 0, 42}));
  }
}

TEST(KzTime64, EncodeGivesTheInstantPast2038) {
  SetZone("UTC");
  for (const Instant& c : kInstants) {
    SCOPED_TRACE(c.what);
    kz_parsed_time_t pt = c.fields;
    // The table holds 0 here, as does the record before the call; another value shows that
    // encoding copies it.
    pt.msec = 321;
    kz_timestamp_t ts = {0, 0};
    ASSERT_EQ(kz_time_encode(&pt, &ts), 0);
    EXPECT_EQ(static_cast<int64_t>(ts.sec), c.sec);
    EXPECT_EQ(ts.msec, 321);
  }
}

TEST(KzTime64, SummerTimeOf2040EncodesAndDecodes) {
  // In a POSIX rule the sign counts westward, so CET-1 is UTC+1, and CEST is one hour more from
  // the last Sunday of March to the last Sunday of October.
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t july = 2224756800;  // 2040-07-01 12:00:00 UTC, 14:00 CEST
  const kz_timestamp_t ts = {static_cast<time_t>(july), 0};
  kz_parsed_time_t pt;
  ASSERT_EQ(kz_time_decode(&ts, &pt), 0);
  EXPECT_EQ(Show(pt), Show(kz_parsed_time_t{0, 1, 6, 2040, 0, 0, 14, 0}));
  kz_timestamp_t back = {0, 0};
  // The fields carry no summer-time flag, so encoding has to find it from the date. Taken as
  // winter time, 14:00 would give an instant 3600 seconds too late.
  ASSERT_EQ(kz_time_encode(&pt, &back), 0);
  EXPECT_EQ(static_cast<int64_t>(back.sec), july);
  EXPECT_EQ(Format(0, july), "2040-07-01 14:00:00");
}

TEST(KzTime64, TimeStringsPast2038) {
  SetZone("UTC");
  for (const Instant& c : kInstants) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Format(0, c.sec), c.layout0);
    EXPECT_EQ(Format(6, c.sec), c.layout6);
    EXPECT_EQ(Format(7, c.sec), c.layout7);
  }
}

TEST(KzTime64, YearsOfFiveDigitsAreCutToTheDocumentedSize) {
  SetZone("UTC");
  const int64_t year12345 = 327403382400;  // 12345-01-01 00:00:00 UTC
  // The full text has 21 characters, and the cut one loses its final S to leave room for the
  // terminator. The cut counts as success: Format would otherwise return its refusal text.
  EXPECT_EQ(Format(6, year12345), "01-01-12345_00H00M00");
  EXPECT_EQ(Format(0, year12345), "12345-01-01 00:00:00");  // 20 characters: fits
}

struct Interval {
  const char* what;
  int64_t t1;
  int64_t t2;
  const char* text;  // nullptr: refused, the text does not fit
  // Checked for refused texts too, since the count has no such refusal: a difference outside int
  // gives INT_MAX or INT_MIN.
  int seconds;
};

// What decides a refusal is the length of the text, not the number of hours: 15 characters fit, as
// in -999999:-59:-59, and 16 do not, as in -1193046:-28:-16. Division truncates towards zero, so
// going back gives each nonzero field its own minus sign.
const Interval kIntervals[] = {
    {"across the end of 32-bit time", 2147483647, 2147483648, "00:00:01", 1},
    {"2000-01-01 to leap day 2040", 946684800, 2214131696, "352068:34:56", 1267446896},
    {"and back", 2214131696, 946684800, "-352068:-34:-56", -1267446896},
    {"1901 to 2040, beyond any 32-bit difference", INT32_MIN, 2214131696, "1211559:49:04",
     INT_MAX},
    {"1970 to 2106", 0, 4294967296, "1193046:28:16", INT_MAX},
    {"2106 back to 1970: 1,193,046 hours back do not fit", 4294967296, 0, nullptr, INT_MIN},
    {"999,999 hours back still fit", 3599999999, 0, "-999999:-59:-59", INT_MIN},
    {"1,000,000 hours back fit while the text does", 3600000000, 0, "-1000000:00:00", INT_MIN},
    {"1,000,000 hours and 59:59 back do not", 3600003599, 0, nullptr, INT_MIN},
    {"999,999,999 hours ahead still fit", 0, 3599999999999, "999999999:59:59", INT_MAX},
    {"1,000,000,000 hours ahead do not", 0, 3600000000000, nullptr, INT_MAX},
    {"no 64-bit difference at all", INT64_MIN, INT64_MAX, nullptr, INT_MAX},
    {"nor backwards", INT64_MAX, INT64_MIN, nullptr, INT_MIN},
    {"an int's worth exactly", 0, INT_MAX, "596523:14:07", INT_MAX},
    {"and one more", 0, int64_t{INT_MAX} + 1, "596523:14:08", INT_MAX},
    {"an int's worth back", 0, INT_MIN, "-596523:-14:-8", INT_MIN},
    {"and one more back", 0, int64_t{INT_MIN} - 1, "-596523:-14:-9", INT_MIN},
};

TEST(KzTime64, IntervalsAreExactOrRefusedNeverWrapped) {
  for (const Interval& c : kIntervals) {
    SCOPED_TRACE(c.what);
    // The milliseconds must not count: in the first row only 1 ms separates the two records, yet
    // the answer is a whole second.
    const kz_timestamp_t t1 = {static_cast<time_t>(c.t1), 999};
    const kz_timestamp_t t2 = {static_cast<time_t>(c.t2), 0};
    std::array<char, 40> buf;
    buf.fill('z');
    const int rc = kz_get_subtimestring(&t1, &t2, buf.data());
    if (c.text != nullptr) {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(buf.data(), c.text);
      EXPECT_LT(std::strlen(buf.data()), static_cast<size_t>(KZ_SUBTIMESTRING_SIZE));
    } else {
      EXPECT_EQ(rc, -1);
      for (char ch : buf) EXPECT_EQ(ch, 'z');  // nothing written
    }
    EXPECT_EQ(kz_get_subtimeint(&t1, &t2), c.seconds);
  }
}

// A wall clock of the test's choosing.
class WallClock64 : public ::testing::Test {
 protected:
  // The hook is a plain function pointer, so Fake has no object to read from and its readings have
  // to be static.
  static int64_t sec_;
  static int64_t usec_;
  static bool Fake(int64_t* sec, int64_t* usec) {
    *sec = sec_;
    *usec = usec_;
    return true;
  }
  void SetUp() override {
    // Kept for TearDown, so that tests run later in this process get the former clock back.
    saved_ = kz::detail::wall_clock;
    kz::detail::wall_clock = &Fake;
    SetZone("UTC");
  }
  void TearDown() override { kz::detail::wall_clock = saved_; }
  kz::detail::WallClockFn saved_ = nullptr;
};
int64_t WallClock64::sec_ = 0;
int64_t WallClock64::usec_ = 0;

TEST_F(WallClock64, GettimeofdayReadsAClockPast2038) {
  for (const Instant& c : kInstants) {
    SCOPED_TRACE(c.what);
    sec_ = c.sec;
    // Microseconds are divided down to milliseconds: 654321 becomes 654.
    usec_ = 654321;
    kz_timestamp_t ts = {0, 0};
    // A successful call need not reset errno, so it is cleared first to make the check at the end
    // meaningful.
    errno = 0;
    ASSERT_EQ(kz_gettimeofday(&ts), 0);
    EXPECT_EQ(static_cast<int64_t>(ts.sec), c.sec);
    EXPECT_EQ(ts.msec, 654);
    EXPECT_EQ(errno, 0);
  }
}

}  // namespace
