// SPDX-License-Identifier: MIT
// The ICMP probe when the C library fails it, at a given point of it, and
// under a storm of signals.
// Each case runs in a network namespace of its own, sends only to
// 127.0.0.1 there, and checks the result, the log lines and that the socket
// was closed.
#include <errno.h>
#include <sys/socket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/icmp_internal.h"
#include "net/icmp_responder.h"
#include "net/netns.h"
#include "support/fault/fault_inject.h"
#include "support/log_capture.h"
#include "support/signal_storm.h"

namespace {

using kz::detail::ping_once;
using kz::detail::ping_probe;
using kz::detail::ReplyFilter;
using kztest::Debug;
using kztest::Err;
using kztest::InNetns;
using kztest::LogLine;
using kztest::Loopback;
using kztest::fault::Call;
using kztest::fault::Fault;
using kztest::fault::kEvery;
using ::testing::ElementsAreArray;

// Without its filter, a raw socket on the loopback first receives the
// probe's own request.
constexpr char kOwnRequest[] = "recv2 other packet recv_cnt=4!!!";

class ProbeFault : public kztest::LogCapture {};

// Each failure ends the probe with its own line: -1 while nothing was sent,
// -2 once the request left. An interrupted wait goes on ("select continue");
// a wait that fails otherwise ends the probe ("select failed"), where it
// used to be repeated, without end when it kept failing. The waits and
// receives are failed with the filter off, so that the probe's own request
// gives them something to receive; a filter that cannot be attached leaves
// the probe as it is without one. On an unprivileged socket (nobody's)
// the identifier is bound after the options.
TEST_F(ProbeFault, FailedCallsEndTheProbeWithTheirOwnLine) {
  KZ_REQUIRE_ROOT();
  KZ_REQUIRE_FAULTS();
  struct Case {
    Call call;
    int nth;
    int error;
    int times;
    const char* ifname;
    ReplyFilter filter;
    int result;
    std::vector<LogLine> logs;
  };
  constexpr ReplyFilter kOn = ReplyFilter::kOn;
  constexpr ReplyFilter kOff = ReplyFilter::kOff;
  const Case as_root[] = {
      {Call::kSetsockopt, 1, ENOMEM, 1, nullptr, kOn, -1, {Err("setsockopt failed")}},
      {Call::kSetsockopt, 2, ENODEV, 1, "lo", kOn, -1, {Err("setsockopt bindtodevice failed, lo")}},
      {Call::kSetsockopt,
       2,
       ENOMEM,
       1,
       nullptr,
       kOn,
       -2,
       {Debug("setsockopt filter failed"), Err(kOwnRequest), Err("select time out")}},
      {Call::kSetsockopt,
       3,
       EINVAL,
       1,
       "lo",
       kOn,
       -2,
       {Debug("setsockopt filter failed"), Err(kOwnRequest), Err("select time out")}},
      {Call::kRecvfrom, 1, ENOMEM, 1, nullptr, kOff, -2, {Err("recvfrom failed")}},
      {Call::kPoll, 1, ENOMEM, 1, nullptr, kOn, -2, {Err("select failed")}},
      {Call::kPoll, 2, EINVAL, kEvery, nullptr, kOff, -2, {Err(kOwnRequest), Err("select failed")}},
      {Call::kPoll,
       1,
       EINTR,
       1,
       nullptr,
       kOff,
       -2,
       {Err("select continue"), Err(kOwnRequest), Err("select time out")}},
      {Call::kPoll,
       2,
       EINTR,
       3,
       nullptr,
       kOff,
       -2,
       {Err(kOwnRequest), Err("select continue"), Err("select continue"), Err("select continue"),
        Err("select time out")}},
  };
  const Case as_nobody[] = {
      {Call::kSetsockopt, 1, ENOMEM, 1, nullptr, kOn, -1, {Err("setsockopt failed")}},
      {Call::kSetsockopt, 2, ENODEV, 1, "lo", kOn, -1, {Err("setsockopt bindtodevice failed, lo")}},
      {Call::kSetsockopt, 2, ENOMEM, 1, nullptr, kOn, -1, {Err("bind failed")}},
      {Call::kPoll, 1, ENOMEM, 1, nullptr, kOn, -2, {Err("select failed")}},
      {Call::kPoll, 1, EINTR, 1, nullptr, kOn, -2, {Err("select continue"), Err("select time out")}},
  };
  for (const bool nobody : {false, true}) {
    SCOPED_TRACE(nobody ? "nobody (an unprivileged socket)" : "root (a raw socket)");
    InNetns(
        Loopback::kUp,
        [&] {
          ASSERT_TRUE(kztest::IgnoreEchoRequests());
          if (nobody) {
            ASSERT_TRUE(kztest::SetPingGroupRange("65534 65534"));
            ASSERT_TRUE(kztest::BecomeNobody());
          }
          for (const Case& c : nobody ? std::span<const Case>(as_nobody)
                                      : std::span<const Case>(as_root)) {
            SCOPED_TRACE(::testing::Message() << kztest::fault::Name(c.call) << " call " << c.nth
                                              << " fails with " << c.error);
            kztest::ClearLogs();
            const int fd = kztest::LowestFreeFd();
            int result;
            int failed;
            {
              Fault fault(c.call, c.nth, c.error, c.times);
              result = ping_probe("127.0.0.1", 1, 0, 64, c.ifname, c.filter);
              failed = fault.failed();
            }
            EXPECT_GE(failed, 1);
            EXPECT_EQ(result, c.result);
            EXPECT_THAT(Logs(), ElementsAreArray(c.logs));
            EXPECT_EQ(kztest::LowestFreeFd(), fd);
          }
        },
        30);
  }
}

// An echo reply with the probe's identifier and sequence, sent to the
// namespace's raw sockets between the probe's socket() and its options,
// and seen delivered.
struct StaleReply {
  kztest::IcmpResponder* responder;
  uint16_t seq;
  bool delivered;
};

void SendStaleReply(void* arg) {
  auto* stale = static_cast<StaleReply*>(arg);
  kztest::IcmpMessage request;
  request.icmp.assign(64, 0);
  request.icmp[0] = 8;
  kztest::Put16(&request.icmp[4], static_cast<uint16_t>(getpid()));
  kztest::Put16(&request.icmp[6], stale->seq);
  const int watch = kztest::OpenIcmpWatcher();
  if (watch < 0 || !stale->responder->Answer(request, kztest::Crafted{})) return;
  kztest::IcmpMessage seen;
  while (kztest::ReadIcmp(watch, 1000, &seen)) {
    if (seen.icmp[0] == 0) {
      stale->delivered = true;
      break;
    }
  }
  close(watch);
}

// What reached the raw socket before its filter is dropped before the
// request goes out: kept, the stale reply would pass for the answer to a
// request that nobody answers. (Without the filter, as before, it does.)
TEST_F(ProbeFault, WhatCameBeforeTheFilterIsDropped) {
  KZ_REQUIRE_ROOT();
  KZ_REQUIRE_FAULTS();
  struct Case {
    ReplyFilter filter;
    int result;
    std::vector<LogLine> logs;
  };
  const Case cases[] = {
      {ReplyFilter::kOn, -2, {Err("select time out")}},
      {ReplyFilter::kOff, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter == ReplyFilter::kOn ? "filtered" : "unfiltered");
    InNetns(Loopback::kUp, [&c] {
      ASSERT_TRUE(kztest::IgnoreEchoRequests());
      kztest::IcmpResponder responder;
      ASSERT_TRUE(responder.ok());
      StaleReply stale{&responder, 6, false};
      int result;
      {
        kztest::fault::BeforeCall before(Call::kSetsockopt, 1, SendStaleReply, &stale);
        result = ping_probe("127.0.0.1", 0, stale.seq, 64, nullptr, c.filter);
        EXPECT_TRUE(before.ran());
      }
      EXPECT_TRUE(stale.delivered);
      EXPECT_EQ(result, c.result);
      EXPECT_THAT(Logs(), ElementsAreArray(c.logs));
    });
  }
}

// Datagrams that another processor was delivering to the raw socket as its
// filter came, sent here with the filter taken off again just before the
// probe's first wait: five that the filter keeps out, then the reply. They
// are dropped unexamined: they neither count among the five datagrams that
// a probe examines nor make it log. (Without the filter, as before, they
// crowd the reply out.)
struct Slipped {
  kztest::IcmpResponder* responder;
  int probe_fd;
  uint16_t seq;
  int detach_error;
  bool delivered;
};

void SendPastTheFilter(void* arg) {
  auto* slipped = static_cast<Slipped*>(arg);
  const int unused = 0;
  slipped->detach_error =
      setsockopt(slipped->probe_fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0
          ? 0
          : errno;
  kztest::IcmpMessage request;
  request.icmp.assign(64, 0);
  request.icmp[0] = 8;
  kztest::Put16(&request.icmp[4], static_cast<uint16_t>(getpid()));
  kztest::Put16(&request.icmp[6], slipped->seq);
  kztest::Crafted wrong_ident;
  wrong_ident.ident_xor = 0x0100;
  kztest::Crafted wrong_seq;
  wrong_seq.seq_add = 1;
  kztest::Crafted request_again;
  request_again.type = 8;
  const kztest::Crafted script[] = {wrong_ident, wrong_seq, request_again, wrong_ident, wrong_seq,
                                    kztest::Crafted{}};
  const int watch = kztest::OpenIcmpWatcher();
  if (watch < 0) return;
  int sent = 0;
  for (const kztest::Crafted& c : script) sent += slipped->responder->Answer(request, c) ? 1 : 0;
  kztest::IcmpMessage seen;
  int seen_count = 0;
  while (seen_count < sent && kztest::ReadIcmp(watch, 1000, &seen)) ++seen_count;
  slipped->delivered = sent == 6 && seen_count == 6;
  close(watch);
}

TEST_F(ProbeFault, WhatSlipsPastTheFilterIsNotExamined) {
  KZ_REQUIRE_ROOT();
  KZ_REQUIRE_FAULTS();
  struct Case {
    ReplyFilter filter;
    int result;
    std::vector<LogLine> logs;
  };
  const Case cases[] = {
      {ReplyFilter::kOn, 0, {}},
      {ReplyFilter::kOff,
       -2,
       {Err(kOwnRequest), Err("recv2 other packet recv_cnt=3!!!"),
        Err("recv2 other packet recv_cnt=2!!!"), Err("recv2 other packet recv_cnt=1!!!"),
        Err("recv2 other packet recv_cnt=0!!!")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter == ReplyFilter::kOn ? "filtered" : "unfiltered");
    InNetns(Loopback::kUp, [&c] {
      ASSERT_TRUE(kztest::IgnoreEchoRequests());
      kztest::IcmpResponder responder;
      ASSERT_TRUE(responder.ok());
      // The probe's socket takes the lowest free number.
      Slipped slipped{&responder, kztest::LowestFreeFd(), 9, 0, false};
      int result;
      {
        kztest::fault::BeforeCall before(Call::kPoll, 1, SendPastTheFilter, &slipped);
        result = ping_probe("127.0.0.1", 1, slipped.seq, 64, nullptr, c.filter);
        EXPECT_TRUE(before.ran());
      }
      if (c.filter == ReplyFilter::kOn) {
        // qemu-user does not translate the option.
        if (slipped.detach_error == ENOPROTOOPT) GTEST_SKIP() << "SO_DETACH_FILTER is refused here";
        EXPECT_EQ(slipped.detach_error, 0) << std::strerror(slipped.detach_error);
      }
      EXPECT_TRUE(slipped.delivered);
      EXPECT_EQ(result, c.result);
      EXPECT_THAT(Logs(), ElementsAreArray(c.logs));
    });
  }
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
        int interrupted = 0;
        for (const LogLine& line : logs) {
          if (line == Err("select continue")) ++interrupted;
        }
        EXPECT_GT(interrupted, 0);
        EXPECT_EQ(interrupted + 1, static_cast<int>(logs.size()));
        EXPECT_EQ(kztest::LowestFreeFd(), fd);
      },
      30);
}

}  // namespace
