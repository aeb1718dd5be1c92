// SPDX-License-Identifier: MIT
// The ICMP probe when the C library fails it, at a given point of it, and
// under a storm of signals.
// Each case runs in a network namespace of its own, sends only to
// 127.0.0.1 there, and checks the result, the log lines and that the socket
// was closed.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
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
      {Call::kSetsockopt,
       1,
       ENOMEM,
       1,
       nullptr,
       kOn,
       -1,
       {Err("setsockopt failed"), Debug("setsockopt SO_SNDTIMEO: Cannot allocate memory")}},
      {Call::kSetsockopt,
       2,
       ENODEV,
       1,
       "lo",
       kOn,
       -1,
       {Err("setsockopt bindtodevice failed, lo"),
        Debug("setsockopt SO_BINDTODEVICE: No such device")}},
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
      {Call::kRecvfrom,
       1,
       ENOMEM,
       1,
       nullptr,
       kOff,
       -2,
       {Err("recvfrom failed"), Debug("recvfrom: Cannot allocate memory")}},
      {Call::kPoll,
       1,
       ENOMEM,
       1,
       nullptr,
       kOn,
       -2,
       {Err("select failed"), Debug("poll: Cannot allocate memory")}},
      {Call::kPoll,
       2,
       EINVAL,
       kEvery,
       nullptr,
       kOff,
       -2,
       {Err(kOwnRequest), Err("select failed"), Debug("poll: Invalid argument")}},
      {Call::kSendmsg,
       1,
       ENETUNREACH,
       1,
       nullptr,
       kOn,
       -1,
       {Err("sendto failed"), Debug("sendmsg: Network is unreachable")}},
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
      {Call::kSetsockopt,
       1,
       ENOMEM,
       1,
       nullptr,
       kOn,
       -1,
       {Err("setsockopt failed"), Debug("setsockopt SO_SNDTIMEO: Cannot allocate memory")}},
      {Call::kSetsockopt,
       2,
       ENODEV,
       1,
       "lo",
       kOn,
       -1,
       {Err("setsockopt bindtodevice failed, lo"),
        Debug("setsockopt SO_BINDTODEVICE: No such device")}},
      {Call::kSetsockopt,
       2,
       ENOMEM,
       1,
       nullptr,
       kOn,
       -1,
       {Err("bind failed"), Debug("bind: Cannot allocate memory")}},
      {Call::kPoll,
       1,
       ENOMEM,
       1,
       nullptr,
       kOn,
       -2,
       {Err("select failed"), Debug("poll: Cannot allocate memory")}},
      {Call::kSendmsg,
       1,
       EPERM,
       1,
       nullptr,
       kOn,
       -1,
       {Err("sendto failed"), Debug("sendmsg: Operation not permitted")}},
      {Call::kPoll,
       1,
       EINTR,
       1,
       nullptr,
       kOn,
       -2,
       {Err("select continue"), Err("select time out")}},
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
          for (const Case& c :
               nobody ? std::span<const Case>(as_nobody) : std::span<const Case>(as_root)) {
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

// A raw socket refused for want of a right, with EPERM or, from a security
// module, with EACCES, gives way to the unprivileged kind (root's group is
// admitted here); refused for another reason, it ends the probe.
TEST_F(ProbeFault, RefusedRawSocketGivesWayToTheUnprivilegedKind) {
  KZ_REQUIRE_ROOT();
  KZ_REQUIRE_FAULTS();
  struct Case {
    int error;
    int result;
    int sockets;
    std::vector<LogLine> logs;
  };
  const Case cases[] = {
      {EPERM, 0, 2, {}},
      {EACCES, 0, 2, {}},
      {EMFILE, -1, 1, {Err("socket failed"), Debug("socket: Too many open files")}},
  };
  InNetns(Loopback::kUp, [&cases] {
    ASSERT_TRUE(kztest::SetPingGroupRange("0 0"));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::strerror(c.error));
      kztest::ClearLogs();
      const int fd = kztest::LowestFreeFd();
      int result;
      int sockets;
      {
        Fault fault(Call::kSocket, 1, c.error);
        result = ping_once("127.0.0.1", 1, 0, 64, nullptr);
        sockets = fault.calls();
      }
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(sockets, c.sockets);
      EXPECT_THAT(Logs(), ElementsAreArray(c.logs));
      EXPECT_EQ(kztest::LowestFreeFd(), fd);
    }
  });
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
// request goes out, unexamined. (Without the filter it is examined, and
// refused by the probe's own checks: it does not echo the request's send
// stamp.)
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
      {ReplyFilter::kOff,
       -2,
       {Err("recv2 other packet recv_cnt=4!!!"), Err("recv2 other packet recv_cnt=3!!!"),
        Err("select time out")}},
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
  int watch;  // opened before the probe's request went out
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
  if (!kztest::ReadEchoRequest(slipped->watch, 1000, &request)) return;
  kztest::Crafted wrong_ident;
  wrong_ident.ident_xor = 0x0100;
  kztest::Crafted wrong_seq;
  wrong_seq.seq_add = 1;
  kztest::Crafted request_again;
  request_again.type = 8;
  const kztest::Crafted script[] = {wrong_ident, wrong_seq, request_again,
                                    wrong_ident, wrong_seq, kztest::Crafted{}};
  int sent = 0;
  for (const kztest::Crafted& c : script) sent += slipped->responder->Answer(request, c) ? 1 : 0;
  kztest::IcmpMessage seen;
  int seen_count = 0;
  while (seen_count < sent && kztest::ReadIcmp(slipped->watch, 1000, &seen)) ++seen_count;
  slipped->delivered = sent == 6 && seen_count == 6;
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
      const int watch = kztest::OpenIcmpWatcher();
      ASSERT_GE(watch, 0);
      // The probe's socket takes the lowest free number.
      Slipped slipped{&responder, kztest::LowestFreeFd(), watch, 0, false};
      int result;
      {
        kztest::fault::BeforeCall before(Call::kPoll, 1, SendPastTheFilter, &slipped);
        result = ping_probe("127.0.0.1", 1, 9, 64, nullptr, c.filter);
        EXPECT_TRUE(before.ran());
      }
      close(watch);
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

// Two stamps of the process are never the same, on several threads at
// once, within one microsecond, or with one thread's wall clock set back;
// without a tie a stamp is the clock's reading.
TEST(ProbeStamp, UniqueInTheProcess) {
  KZ_REQUIRE_FAULTS();
  timeval before{};
  timeval after{};
  uint32_t sec = 0;
  uint32_t usec = 0;
  usleep(1000);  // past any stamp taken so far
  gettimeofday(&before, nullptr);
  kz::detail::unique_stamp(&sec, &usec);
  gettimeofday(&after, nullptr);
  const int64_t first = int64_t{sec} * 1000000 + usec;
  EXPECT_GE(first, int64_t{before.tv_sec} * 1000000 + before.tv_usec);
  EXPECT_LE(first, int64_t{after.tv_sec} * 1000000 + after.tv_usec);

  constexpr int kThreads = 4;
  constexpr int kStamps = 20000;
  std::vector<std::vector<int64_t>> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &stamps] {
      // One thread's clock is a minute behind the others'.
      kztest::fault::WallClockShift behind(t == 0 ? -60 : 0);
      for (int i = 0; i < kStamps; ++i) {
        uint32_t s;
        uint32_t us;
        kz::detail::unique_stamp(&s, &us);
        ASSERT_LT(us, 1000000u);
        stamps[static_cast<size_t>(t)].push_back(int64_t{s} * 1000000 + us);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& one : stamps) {
    for (size_t i = 1; i < one.size(); ++i) ASSERT_LT(one[i - 1], one[i]) << "stamp " << i;
    all.insert(one.begin(), one.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kStamps));
}

// A thread cancelled while ping() waits in a blocking call (held there by
// the interposer) acts on it only at its own next cancellation point,
// after the run: the run ends with its result, its socket closed, the
// caller's cancellation state back as it was (still disabled for a caller
// that had disabled it), and a later run works.
struct CancelledRun {
  Call point;
  bool disabled_before;
  std::atomic<kztest::fault::Pause*> pause{nullptr};
  int result = -1;
  int state_after = -1;
};

void* RunPingThenCancellationPoint(void* arg) {
  auto* run = static_cast<CancelledRun*>(arg);
  if (run->disabled_before) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  ping_info_t info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.ip, "127.0.0.1");
  info.timeout_sec = 1;
  info.count = 1;
  info.packet_len = 64;
  {
    kztest::fault::Pause pause(run->point, 1, 5000);
    run->pause.store(&pause);
    run->result = ping(&info);
    run->pause.store(nullptr);
  }
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &run->state_after);
  pthread_testcancel();
  return nullptr;
}

TEST(PingCancellation, HeldOffUntilTheCallersNextCancellationPoint) {
  KZ_REQUIRE_ROOT();
  KZ_REQUIRE_FAULTS();
  struct Case {
    const char* name;
    Call point;
    bool disabled_before;
  };
  const Case cases[] = {
      {"in the wait", Call::kPoll, false},
      {"in the send", Call::kSendmsg, false},
      {"in the wait, cancellation disabled by the caller", Call::kPoll, true},
  };
  InNetns(Loopback::kUp, [&cases] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const int fd = kztest::LowestFreeFd();
      CancelledRun run;
      run.point = c.point;
      run.disabled_before = c.disabled_before;
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, RunPingThenCancellationPoint, &run), 0);
      kztest::fault::Pause* pause = nullptr;
      for (int i = 0; i < 5000 && (pause = run.pause.load()) == nullptr; ++i) usleep(1000);
      ASSERT_NE(pause, nullptr);
      EXPECT_TRUE(pause->AwaitReached(1, 5000));
      ASSERT_EQ(pthread_cancel(thread), 0);
      pause->Release();
      void* end = nullptr;
      ASSERT_EQ(pthread_join(thread, &end), 0);
      EXPECT_EQ(end, PTHREAD_CANCELED);
      EXPECT_EQ(run.result, 1) << "the run did not end";
      EXPECT_EQ(run.state_after,
                c.disabled_before ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE);
      EXPECT_EQ(kztest::LowestFreeFd(), fd) << "a descriptor was left open";
      ping_info_t later;
      std::memset(&later, 0, sizeof later);
      std::strcpy(later.ip, "127.0.0.1");
      later.timeout_sec = 1;
      later.count = 2;
      later.packet_len = 64;
      EXPECT_EQ(ping(&later), 1);
    }
  });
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
