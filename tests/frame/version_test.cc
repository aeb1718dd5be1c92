// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "kzlib.h"
#include "support/log_capture.h"

using ::testing::SizeIs;

// Checks that kzlib_show_version logs a single line, a fixed name and version followed by a build
// stamp that must parse to its end, and that the header's macros give the same version.
class VersionBanner : public kztest::LogCapture {};

TEST_F(VersionBanner, LogsOneInformationLineWithNameVersionAndBuildTime) {
  kzlib_show_version();
  const auto logs = Logs();
  // Fatal on mismatch, since logs[0] is read below.
  ASSERT_THAT(logs, SizeIs(1));
  EXPECT_EQ(logs[0].level, kztest::Level::kInfo);
  // The build date and time are the compiler's own: "Oct 10 2026 16:41:34".
  const std::string prefix = "Init libkzlib, Version 1.0.0.32, Build at ";
  ASSERT_EQ(logs[0].text.rfind(prefix, 0), 0u) << logs[0].text;
  const std::string stamp = logs[0].text.substr(prefix.size());
  char month[4] = {};
  int day = 0, year = 0, h = -1, m = -1, sec = -1, used = 0;
  // %n stores the characters consumed but is not counted in the result, so a full match returns 6,
  // not 7.
  ASSERT_EQ(std::sscanf(stamp.c_str(), "%3s %d %d %d:%d:%d%n", month, &day, &year, &h, &m, &sec,
                        &used),
            6)
      << stamp;
  EXPECT_EQ(static_cast<size_t>(used), stamp.size());
  EXPECT_NE(std::strstr("JanFebMarAprMayJunJulAugSepOctNovDec", month), nullptr) << month;
  // A seconds value of 60 passes, as in a leap second.
  EXPECT_TRUE(day >= 1 && day <= 31 && year >= 2024 && h >= 0 && h < 24 && m >= 0 && m < 60 &&
              sec >= 0 && sec < 61)
      << stamp;
}

TEST(VersionMacros, MatchTheBannerVersion) {
  EXPECT_STREQ(KZLIB_VERSION_STRING, "1.0.0.32");
  EXPECT_EQ(KZLIB_VERSION_MAJOR, 1);
}
