// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "kzlib.h"
#include "support/log_capture.h"

using ::testing::SizeIs;

// Checks the version in two forms: the line that kzlib_show_version() logs, captured by the
// fixture and parsed back field by field, and the KZLIB_VERSION macros, compared with one another
// at run time. The ordering of KZLIB_CHECK_VERSION is also tested by the preprocessor, so a wrong
// order there stops the build before a test runs.
class VersionBanner : public kztest::LogCapture {};

TEST_F(VersionBanner, LogsOneInformationLineWithNameVersionAndBuildTime) {
  kzlib_show_version();
  const auto logs = Logs();
  // Fatal on failure, since logs[0] below must exist.
  ASSERT_THAT(logs, SizeIs(1));
  EXPECT_EQ(logs[0].level, kztest::Level::kInfo);
  // The build date and time are the compiler's own: "Oct 10 2026 16:41:34".
  const std::string prefix = "Init libkzlib, Version 1.0.0.32, Build at ";
  // rfind from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(logs[0].text.rfind(prefix, 0), 0u) << logs[0].text;
  const std::string stamp = logs[0].text.substr(prefix.size());
  char month[4] = {};
  int day = 0, year = 0, h = -1, m = -1, sec = -1, used = 0;
  // %n stores the characters consumed but is not counted in the result, hence 6 for seven
  // pointers. "Oct 10 2026 16:41:34" sets used to 20, its full length, so trailing text would show
  // up as a mismatch below.
  ASSERT_EQ(
      std::sscanf(stamp.c_str(), "%3s %d %d %d:%d:%d%n", month, &day, &year, &h, &m, &sec, &used),
      6)
      << stamp;
  EXPECT_EQ(static_cast<size_t>(used), stamp.size());
  EXPECT_NE(std::strstr("JanFebMarAprMayJunJulAugSepOctNovDec", month), nullptr) << month;
  EXPECT_TRUE(day >= 1 && day <= 31 && year >= 2024 && h >= 0 && h < 24 && m >= 0 && m < 60 &&
              sec >= 0 && sec < 61)
      << stamp;
}

// The package version; the banner keeps its own (above).
TEST(VersionMacros, StringIsMajorMinorPatch) {
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", KZLIB_VERSION_MAJOR, KZLIB_VERSION_MINOR,
                KZLIB_VERSION_PATCH);
  EXPECT_STREQ(KZLIB_VERSION_STRING, expected);
  EXPECT_EQ(KZLIB_VERSION_MAJOR, 1);
  EXPECT_EQ(KZLIB_VERSION_BUILD, 32);
}

// Usable in #if, as a program tests it before it uses an interface's calls.
#if !KZLIB_CHECK_VERSION(1, 1) || KZLIB_CHECK_VERSION(KZLIB_VERSION_MAJOR, KZLIB_VERSION_MINOR + 1)
#error "KZLIB_CHECK_VERSION does not order the interfaces"
#endif

TEST(VersionMacros, CheckVersionIsTrueForThisInterfaceAndEarlierOnes) {
  constexpr int kMajor = KZLIB_VERSION_MAJOR;
  constexpr int kMinor = KZLIB_VERSION_MINOR;
  struct Case {
    int major, minor, want;
  };
  // The major number decides first: with major 1, 0.99 passes although its minor is higher, and
  // 2.0 fails although its minor is 0.
  const Case cases[] = {
      {kMajor, kMinor, 1},     {kMajor, 0, 1},     {kMajor, 1, 1},          {kMajor - 1, 99, 1},
      {kMajor, kMinor + 1, 0}, {kMajor + 1, 0, 0}, {kMajor + 1, kMinor, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KZLIB_CHECK_VERSION(c.major, c.minor), c.want) << c.major << "." << c.minor;
  }
}
