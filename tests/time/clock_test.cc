// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "support/cancel_in_read.h"
#include "time/time_internal.h"

namespace {

// A zone with summer time given as a rule, so no zone database is needed:
// CEST from the last Sunday of March 02:00 to the last Sunday of October 03:00.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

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

kz_parsed_time_t Decode(time_t sec, int32_t msec = 0) {
  kz_timestamp_t ts = {sec, msec};
  kz_parsed_time_t pt;
  std::memset(&pt, 0x5A, sizeof pt);
  EXPECT_EQ(kz_time_decode(&ts, &pt), 0);
  return pt;
}

time_t Encode(const kz_parsed_time_t& pt) {
  kz_timestamp_t ts = {12345, 0};
  EXPECT_EQ(kz_time_encode(&pt, &ts), 0);
  return ts.sec;
}

// Fields in the record's own order: wday, mday, mon, year, sec, min, hour, msec.
kz_parsed_time_t Fields(int32_t mday, int32_t mon, int32_t year, int32_t hour, int32_t min,
                        int32_t sec, int32_t msec = 0, int32_t wday = 0) {
  return kz_parsed_time_t{wday, mday, mon, year, sec, min, hour, msec};
}

std::string Show(const kz_parsed_time_t& p) {
  char text[128];
  snprintf(text, sizeof text, "wday %d %04d-%02d-%02d %02d:%02d:%02d msec %d", p.wday, p.year,
           p.mon, p.mday, p.hour, p.min, p.sec, p.msec);
  return text;
}

// ---------------------------------------------------------------- decode

TEST(KzTimeDecode, UtcFieldsOfKnownInstants) {
  SetZone("UTC");
  struct Case {
    time_t sec;
    kz_parsed_time_t want;
  };
  const Case cases[] = {
      {0, {4, 1, 0, 1970, 0, 0, 0, 0}},
      {1709802303, {4, 7, 2, 2024, 3, 5, 9, 0}},  // 2024-03-07 09:05:03, a Thursday
      {951782400, {2, 29, 1, 2000, 0, 0, 0, 0}},  // leap day
      {1735689599, {2, 31, 11, 2024, 59, 59, 23, 0}},
      {-1, {3, 31, 11, 1969, 59, 59, 23, 0}},
      {INT32_MAX, {2, 19, 0, 2038, 7, 14, 3, 0}},
      {INT32_MIN, {5, 13, 11, 1901, 52, 45, 20, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<long long>(c.sec));
    EXPECT_EQ(Show(Decode(c.sec)), Show(c.want));
  }
}

TEST(KzTimeDecode, CopiesTheMillisecondsUnchanged) {
  SetZone("UTC");
  const kz_parsed_time_t pt = Decode(0, 250);
  EXPECT_EQ(Show(pt), Show(kz_parsed_time_t{4, 1, 0, 1970, 0, 0, 0, 250}));
  EXPECT_EQ(Decode(1709802303, 999).msec, 999);
}

TEST(KzTimeDecode, AppliesTheZoneWithItsSummerTime) {
  SetZone(kCentralEurope);
  EXPECT_EQ(Decode(1705320000).hour, 13);  // 2024-01-15 12:00 UTC, CET
  EXPECT_EQ(Decode(1719835200).hour, 14);  // 2024-07-01 12:00 UTC, CEST
  // Just before and at the end of summer time (01:00 UTC on 27 October).
  EXPECT_EQ(Show(Decode(1729990799)), Show(kz_parsed_time_t{0, 27, 9, 2024, 59, 59, 2, 0}));
  EXPECT_EQ(Show(Decode(1729990800)), Show(kz_parsed_time_t{0, 27, 9, 2024, 0, 0, 2, 0}));
}

TEST(KzTimeDecode, FollowsAChangedTzAsEncodingDoes) {
  SetZone("UTC");
  EXPECT_EQ(Decode(1719835200).hour, 12);
  // The application changes TZ and calls no tzset() of its own.
  setenv("TZ", kCentralEurope, 1);
  const kz_parsed_time_t pt = Decode(1719835200);
  EXPECT_EQ(pt.hour, 14);
  EXPECT_EQ(Encode(pt), 1719835200);
}

TEST(KzTimeDecode, NullArgumentsAreRefusedWithoutWriting) {
  kz_timestamp_t ts = {0, 0};
  kz_parsed_time_t pt;
  std::memset(&pt, 0x5A, sizeof pt);
  kz_parsed_time_t before = pt;
  EXPECT_EQ(kz_time_decode(nullptr, &pt), -1);
  EXPECT_EQ(std::memcmp(&pt, &before, sizeof pt), 0);
  EXPECT_EQ(kz_time_decode(&ts, nullptr), -1);
}

// ---------------------------------------------------------------- encode

TEST(KzTimeEncode, UtcInstantsOfFields) {
  SetZone("UTC");
  struct Case {
    const char* what;
    kz_parsed_time_t pt;
    time_t want;
  };
  const Case cases[] = {
      {"2000-01-01", Fields(1, 0, 2000, 0, 0, 0), 946684800},
      {"month 12 is January of the next year", Fields(1, 12, 1999, 0, 0, 0), 946684800},
      {"day 32 of January is 1 February", Fields(32, 0, 2000, 0, 0, 0), 949363200},
      {"hour 24 is the next day", Fields(31, 11, 1999, 24, 0, 0), 946684800},
      {"second -1 is the second before", Fields(1, 0, 2000, 0, 0, -1), 946684799},
      {"leap day", Fields(29, 1, 2000, 0, 0, 0), 951782400},
      {"2024-03-07 09:05:03", Fields(7, 2, 2024, 9, 5, 3), 1709802303},
      {"before 1970", Fields(13, 11, 1901, 20, 45, 52), INT32_MIN},
      {"last 32-bit second", Fields(19, 0, 2038, 3, 14, 7), INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Encode(c.pt), c.want);
  }
}

TEST(KzTimeEncode, CopiesMillisecondsIgnoresWeekdayAndLeavesTheFields) {
  SetZone("UTC");
  for (int32_t wday : {0, 6, -7, 99}) {
    SCOPED_TRACE(wday);
    const kz_parsed_time_t pt = Fields(1, 0, 2000, 0, 0, 0, 5, wday);
    const kz_parsed_time_t copy = pt;
    kz_timestamp_t ts = {0, -1};
    ASSERT_EQ(kz_time_encode(&pt, &ts), 0);
    EXPECT_EQ(ts.sec, 946684800);
    EXPECT_EQ(ts.msec, 5);
    EXPECT_EQ(std::memcmp(&pt, &copy, sizeof pt), 0);
  }
  // Normalised fields are not written back either.
  const kz_parsed_time_t odd = Fields(32, 12, 1999, 25, 61, 61);
  const kz_parsed_time_t copy = odd;
  Encode(odd);
  EXPECT_EQ(std::memcmp(&odd, &copy, sizeof odd), 0);
}

TEST(KzTimeEncode, UnrepresentableTimeGivesMinusOneSecondsAndResultZero) {
  SetZone("UTC");
  kz_timestamp_t ts = {0, 0};
  // year - 1900 does not even fit the platform's broken-down time.
  const kz_parsed_time_t far_past = Fields(1, 0, INT32_MIN, 0, 0, 0, 7);
  EXPECT_EQ(kz_time_encode(&far_past, &ts), 0);
  EXPECT_EQ(ts.sec, -1);
  EXPECT_EQ(ts.msec, 7);
  // 2100 lies beyond a 32-bit time_t.
  const time_t year2100 = Encode(Fields(1, 0, 2100, 0, 0, 0));
  if (sizeof(time_t) == 4) {
    EXPECT_EQ(year2100, -1);
  } else {
    EXPECT_EQ(static_cast<int64_t>(year2100), 4102444800);
  }
}

TEST(KzTimeEncode, NullArgumentsAreRefusedWithoutWriting) {
  const kz_parsed_time_t pt = Fields(1, 0, 2000, 0, 0, 0);
  kz_timestamp_t ts = {77, 88};
  EXPECT_EQ(kz_time_encode(nullptr, &ts), -1);
  EXPECT_EQ(ts.sec, 77);
  EXPECT_EQ(ts.msec, 88);
  EXPECT_EQ(kz_time_encode(&pt, nullptr), -1);
}

// Encoding takes summer time from the zone's rules: the fields of an instant
// encode back to that instant in summer as in winter.
TEST(KzTimeEncodeDst, SummerAndWinterFieldsGiveTheirInstantsBack) {
  SetZone(kCentralEurope);
  struct Case {
    const char* what;
    kz_parsed_time_t pt;
    time_t want;
  };
  const Case cases[] = {
      {"winter, CET", Fields(15, 0, 2024, 13, 0, 0), 1705320000},
      {"summer, CEST (not one hour later)", Fields(1, 6, 2024, 14, 0, 0), 1719835200},
      {"first second of summer time", Fields(31, 2, 2024, 3, 0, 0), 1711846800},
      {"last second before summer time", Fields(31, 2, 2024, 1, 59, 59), 1711846799},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Encode(c.pt), c.want);
  }
}

TEST(KzTimeEncodeDst, DecodeThenEncodeRoundTripsOverAYear) {
  SetZone(kCentralEurope);
  // The local hour 02:00-03:00 of 27 October 2024 happens twice, for the
  // instants from 00:00 to 02:00 UTC; its fields name either instant.
  const time_t repeated_from = 1729987200;
  const time_t repeated_to = 1729994400;
  int mismatches = 0;
  for (time_t t = 1704067200 + 1234; t < 1735689600; t += 3600) {
    const kz_parsed_time_t pt = Decode(t, 321);
    kz_timestamp_t back = {0, 0};
    ASSERT_EQ(kz_time_encode(&pt, &back), 0);
    EXPECT_EQ(back.msec, 321);
    if (t >= repeated_from && t < repeated_to) {
      EXPECT_TRUE(back.sec == t || back.sec == t - 3600 || back.sec == t + 3600) << t;
      EXPECT_EQ(Show(Decode(back.sec, 321)), Show(pt)) << t;
    } else if (back.sec != t) {
      ADD_FAILURE() << "instant " << t << " (" << Show(pt) << ") came back as " << back.sec;
      if (++mismatches > 5) break;
    }
  }
}

TEST(KzTimeEncodeDst, RepeatedHourGivesOneOfItsTwoInstants) {
  SetZone(kCentralEurope);
  const kz_parsed_time_t pt = Fields(27, 9, 2024, 2, 30, 0);
  EXPECT_EQ(Show(Decode(1729989000)), Show(Decode(1729992600)));  // same fields twice
  const time_t t = Encode(pt);
  EXPECT_TRUE(t == 1729989000 || t == 1729992600) << t;
}

TEST(KzTimeEncodeDst, DecodeThenEncodeRoundTripsInUtc) {
  SetZone("UTC");
  int mismatches = 0;
  // The whole 32-bit range, in steps of a little over eight days.
  for (int64_t t = INT32_MIN; t <= INT32_MAX; t += 700001) {
    const kz_parsed_time_t pt = Decode(static_cast<time_t>(t));
    if (Encode(pt) != static_cast<time_t>(t)) {
      ADD_FAILURE() << "instant " << t << " (" << Show(pt) << ") did not come back";
      if (++mismatches > 5) break;
    }
  }
}

// ---------------------------------------------------------------- clock

TEST(KzGettimeofday, ReadsTheWallClock) {
  const time_t before = WallSeconds();
  kz_timestamp_t ts = {-5, -5};
  ASSERT_EQ(kz_gettimeofday(&ts), 0);
  const time_t after = WallSeconds();
  EXPECT_GE(ts.sec, before);
  EXPECT_LE(ts.sec, after);
  EXPECT_GE(ts.msec, 0);
  EXPECT_LE(ts.msec, 999);
}

TEST(KzGettimeofday, NullIsRefused) { EXPECT_EQ(kz_gettimeofday(nullptr), -1); }

TEST(KzGetParsedtime, GivesTheLocalFieldsOfNow) {
  SetZone("UTC");
  const time_t before = WallSeconds();
  kz_parsed_time_t pt;
  ASSERT_EQ(kz_get_parsedtime(&pt), 0);
  const time_t after = WallSeconds();
  const time_t sec = Encode(pt);
  EXPECT_GE(sec, before);
  EXPECT_LE(sec, after);
  EXPECT_GE(pt.msec, 0);
  EXPECT_LE(pt.msec, 999);
  EXPECT_EQ(pt.wday, Decode(sec).wday);
}

TEST(KzGetParsedtime, NullIsRefused) { EXPECT_EQ(kz_get_parsedtime(nullptr), -1); }

TEST(KzTimeNowms, MillisecondsOfAClockReading) {
  struct Case {
    int64_t sec;
    int64_t usec;
    uint64_t want;
  };
  const Case cases[] = {
      {1700000000, 123999, 1700000000123u},  // the remainder is dropped
      {0, 999, 0},
      {0, 1000, 1},
      {INT32_MAX, 999999, 2147483647999u},
      {-1, 0, UINT64_MAX - 999},  // before 1970: the seconds widen with their sign
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sec);
    EXPECT_EQ(kz::detail::MillisFromClock(c.sec, c.usec), c.want);
  }
}

TEST(KzTimeNowms, ReadsTheWallClock) {
  struct timeval tv;
  ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
  const uint64_t before = static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  const uint64_t now = kz_time_nowms();
  ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
  const uint64_t after = static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// ---------------------------------------------------------------- uptime

TEST(KzUptimeFromText, WholeSecondsOfTheFirstNumber) {
  struct Case {
    std::string bytes;
    size_t count;  // bytes that the read gave
    int want;
  };
  const Case cases[] = {
      {"12345.67 54321.00\n", 18, 12345},
      {"0.42 0.10\n", 10, 0},
      {"", 0, 0},                       // a read of nothing
      {"12345.67 54321.00\n", 3, 123},  // a short read: nothing past it is looked at
      {"7", 1, 7},
      {"  42.5", 6, 42},
      {"-5.00", 5, -5},
      {"abc", 3, 0},
      {"2147483640", 10, 2147483640},  // just inside the limits
      {"-2147483647", 11, -2147483647},
      {"2147483647.99", 13, INT32_MAX},
      {"2147483648.00", 13, INT32_MAX},
      {"99999999999999999999", 20, INT32_MAX},
      {"-2147483648", 11, INT32_MIN},
      {"-99999999999", 12, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, c.count));
    // Exactly count bytes, no terminator, so that a read past them shows
    // under the address sanitizer.
    std::vector<char> bytes(c.bytes.begin(), c.bytes.begin() + c.count);
    EXPECT_EQ(kz::detail::UptimeFromText(bytes.data(), bytes.size()), c.want);
  }
}

// A scratch directory removed at the end of the test.
class KzUptimeFromFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(dir_, sizeof dir_, "%s", "/tmp/kz_uptime_XXXXXX");
    ASSERT_NE(mkdtemp(dir_), nullptr);
  }
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_);
  }
  std::string Write(const char* name, const std::string& content) {
    std::string path = std::string(dir_) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    files_.push_back(path);
    return path;
  }
  // The lowest free descriptor: the same before and after when none leaked.
  static int LowestFreeDescriptor() {
    const int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
  }

  char dir_[64];
  std::vector<std::string> files_;
};

TEST_F(KzUptimeFromFile, ConvertsOneReadAndAlwaysClosesTheFile) {
  const std::string normal = Write("normal", "12345.67 54321.00\n");
  const std::string empty = Write("empty", "");
  const std::string missing = std::string(dir_) + "/missing";
  // One read of at most 64 bytes: 62 blanks and the first two digits.
  const std::string longer = Write("long", std::string(62, ' ') + "1234.56 1.00\n");
  const int lowest = LowestFreeDescriptor();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(kz::detail::UptimeFromFile(normal.c_str()), 12345);
    EXPECT_EQ(kz::detail::UptimeFromFile(empty.c_str()), 0);
    EXPECT_EQ(kz::detail::UptimeFromFile(missing.c_str()), -1);  // cannot be opened
    EXPECT_EQ(kz::detail::UptimeFromFile(dir_), -1);             // opened, read fails
    EXPECT_EQ(kz::detail::UptimeFromFile(longer.c_str()), 12);
  }
  EXPECT_EQ(LowestFreeDescriptor(), lowest);
}

// Asked to end (pthread_cancel) in its read, the reading still closes the
// file and returns the seconds; the thread ends at its next cancellation
// point (a timer poll on a thread that is cancelled leaks nothing).
TEST_F(KzUptimeFromFile, CancelledInItsReadClosesTheFileAndReturns) {
  KZ_REQUIRE_FAULTS();
  const std::string normal = Write("normal", "12345.67 54321.00\n");
  const kztest::CancelledInRead run =
      kztest::CallCancelledInRead(kz::detail::UptimeFromFile, normal.c_str());
  ASSERT_TRUE(run.joined);
  EXPECT_TRUE(run.requested);
  EXPECT_TRUE(run.cancelled);
  EXPECT_TRUE(run.returned) << "the thread ended inside the reading";
  EXPECT_EQ(run.result, 12345);
  EXPECT_EQ(run.descriptors_after, run.descriptors_before) << "the file was left open";
}

TEST(KzGetUptimeSeconds, WholeSecondsOfProcUptime) {
  auto read_proc = []() {
    FILE* f = std::fopen("/proc/uptime", "r");
    double up = -1;
    if (f != nullptr) {
      if (std::fscanf(f, "%lf", &up) != 1) up = -1;
      std::fclose(f);
    }
    return up;
  };
  const double before = read_proc();
  ASSERT_GE(before, 0) << "/proc/uptime cannot be read here";
  const int up = kz_get_uptime_seconds();
  const double after = read_proc();
  EXPECT_GE(up, static_cast<int>(before));
  EXPECT_LE(up, static_cast<int>(after));
}

// ---------------------------------------------------------------- conversions

TEST(KzCharsetConversion, ConvertNothingAndReturnZero) {
  std::array<char, 8> bytes;
  std::array<uint16_t, 8> units;
  bytes.fill('z');
  units.fill(0x7A7A);
  const auto bytes_before = bytes;
  const auto units_before = units;
  EXPECT_EQ(kz_ansi_to_unicode(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(kz_unicode_to_ansi(nullptr, -1, nullptr, -1), 0);
  EXPECT_EQ(kz_ansi_to_unicode(bytes.data(), 8, units.data(), 8), 0);
  EXPECT_EQ(kz_unicode_to_ansi(units.data(), 8, bytes.data(), 8), 0);
  EXPECT_EQ(kz_ansi_to_unicode("abc", INT_MAX, units.data(), INT_MIN), 0);
  EXPECT_EQ(bytes, bytes_before);
  EXPECT_EQ(units, units_before);
}

// ---------------------------------------------------------------- threads

TEST(KzTimeDecodeConcurrency, EachCallGetsItsOwnFields) {
  SetZone(kCentralEurope);
  constexpr int kThreads = 4;
  const time_t instants[kThreads] = {0, 1709802303, 1719835200, INT32_MAX};
  kz_parsed_time_t want[kThreads];
  for (int i = 0; i < kThreads; ++i) want[i] = Decode(instants[i], i);
  int wrong[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i]() {
      const kz_timestamp_t ts = {instants[i], i};
      for (int n = 0; n < 5000; ++n) {
        kz_parsed_time_t pt;
        kz_time_decode(&ts, &pt);
        if (std::memcmp(&pt, &want[i], sizeof pt) != 0) ++wrong[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(wrong[i], 0) << "thread " << i;
}

}  // namespace
