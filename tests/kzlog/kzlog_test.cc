// SPDX-License-Identifier: MIT
// The companion logger, linked as an application links it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kzlog.h"
#include "support/fault/fault_inject.h"

namespace {

// Sends standard error to a temporary file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/kzlog_testXXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::string text;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
};

class KzlogTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("KZ_LOG_LEVEL"); }
};

TEST_F(KzlogTest, WritesOneTaggedLinePerCallAddingANewlineOnlyWhenMissing) {
  unsetenv("KZ_LOG_LEVEL");
  StderrCapture cap;
  kz_log_err("socket %s", "failed");
  kz_log_warn("%s:%s retry %d times...", "kz_system_ex", "sleep 5", -1);
  kz_log_info("Init %s", "libkzlib");
  kz_log_err("%s-%s-%d:command is null\n", "kzlib", "kz_system_once_ex", 349);
  EXPECT_EQ(cap.Text(),
            "err: socket failed\n"
            "warn: kz_system_ex:sleep 5 retry -1 times...\n"
            "info: Init libkzlib\n"
            "err: kzlib-kz_system_once_ex-349:command is null\n");
}

TEST_F(KzlogTest, DefaultThresholdDropsDebug) {
  unsetenv("KZ_LOG_LEVEL");
  StderrCapture cap;
  kz_log_debug("p1 %s", "x");
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(KzlogTest, ThresholdComesFromTheEnvironment) {
  struct Case {
    const char* level;
    const char* expected;
  } cases[] = {
      {"err", "err: e\n"},
      {"warn", "err: e\nwarn: w\n"},
      {"info", "err: e\nwarn: w\ninfo: i\n"},
      {"debug", "err: e\nwarn: w\ninfo: i\ndebug: d\n"},
      {"bogus", "err: e\nwarn: w\ninfo: i\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    setenv("KZ_LOG_LEVEL", c.level, 1);
    StderrCapture cap;
    kz_log_err("e");
    kz_log_warn("w");
    kz_log_info("i");
    kz_log_debug("d");
    EXPECT_EQ(cap.Text(), c.expected);
  }
}

TEST_F(KzlogTest, OverlongLinesAreCutButStillEndWithANewline) {
  std::string big(5000, 'x');
  StderrCapture cap;
  kz_log_err("%s", big.c_str());
  const std::string text = cap.Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.rfind("err: x", 0), 0u);
}

// The logger's writes to standard error failed by the fault interposer
// (the shared logger's calls of write reach it as an application's do): a
// write that a signal interrupted is made again, as often as it takes, and
// the line is whole; any other error drops the line after one attempt, and
// the call returns.
TEST_F(KzlogTest, InterruptedWriteIsMadeAgainOtherErrorsDropTheLine) {
  KZ_REQUIRE_FAULTS();
  struct Case {
    int error;
    int times;
    const char* expected;
    int writes;
  } const cases[] = {
      {EINTR, 1, "err: kept 7\n", 2},
      {EINTR, 3, "err: kept 7\n", 4},
      {EIO, 1, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << strerror(c.error) << " x" << c.times);
    StderrCapture cap;
    int writes = 0;
    int failed = 0;
    {
      // Nothing else on this thread writes while the rule lives.
      kztest::fault::Fault fault(kztest::fault::Call::kWrite, 1, c.error, c.times);
      kz_log_err("kept %d", 7);
      writes = fault.calls();
      failed = fault.failed();
    }
    EXPECT_EQ(cap.Text(), c.expected);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(failed, c.times);
  }
}

void* LogLines(void* arg) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (int i = 0; i < 200; ++i) kz_log_err("thread %d line %d %s", id, i, "payload-payload-payload");
  return nullptr;
}

TEST_F(KzlogTest, LinesOfConcurrentThreadsNeverInterleave) {
  StderrCapture cap;
  pthread_t threads[8];
  for (intptr_t i = 0; i < 8; ++i) {
    ASSERT_EQ(pthread_create(&threads[i], nullptr, LogLines, reinterpret_cast<void*>(i)), 0);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  std::istringstream in(cap.Text());
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    int id = -1, n = -1;
    char tail[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "err: thread %d line %d %63s", &id, &n, tail), 3) << line;
    EXPECT_STREQ(tail, "payload-payload-payload");
    lines.insert(line);
  }
  EXPECT_EQ(lines.size(), 8u * 200u);
}

}  // namespace
