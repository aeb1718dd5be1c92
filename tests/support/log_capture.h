// SPDX-License-Identifier: MIT
// A capturing logger for the tests: the test executables define the four
// logging hooks the library calls, and record the level and the formatted
// text of every line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kztest {

enum class Level { kErr, kWarn, kInfo, kDebug };

struct LogLine {
  Level level;
  std::string text;  // exactly as formatted, a trailing newline included
  bool operator==(const LogLine&) const = default;
};

// Every line logged since the last ClearLogs(), oldest first.
std::vector<LogLine> CapturedLogs();
void ClearLogs();

// Shorthands for expectations.
LogLine Err(std::string text);
LogLine Warn(std::string text);
LogLine Info(std::string text);
LogLine Debug(std::string text);

void PrintTo(const LogLine& line, std::ostream* os);

// Fixture base that starts every test with an empty capture.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override { ClearLogs(); }
  static std::vector<LogLine> Logs() { return CapturedLogs(); }
};

}  // namespace kztest
