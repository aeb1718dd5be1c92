// SPDX-License-Identifier: MIT
// kz_ping_run: the records, the failure reasons, loopback runs of both
// kinds of socket and both families, ICMP errors, duplicates and late
// replies through a test peer, the callback, the clocks, threads,
// cancellation and the stack. Each network case runs in a namespace of its
// own and sends only to 127.0.0.1 or ::1 there.
#include <arpa/inet.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "net/icmp_internal.h"
#include "net/icmp_responder.h"
#include "net/netns.h"
#include "support/fault/fault_inject.h"
#include "support/log_capture.h"

namespace {

using kztest::InNetns;
using kztest::Loopback;

kz_ping_opts_t Opts(const char* target, uint32_t count) {
  kz_ping_opts_t o;
  std::memset(&o, 0, sizeof o);
  o.size = sizeof o;
  o.count = count;
  o.timeout_ms = 500;
  std::snprintf(o.target, sizeof o.target, "%s", target);
  return o;
}

kz_ping_stats_t Stats() {
  kz_ping_stats_t s;
  std::memset(&s, 0, sizeof s);
  s.size = sizeof s;
  return s;
}

// The events of one run, as the callback saw them.
struct Events {
  std::vector<kz_ping_event_t> seen;
  uint32_t stop_at_seq = UINT32_MAX;
};

int Record(void* context, const kz_ping_event_t* event) {
  auto* events = static_cast<Events*>(context);
  events->seen.push_back(*event);
  return event->seq >= events->stop_at_seq ? 1 : 0;
}

struct Result {
  int rc;
  int error;
  kz_ping_stats_t stats;
  Events events;
};

Result RunPing(kz_ping_opts_t o, uint32_t stop_at_seq = UINT32_MAX) {
  Result r{};
  r.events.stop_at_seq = stop_at_seq;
  o.callback = Record;
  o.context = &r.events;
  r.stats = Stats();
  errno = 0;
  r.rc = kz_ping_run(&o, &r.stats);
  r.error = errno;
  return r;
}

int Count(const Events& e, uint32_t outcome, uint32_t flags = 0) {
  return static_cast<int>(std::count_if(
      e.seen.begin(), e.seen.end(),
      [&](const kz_ping_event_t& x) { return x.outcome == outcome && x.flags == flags; }));
}

// --- records and arguments, refused before anything is opened -------------

TEST(PingRunArguments, RefusedWithTheirReason) {
  struct Case {
    const char* name;
    kz_ping_opts_t opts;
    int error;
  };
  std::vector<Case> cases;
  auto add = [&cases](const char* name, kz_ping_opts_t o, int error) {
    cases.push_back({name, o, error});
  };
  add("no probes", Opts("127.0.0.1", 0), EINVAL);
  add("empty target", Opts("", 1), EINVAL);
  add("a name", Opts("localhost", 1), EINVAL);
  add("three groups", Opts("127.0.0.1.5", 1), EINVAL);
  add("not IPv6", Opts("::g", 1), EINVAL);
  add("an empty zone", Opts("fe80::1%", 1), EINVAL);
  add("a zone too long", Opts("fe80::1%abcdefghijklmnop", 1), EINVAL);
  kz_ping_opts_t o = Opts("127.0.0.1", 1);
  o.ttl = 256;
  add("TTL 256", o, EINVAL);
  o = Opts("127.0.0.1", 1);
  o.interval_ms = 3600 * 1000 + 1;
  add("an interval above an hour", o, EINVAL);
  o = Opts("127.0.0.1", 1);
  o.timeout_ms = 3600 * 1000 + 1;
  add("a time-out above an hour", o, EINVAL);
  o = Opts("127.0.0.1", 1);
  std::memset(o.ifname, 'x', sizeof o.ifname);
  add("an interface name without its end", o, EINVAL);
  o = Opts("127.0.0.1", 1);
  std::memset(o.target, '1', sizeof o.target);
  add("a target without its end", o, EINVAL);
  o = Opts("127.0.0.1", 1);
  o.payload_size = 65508;
  add("65508 payload bytes for IPv4", o, EMSGSIZE);
  o = Opts("::1", 1);
  o.payload_size = 65528;
  add("65528 payload bytes for IPv6", o, EMSGSIZE);
  o = Opts("127.0.0.1", 1);
  o.size = 3;
  add("a size below the size field", o, EINVAL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = kztest::LowestFreeFd();
    const Result r = RunPing(c.opts);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.stats.error, c.error);
    EXPECT_EQ(r.stats.sent, 0u);
    EXPECT_EQ(r.stats.rtt_avg_us, -1);
    EXPECT_TRUE(r.events.seen.empty());
    EXPECT_EQ(kztest::LowestFreeFd(), fd);
  }
  errno = 0;
  EXPECT_EQ(kz_ping_run(nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A record longer than the library's is taken when its tail is zero and
// refused (E2BIG) when it is not; the stats are written no further than
// their size says.
TEST(PingRunRecords, SizesShorterAndLonger) {
  struct Longer {
    kz_ping_opts_t opts;
    uint64_t tail;
  };
  Longer longer{};
  longer.opts = Opts("not an address", 1);  // fails after the record is read
  longer.opts.size = sizeof longer;
  longer.tail = 1;
  kz_ping_stats_t stats = Stats();
  EXPECT_EQ(kz_ping_run(&longer.opts, &stats), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(stats.error, E2BIG);
  longer.tail = 0;
  EXPECT_EQ(kz_ping_run(&longer.opts, &stats), -1);
  EXPECT_EQ(errno, EINVAL);  // read as a record, refused for its target

  // Stats of only the first fields: nothing past them is written.
  struct Short {
    kz_ping_stats_t stats;
  };
  Short s;
  std::memset(&s, 0xA5, sizeof s);
  s.stats.size = offsetof(kz_ping_stats_t, error);
  kz_ping_opts_t o = Opts("", 1);
  EXPECT_EQ(kz_ping_run(&o, &s.stats), -1);
  EXPECT_EQ(s.stats.sent, 0u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s.stats);
  for (size_t i = offsetof(kz_ping_stats_t, error); i < sizeof s.stats; ++i) {
    ASSERT_EQ(bytes[i], 0xA5) << "byte " << i << " was written";
  }
  // Longer stats whose tail is not zero are refused and left as they are.
  struct LongStats {
    kz_ping_stats_t stats;
    uint32_t tail;
  };
  LongStats ls{};
  ls.stats.size = sizeof ls;
  ls.tail = 7;
  EXPECT_EQ(kz_ping_run(&o, &ls.stats), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(ls.stats.error, 0);
}

// An options record as a caller built against the first fields only (no
// interface, callback or context) runs.
TEST(PingRunRecords, ShorterOptionsRun) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    kz_ping_opts_t o = Opts("127.0.0.1", 2);
    std::memset(o.ifname, 'x', sizeof o.ifname);  // past the size: not read
    o.size = offsetof(kz_ping_opts_t, ifname);
    kz_ping_stats_t s = Stats();
    EXPECT_EQ(kz_ping_run(&o, &s), 0);
    EXPECT_EQ(s.received, 2u);
  });
}

// --- loopback runs ----------------------------------------------------------

enum class Caller { kRoot, kNobody };

void BecomeCaller(Caller caller) {
  if (caller == Caller::kRoot) return;
  ASSERT_TRUE(kztest::SetPingGroupRange("65534 65534"));
  ASSERT_TRUE(kztest::BecomeNobody());
}

// Every probe answered, on both kinds of socket and both families, with
// round-trip times from 16 payload bytes on.
TEST(PingRun, AnsweredOnLoopback) {
  KZ_REQUIRE_ROOT();
  struct Case {
    const char* target;
    uint32_t payload;
    const char* ifname;
    uint32_t ttl;
    bool times;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, "", 0, true},  // 56 bytes
      {"127.0.0.1", KZ_PING_NO_PAYLOAD, "", 0, false},
      {"127.0.0.1", 15, "", 0, false},
      {"127.0.0.1", 16, "lo", 1, true},
      {"127.0.0.1", 65507, "", 0, true},
      {"::1", 0, "", 0, true},
      {"::1", 8, "lo", 1, false},
      {"::1%lo", 0, "lo", 0, true},  // a zone that names the interface given
      {"::1", 65527, "", 0, true},
      {"0127.0.0.01", 0, "", 0, true},  // decimal, as IsIPv4 reads it
  };
  for (const Caller caller : {Caller::kRoot, Caller::kNobody}) {
    SCOPED_TRACE(caller == Caller::kRoot ? "raw sockets" : "unprivileged sockets");
    InNetns(Loopback::kUp, [&cases, caller] {
      BecomeCaller(caller);
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.target << " payload " << c.payload);
        kz_ping_opts_t o = Opts(c.target, 3);
        o.payload_size = c.payload;
        o.ttl = c.ttl;
        std::snprintf(o.ifname, sizeof o.ifname, "%s", c.ifname);
        const int fd = kztest::LowestFreeFd();
        const Result r = RunPing(o);
        EXPECT_EQ(r.rc, 0) << std::strerror(r.error);
        EXPECT_EQ(r.stats.sent, 3u);
        EXPECT_EQ(r.stats.received, 3u);
        EXPECT_EQ(r.stats.duplicates + r.stats.late + r.stats.icmp_errors + r.stats.send_errors,
                  0u);
        EXPECT_EQ(r.stats.loss_percent, 0.0);
        EXPECT_EQ(r.stats.error, 0);
        ASSERT_EQ(r.events.seen.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
          const kz_ping_event_t& e = r.events.seen[i];
          EXPECT_EQ(e.size, sizeof e);
          EXPECT_EQ(e.seq, i);
          EXPECT_EQ(e.outcome, static_cast<uint32_t>(KZ_PING_REPLY));
          EXPECT_EQ(e.flags, 0u);
          EXPECT_EQ(e.rtt_us >= 0, c.times);
        }
        if (c.times) {
          EXPECT_GE(r.stats.rtt_min_us, 0);
          EXPECT_LE(r.stats.rtt_min_us, r.stats.rtt_avg_us);
          EXPECT_LE(r.stats.rtt_avg_us, r.stats.rtt_max_us);
          EXPECT_LT(r.stats.rtt_max_us, 500000);
          EXPECT_GE(r.stats.rtt_mdev_us, 0);
        } else {
          EXPECT_EQ(r.stats.rtt_min_us, -1);
          EXPECT_EQ(r.stats.rtt_mdev_us, -1);
        }
        EXPECT_EQ(kztest::LowestFreeFd(), fd);
      }
    });
  }
}

// Why nothing could be sent, in errno and in the statistics.
TEST(PingRun, FailureReasons) {
  KZ_REQUIRE_ROOT();
  struct Case {
    const char* name;
    Loopback loopback;
    Caller caller;
    const char* range;
    const char* target;
    const char* ifname;
    int error;
  };
  const Case cases[] = {
      {"no route", Loopback::kDown, Caller::kRoot, nullptr, "127.0.0.1", "", ENETUNREACH},
      {"no such interface", Loopback::kUp, Caller::kRoot, nullptr, "127.0.0.1", "nosuch0", ENODEV},
      {"no such zone", Loopback::kUp, Caller::kRoot, nullptr, "fe80::1%nosuch0", "", ENODEV},
      {"a zone of another interface", Loopback::kUp, Caller::kRoot, nullptr, "fe80::1%2", "lo",
       EINVAL},
      {"no right to ICMP sockets", Loopback::kUp, Caller::kNobody, "1 0", "127.0.0.1", "", EACCES},
      {"no right to ICMPv6 sockets", Loopback::kUp, Caller::kNobody, "1 0", "::1", "", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InNetns(c.loopback, [&c] {
      if (c.caller == Caller::kNobody) {
        ASSERT_TRUE(kztest::SetPingGroupRange(c.range));
        ASSERT_TRUE(kztest::BecomeNobody());
      }
      kz_ping_opts_t o = Opts(c.target, 2);
      std::snprintf(o.ifname, sizeof o.ifname, "%s", c.ifname);
      const int fd = kztest::LowestFreeFd();
      kztest::ClearLogs();
      const Result r = RunPing(o);
      EXPECT_TRUE(kztest::CapturedLogs().empty()) << "a run logs nothing";
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
      EXPECT_EQ(r.stats.error, c.error);
      EXPECT_EQ(r.stats.sent, 0u);
      EXPECT_EQ(kztest::LowestFreeFd(), fd);
      if (c.error == ENETUNREACH) {
        EXPECT_EQ(r.stats.send_errors, 2u);
        ASSERT_EQ(Count(r.events, KZ_PING_SEND_FAILED), 2);
        EXPECT_EQ(r.events.seen[0].error, ENETUNREACH);
      }
    });
  }
}

// Through a peer that drops, delays and duplicates replies: each probe
// ends once, a duplicate and a late reply are counted apart, and the run
// waits no longer than the last probe's time-out.
TEST(PingRun, LossDelayAndDuplicatesThroughAPeer) {
  KZ_REQUIRE_ROOT();
  for (const int family : {AF_INET, AF_INET6}) {
    for (const Caller caller : {Caller::kRoot, Caller::kNobody}) {
      SCOPED_TRACE(::testing::Message() << (family == AF_INET ? "IPv4" : "IPv6") << ", "
                                        << (caller == Caller::kRoot ? "raw" : "unprivileged"));
      InNetns(Loopback::kUp, [family, caller] {
        ASSERT_TRUE(kztest::IgnoreEchoRequests());
        ASSERT_TRUE(kztest::WriteProcSys("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1"));
        // 0: answered; 1: dropped; 2: answered twice; 3: answered after
        // its time-out; 4: answered.
        kztest::EchoPeer peer(family, [](const kztest::IcmpMessage& m, int) {
          kztest::PeerAction a;
          switch (ntohs(kztest::Get16(&m.icmp[6]))) {
            case 1:
              a.drop = true;
              break;
            case 2:
              a.copies = 2;
              break;
            case 3:
              a.delay_ms = 300;
              break;
            default:
              break;
          }
          return a;
        });
        ASSERT_TRUE(peer.ok());
        BecomeCaller(caller);
        kz_ping_opts_t o = Opts(family == AF_INET ? "127.0.0.1" : "::1", 5);
        o.interval_ms = 20;
        o.timeout_ms = 150;
        const Result r = RunPing(o);
        peer.Stop();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.stats.sent, 5u);
        EXPECT_EQ(r.stats.received, 3u);
        EXPECT_EQ(r.stats.duplicates, 1u);
        EXPECT_EQ(r.stats.late, 0u);  // the run ended before it came
        EXPECT_FLOAT_EQ(static_cast<float>(r.stats.loss_percent), 40.0f);
        EXPECT_EQ(Count(r.events, KZ_PING_REPLY), 3);
        EXPECT_EQ(Count(r.events, KZ_PING_REPLY, KZ_PING_DUPLICATE), 1);
        EXPECT_EQ(Count(r.events, KZ_PING_TIMEOUT), 2);
        for (const kz_ping_event_t& e : r.events.seen) {
          if (e.outcome == KZ_PING_TIMEOUT) {
            EXPECT_TRUE(e.seq == 1 || e.seq == 3) << e.seq;
          }
        }
      });
    }
  }
}

// A reply after its probe's time-out, while the run still goes on, is late.
TEST(PingRun, LateReply) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    kztest::EchoPeer peer(AF_INET, [](const kztest::IcmpMessage& m, int) {
      kztest::PeerAction a;
      if (ntohs(kztest::Get16(&m.icmp[6])) == 0) a.delay_ms = 150;
      return a;
    });
    ASSERT_TRUE(peer.ok());
    kz_ping_opts_t o = Opts("127.0.0.1", 4);
    o.interval_ms = 100;
    o.timeout_ms = 100;
    const Result r = RunPing(o);
    peer.Stop();
    EXPECT_EQ(r.stats.received, 3u);
    EXPECT_EQ(r.stats.late, 1u);
    EXPECT_EQ(Count(r.events, KZ_PING_TIMEOUT), 1);
    ASSERT_EQ(Count(r.events, KZ_PING_REPLY, KZ_PING_LATE), 1);
  });
}

// ICMP errors quoting a request end its probe with their type and code, on
// the raw socket (as datagrams) and the unprivileged one (through its
// queue of errors); one quoting another identifier, or another target,
// does not.
TEST(PingRun, IcmpErrors) {
  KZ_REQUIRE_ROOT();
  for (const Caller caller : {Caller::kRoot, Caller::kNobody}) {
    SCOPED_TRACE(caller == Caller::kRoot ? "raw" : "unprivileged");
    InNetns(Loopback::kUp, [caller] {
      ASSERT_TRUE(kztest::IgnoreEchoRequests());
      kztest::IcmpResponder responder;
      ASSERT_TRUE(responder.ok());
      const int watch = kztest::OpenIcmpWatcher();
      ASSERT_GE(watch, 0);
      BecomeCaller(caller);
      std::atomic<bool> done{false};
      std::thread peer([&] {
        kztest::Crafted unreachable;
        unreachable.type = 3;
        unreachable.code = 1;
        unreachable.quote = true;
        unreachable.source = "127.0.0.9";
        kztest::Crafted exceeded = unreachable;
        exceeded.type = 11;
        exceeded.code = 0;
        kztest::Crafted foreign = unreachable;
        foreign.ident_xor = 0x5555;
        kztest::IcmpMessage m;
        while (!done) {
          if (!kztest::ReadEchoRequest(watch, 20, &m)) continue;
          const uint16_t seq = ntohs(kztest::Get16(&m.icmp[6]));
          if (seq == 0) responder.Answer(m, unreachable);
          if (seq == 1) {
            responder.Answer(m, foreign);
            responder.Answer(m, kztest::Crafted{});
          }
          if (seq == 2) responder.Answer(m, exceeded);
        }
      });
      kz_ping_opts_t o = Opts("127.0.0.1", 3);
      o.interval_ms = 10;
      o.timeout_ms = 300;
      const Result r = RunPing(o);
      done = true;
      peer.join();
      close(watch);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.stats.received, 1u);
      EXPECT_EQ(r.stats.icmp_errors, 2u);
      EXPECT_EQ(r.stats.last_icmp_type, 11);
      EXPECT_EQ(r.stats.last_icmp_code, 0);
      ASSERT_EQ(Count(r.events, KZ_PING_ICMP_ERROR), 2);
      for (const kz_ping_event_t& e : r.events.seen) {
        if (e.outcome != KZ_PING_ICMP_ERROR) continue;
        EXPECT_EQ(e.icmp_type, e.seq == 0 ? 3 : 11) << e.seq;
        EXPECT_EQ(e.icmp_code, e.seq == 0 ? 1 : 0) << e.seq;
      }
      EXPECT_EQ(Count(r.events, KZ_PING_TIMEOUT), 0);
    });
  }
}

// The callback's non-zero return ends the run at once.
TEST(PingRun, CallbackStopsTheRun) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    kz_ping_opts_t o = Opts("127.0.0.1", 100);
    const Result r = RunPing(o, 2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.stats.sent, 3u);
    EXPECT_EQ(r.stats.received, 3u);
    EXPECT_EQ(r.events.seen.size(), 3u);
  });
}

// A step of the wall clock, as the thread reads it, in the middle of a run
// (just before the first reply is received, while its probe is under way)
// changes no figure: the pacing, the limits and the round-trip times are on
// the monotonic clock.
struct Stepped {
  long step;
  std::unique_ptr<kztest::fault::WallClockShift> shift;
};

void StepWallClock(void* context) {
  auto* s = static_cast<Stepped*>(context);
  s->shift = std::make_unique<kztest::fault::WallClockShift>(s->step);
}

TEST(PingRun, WallClockStepChangesNoFigure) {
  KZ_REQUIRE_ROOT();
  KZ_REQUIRE_FAULTS();
  InNetns(Loopback::kUp, [] {
    for (const long step : {-3600L, 3600L}) {
      SCOPED_TRACE(step);
      Stepped stepped{step, nullptr};
      kz_ping_opts_t o = Opts("127.0.0.1", 5);
      o.interval_ms = 10;
      kz_ping_stats_t s = Stats();
      timespec start{};
      clock_gettime(CLOCK_MONOTONIC, &start);
      {
        kztest::fault::BeforeCall before(kztest::fault::Call::kRecvmsg, 1, StepWallClock, &stepped);
        EXPECT_EQ(kz_ping_run(&o, &s), 0);
        EXPECT_TRUE(before.ran());
      }
      timespec end{};
      clock_gettime(CLOCK_MONOTONIC, &end);
      stepped.shift.reset();
      const double elapsed =
          static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
      EXPECT_EQ(s.received, 5u);
      EXPECT_EQ(s.late + s.duplicates, 0u);
      EXPECT_GE(s.rtt_min_us, 0);
      EXPECT_LT(s.rtt_max_us, 100000);
      EXPECT_GE(elapsed, 0.04);
      EXPECT_LT(elapsed, 1.0);
    }
  });
}

// A run that goes on for longer than 2^32 microseconds (71 minutes: here
// the monotonic clock moves on by that much after the first reply) still
// times each probe from its own send: every later probe is answered in
// time, none times out.
struct MovedOn {
  std::unique_ptr<kztest::fault::MonotonicShift> shift;
};

int MoveMonotonicClockOn(void* context, const kz_ping_event_t*) {
  auto* m = static_cast<MovedOn*>(context);
  if (!m->shift) m->shift = std::make_unique<kztest::fault::MonotonicShift>(4400);
  return 0;
}

TEST(PingRun, ProbesOfALongRunTimedFromTheirOwnSends) {
  KZ_REQUIRE_ROOT();
  KZ_REQUIRE_FAULTS();
  InNetns(Loopback::kUp, [] {
    MovedOn moved;
    kz_ping_opts_t o = Opts("127.0.0.1", 4);
    o.interval_ms = 10;
    o.callback = MoveMonotonicClockOn;
    o.context = &moved;
    kz_ping_stats_t s = Stats();
    EXPECT_EQ(kz_ping_run(&o, &s), 0);
    ASSERT_TRUE(moved.shift) << "no reply came";
    moved.shift.reset();
    EXPECT_EQ(s.sent, 4u);
    EXPECT_EQ(s.received, 4u);
    EXPECT_EQ(s.late, 0u);
    EXPECT_GE(s.rtt_min_us, 0);
    EXPECT_LT(s.rtt_max_us, 100000);
  });
}

// Runs on threads of one process at once, through a peer that drops some
// requests: each counts only the replies to its own.
TEST(PingRunConcurrency, ThreadsCountOnlyTheirOwnReplies) {
  KZ_REQUIRE_ROOT();
  for (const Caller caller : {Caller::kRoot, Caller::kNobody}) {
    SCOPED_TRACE(caller == Caller::kRoot ? "raw" : "unprivileged");
    InNetns(Loopback::kUp, [caller] {
      ASSERT_TRUE(kztest::IgnoreEchoRequests());
      constexpr int kThreads = 6;
      kztest::EchoPeer peer([](const kztest::IcmpMessage& m, int) {
        return (ntohs(kztest::Get16(&m.icmp[6])) * 7u + m.icmp.size()) % 10 < 3;
      });
      ASSERT_TRUE(peer.ok());
      BecomeCaller(caller);
      std::vector<kz_ping_stats_t> stats(kThreads);
      std::vector<std::thread> threads;
      std::atomic<bool> go{false};
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &stats, &go] {
          kz_ping_opts_t o = Opts("127.0.0.1", 20);
          o.timeout_ms = 100;
          o.payload_size = static_cast<uint32_t>(56 + t);
          stats[static_cast<size_t>(t)] = Stats();
          while (!go) std::this_thread::yield();
          kz_ping_run(&o, &stats[static_cast<size_t>(t)]);
        });
      }
      go = true;
      for (auto& th : threads) th.join();
      peer.Stop();
      int total = 0;
      for (int t = 0; t < kThreads; ++t) {
        const kz_ping_stats_t& s = stats[static_cast<size_t>(t)];
        EXPECT_EQ(static_cast<int>(s.received), peer.answered(8 + 56 + t)) << "thread " << t;
        EXPECT_EQ(s.duplicates, 0u) << "thread " << t;
        total += static_cast<int>(s.received);
      }
      EXPECT_EQ(total, peer.answered_total());
    });
  }
}

// --- beside iputils -------------------------------------------------------

constexpr char kIputilsPing[] = "/usr/bin/ping";

struct Summary {
  int sent = -1;
  int received = -1;
  int duplicates = 0;
  double loss = -1;
  double rtt_ms[4] = {-1, -1, -1, -1};  // min, avg, max, mdev
};

// iputils' ping with args, its summary lines read back.
Summary RunIputils(const std::vector<std::string>& args) {
  Summary s;
  int out[2];
  if (pipe(out) != 0) return s;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kIputilsPing));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kIputilsPing, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t at = text.find("packets transmitted");
  if (at == std::string::npos) return s;
  const size_t line = text.rfind('\n', at);
  const char* p = text.c_str() + (line == std::string::npos ? 0 : line + 1);
  std::sscanf(p, "%d packets transmitted, %d received, +%d duplicates", &s.sent, &s.received,
              &s.duplicates);
  const char* loss = std::strstr(p, "% packet loss");
  if (loss != nullptr) {
    const char* start = loss;
    while (start > p && start[-1] != ' ') --start;
    s.loss = std::atof(start);
  }
  const size_t rtt = text.find("rtt min/avg/max/mdev = ");
  if (rtt != std::string::npos) {
    std::sscanf(text.c_str() + rtt, "rtt min/avg/max/mdev = %lf/%lf/%lf/%lf", &s.rtt_ms[0],
                &s.rtt_ms[1], &s.rtt_ms[2], &s.rtt_ms[3]);
  }
  return s;
}

// The same runs by iputils and by kz_ping_run, in one namespace, as root
// (raw sockets) and as a user whose group ping_group_range admits, at the
// loopback's own answers and through a peer that drops, duplicates and
// delays (below the time-out) replies: the same counts, round-trip times
// of the same order.
TEST(PingRunIputils, SameCountsAsIputils) {
  KZ_REQUIRE_ROOT();
  if (access(kIputilsPing, X_OK) != 0) {
    if (kztest::UnderCi()) FAIL() << "iputils' ping is missing (apt-get install iputils-ping)";
    GTEST_SKIP() << "iputils' ping is missing: apt-get install iputils-ping";
  }
  for (const char* target : {"127.0.0.1", "::1"}) {
    for (const bool lossy : {false, true}) {
      for (const Caller caller : {Caller::kRoot, Caller::kNobody}) {
        SCOPED_TRACE(::testing::Message() << target << (lossy ? ", lossy peer" : ", loopback")
                                          << (caller == Caller::kRoot ? ", root" : ", nobody"));
        InNetns(Loopback::kUp, [target, lossy, caller] {
          const int family = std::strchr(target, ':') ? AF_INET6 : AF_INET;
          std::unique_ptr<kztest::EchoPeer> peer;
          if (lossy) {
            ASSERT_TRUE(kztest::IgnoreEchoRequests());
            ASSERT_TRUE(kztest::WriteProcSys("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1"));
            // By the sequence number on the wire (iputils counts from 1):
            // two of each ten dropped, two answered twice, two 30 ms late.
            peer =
                std::make_unique<kztest::EchoPeer>(family, [](const kztest::IcmpMessage& m, int) {
                  kztest::PeerAction a;
                  const int seq = ntohs(kztest::Get16(&m.icmp[6])) % 5;
                  a.drop = seq == 1;
                  a.copies = seq == 2 ? 2 : 1;
                  a.delay_ms = seq == 3 ? 30 : 0;
                  return a;
                });
            ASSERT_TRUE(peer->ok());
          }
          BecomeCaller(caller);
          const Summary iputils =
              RunIputils({"-n", "-q", "-c", "10", "-i", "0.02", "-W", "1", target});
          kz_ping_opts_t o = Opts(target, 10);
          o.interval_ms = 20;
          o.timeout_ms = 1000;
          const Result r = RunPing(o);
          ASSERT_EQ(iputils.sent, 10);
          EXPECT_EQ(static_cast<int>(r.stats.sent), iputils.sent);
          EXPECT_EQ(static_cast<int>(r.stats.received), iputils.received);
          EXPECT_EQ(static_cast<int>(r.stats.duplicates), iputils.duplicates);
          EXPECT_EQ(iputils.received, lossy ? 8 : 10);
          EXPECT_EQ(iputils.duplicates, lossy ? 2 : 0);
          // Same order: both under 10 ms at the loopback, both past the
          // peer's delay (30 ms, to its millisecond clock) through it.
          EXPECT_DOUBLE_EQ(r.stats.loss_percent, iputils.loss);
          const double ours[4] = {
              static_cast<double>(r.stats.rtt_min_us) / 1000,
              static_cast<double>(r.stats.rtt_avg_us) / 1000,
              static_cast<double>(r.stats.rtt_max_us) / 1000,
              static_cast<double>(r.stats.rtt_mdev_us) / 1000,
          };
          if (lossy) {
            EXPECT_GE(iputils.rtt_ms[2], 29);
            EXPECT_GE(ours[2], 29);
            EXPECT_LT(std::fabs(ours[2] - iputils.rtt_ms[2]), 10);
          } else {
            EXPECT_LT(iputils.rtt_ms[2], 10);
            EXPECT_LT(ours[2], 10);
          }
          const char* how = lossy ? "lossy peer" : "loopback";
          const char* who = caller == Caller::kRoot ? "root" : "nobody";
          std::printf("| %s | %s | %s | iputils | %g%% | %.3f/%.3f/%.3f/%.3f |\n", target, how, who,
                      iputils.loss, iputils.rtt_ms[0], iputils.rtt_ms[1], iputils.rtt_ms[2],
                      iputils.rtt_ms[3]);
          std::printf("| %s | %s | %s | kz_ping_run | %g%% | %.3f/%.3f/%.3f/%.3f |\n", target, how,
                      who, r.stats.loss_percent, ours[0], ours[1], ours[2], ours[3]);
          if (peer) peer->Stop();
        });
      }
    }
  }
}

// Cancellation is held off for the run, the callback included: the thread
// acts on it at its own next cancellation point, after the run, which
// ended with its socket closed.
struct Cancelled {
  std::atomic<int> phase{0};  // 1: in the callback
  std::atomic<bool> go_on{false};
  kz_ping_stats_t stats;
  int rc = -2;
};

int WaitInCallback(void* context, const kz_ping_event_t*) {
  auto* c = static_cast<Cancelled*>(context);
  c->phase = 1;
  // A cancellation point, where a request would be acted on at once.
  while (!c->go_on) usleep(1000);
  return 0;
}

void* RunThenTestCancel(void* arg) {
  auto* c = static_cast<Cancelled*>(arg);
  kz_ping_opts_t o = Opts("127.0.0.1", 2);
  o.callback = WaitInCallback;
  o.context = c;
  c->stats = Stats();
  c->rc = kz_ping_run(&o, &c->stats);
  pthread_testcancel();
  return nullptr;
}

TEST(PingRunCancellation, HeldOffForTheRunAndItsCallback) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    const int fd = kztest::LowestFreeFd();
    Cancelled c;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, RunThenTestCancel, &c), 0);
    for (int i = 0; i < 5000 && c.phase == 0; ++i) usleep(1000);
    ASSERT_EQ(c.phase, 1);
    ASSERT_EQ(pthread_cancel(thread), 0);
    usleep(10000);
    c.go_on = true;
    void* end = nullptr;
    ASSERT_EQ(pthread_join(thread, &end), 0);
    EXPECT_EQ(end, PTHREAD_CANCELED);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.stats.received, 2u);
    EXPECT_EQ(kztest::LowestFreeFd(), fd);
  });
}

// The deepest the run reaches into a painted stack, below its caller's
// frame, with its largest payload.
TEST(PingRun, NeedsAtMost4KiBOfStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers enlarge every frame";
#endif
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    struct Probe {
      int rc;
      const char* target;
      uint32_t payload;
    };
    // Binds the functions that this executable calls lazily.
    for (const char* target : {"127.0.0.1", "::1"}) {
      kz_ping_opts_t warm = Opts(target, 1);
      kz_ping_run(&warm, nullptr);
    }
    size_t deepest = 0;
    const Probe cases[] = {{1, "127.0.0.1", 65507}, {1, "::1", 65527}};
    for (Probe probe : cases) {
      SCOPED_TRACE(probe.target);
      const size_t used = kztest::StackUse(
          [](void* arg) {
            auto* p = static_cast<Probe*>(arg);
            kz_ping_opts_t o = Opts(p->target, 2);
            o.payload_size = p->payload;
            kz_ping_stats_t s = Stats();
            p->rc = kz_ping_run(&o, &s);
            if (s.received != 2) p->rc = 1;
          },
          &probe);
      EXPECT_EQ(probe.rc, 0);
      ASSERT_GT(used, 0u) << "not measured";
      deepest = std::max(deepest, used);
      EXPECT_LE(used, 4096u);
    }
    std::printf("deepest stack use of a run: %zu bytes\n", deepest);
  });
}

}  // namespace
