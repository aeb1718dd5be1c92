// SPDX-License-Identifier: MIT
// The ICMP probe when the C library fails it, and under a storm of signals.
// Each case runs in a network namespace of its own, sends only to
// 127.0.0.1 there, and checks the result, the log lines and that the socket
// was closed.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/icmp_internal.h"
#include "net/netns.h"
#include "support/fault/fault_inject.h"
#include "support/log_capture.h"
#include "support/signal_storm.h"

namespace {

using kz::detail::ping_once;
using kztest::Err;
using kztest::InNetns;
using kztest::LogLine;
using kztest::Loopback;
using kztest::fault::Call;
using kztest::fault::Fault;
using kztest::fault::kEvery;
using ::testing::ElementsAreArray;

// On the loopback the probe first receives its own request.
constexpr char kOwnRequest[] = "recv2 other packet recv_cnt=4!!!";

class ProbeFault : public kztest::LogCapture {};

// Each failure ends the probe with its own line: -1 while nothing was sent,
// -2 once the request left. An interrupted wait goes on ("select continue");
// a wait that fails otherwise ends the probe ("select failed"), where it
// used to be repeated, without end when it kept failing.
TEST_F(ProbeFault, FailedCallsEndTheProbeWithTheirOwnLine) {
  KZ_REQUIRE_ROOT();
  KZ_REQUIRE_FAULTS();
  struct Case {
    Call call;
    int nth;
    int error;
    int times;
    const char* ifname;
    int result;
    std::vector<LogLine> logs;
  };
  const Case cases[] = {
      {Call::kSetsockopt, 1, ENOMEM, 1, nullptr, -1, {Err("setsockopt failed")}},
      {Call::kSetsockopt, 2, ENODEV, 1, "lo", -1, {Err("setsockopt bindtodevice failed, lo")}},
      {Call::kRecvfrom, 1, ENOMEM, 1, nullptr, -2, {Err("recvfrom failed")}},
      {Call::kPoll, 1, ENOMEM, 1, nullptr, -2, {Err("select failed")}},
      {Call::kPoll, 2, EINVAL, kEvery, nullptr, -2, {Err(kOwnRequest), Err("select failed")}},
      {Call::kPoll,
       1,
       EINTR,
       1,
       nullptr,
       -2,
       {Err("select continue"), Err(kOwnRequest), Err("select time out")}},
      {Call::kPoll,
       2,
       EINTR,
       3,
       nullptr,
       -2,
       {Err(kOwnRequest), Err("select continue"), Err("select continue"), Err("select continue"),
        Err("select time out")}},
  };
  InNetns(
      Loopback::kUp,
      [&] {
        ASSERT_TRUE(kztest::IgnoreEchoRequests());
        for (const Case& c : cases) {
          SCOPED_TRACE(::testing::Message() << kztest::fault::Name(c.call) << " call " << c.nth
                                            << " fails with " << c.error);
          kztest::ClearLogs();
          const int fd = kztest::LowestFreeFd();
          int result;
          int failed;
          {
            Fault fault(c.call, c.nth, c.error, c.times);
            result = ping_once("127.0.0.1", 1, 0, 64, c.ifname);
            failed = fault.failed();
          }
          EXPECT_GE(failed, 1);
          EXPECT_EQ(result, c.result);
          EXPECT_THAT(Logs(), ElementsAreArray(c.logs));
          EXPECT_EQ(kztest::LowestFreeFd(), fd);
        }
      },
      20);
}

using ProbeSignalStorm = kztest::LogCapture;

// Every interrupted wait goes on only for what is left of its time, so a
// probe to a silent host ends after its waits however often signals come:
// here while the storm still goes on. (Waiting each time afresh, it would
// have lasted as long as the storm.)
TEST_F(ProbeSignalStorm, SilentHostEndsWhileSignalsKeepComing) {
  KZ_REQUIRE_ROOT();
  InNetns(
      Loopback::kUp,
      [] {
        ASSERT_TRUE(kztest::IgnoreEchoRequests());
        const int fd = kztest::LowestFreeFd();
        int result;
        bool storm_on;
        long sent;
        {
          kztest::SignalStorm storm(pthread_self(), 8);
          result = ping_once("127.0.0.1", 1, 0, 64, nullptr);
          storm_on = storm.on();
          sent = storm.sent();
        }
        EXPECT_EQ(result, -2);
        EXPECT_TRUE(storm_on) << "the probe lasted as long as the signals came";
        EXPECT_GT(sent, 0);
        const std::vector<LogLine> logs = Logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back(), Err("select time out"));
        int own = 0;
        int interrupted = 0;
        for (const LogLine& line : logs) {
          if (line == Err(kOwnRequest)) {
            ++own;
          } else if (line == Err("select continue")) {
            ++interrupted;
          }
        }
        EXPECT_EQ(own, 1);
        EXPECT_GT(interrupted, 0);
        EXPECT_EQ(own + interrupted + 1, static_cast<int>(logs.size()));
        EXPECT_EQ(kztest::LowestFreeFd(), fd);
      },
      30);
}

}  // namespace
