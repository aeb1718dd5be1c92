#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kzlib.h"
#include "support/log_capture.h"

using ::testing::SizeIs;

class VersionBanner : public kztest::LogCapture {};

TEST_F(VersionBanner, LogsOneInformationLineWithNameVersionAndBuildTime) {
  kzlib_show_version();
  const auto logs = Logs();
  ASSERT_THAT(logs, SizeIs(1));
  EXPECT_EQ(logs[0].level, kztest::Level::kInfo);
  // The build date and time are the compiler's own: "Oct 10 2026 16:41:34".
  EXPECT_TRUE(std::regex_match(
      logs[0].text,
      std::regex(R"(Init libkzlib, Version 1\.0\.0\.32, Build at [A-Z][a-z]{2} [ 0-9]\d \d{4} \d{2}:\d{2}:\d{2})")))
      << logs[0].text;
}

TEST(VersionMacros, MatchTheBannerVersion) {
  EXPECT_STREQ(KZLIB_VERSION_STRING, "1.0.0.32");
  EXPECT_EQ(KZLIB_VERSION_MAJOR, 1);
}
