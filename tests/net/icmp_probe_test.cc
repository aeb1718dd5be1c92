// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "net/icmp_internal.h"
#include "net/icmp_responder.h"
#include "net/netns.h"
#include "support/log_capture.h"

namespace {

using kz::detail::ping_once;
using kztest::Err;
using kztest::InNetns;
using kztest::Loopback;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// --- cal_chksum -------------------------------------------------------------

// The checksum exactly as the protocol's reference describes it: 16-bit
// words into a 32-bit sum, two folds, complement. Exact up to 128 KiB.
uint16_t Reference32(const unsigned char* p, int len) {
  uint32_t sum = 0;
  int left = len;
  while (left > 1) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    left -= 2;
  }
  if (left == 1) {
    const unsigned char last[2] = {*p, 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

uint16_t Chksum(const void* p, int len) {
  return cal_chksum(static_cast<const unsigned short*>(p), len);
}

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The data are summed as host-order words and the result, stored back the
// same way, is the standard checksum on the wire: the stored bytes are the
// same on every machine.
TEST(CalChksum, KnownValuesAsStoredOnTheWire) {
  struct Case {
    std::vector<unsigned char> bytes;
    unsigned char wire[2];
  };
  const Case cases[] = {
      {{}, {0xFF, 0xFF}},
      {{'a', 'b', 'c'}, {0x3B, 0x9D}},
      {{0x01}, {0xFE, 0xFF}},  // the odd byte is the first of a word ending in 0
      {{0x01, 0x02}, {0xFE, 0xFD}},
      {{0xFF, 0xFF}, {0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF}},
      // An all-ones word plus a non-zero one carries, in either byte order.
      {{0xFF, 0xFF, 0x01, 0x00}, {0xFE, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const uint16_t sum = Chksum(c.bytes.data(), static_cast<int>(c.bytes.size()));
    unsigned char stored[2];
    std::memcpy(stored, &sum, 2);
    EXPECT_EQ(stored[0], c.wire[0]);
    EXPECT_EQ(stored[1], c.wire[1]);
  }
}

// The values the little-endian device returns (its callers see these).
TEST(CalChksum, KnownValuesOnTheLittleEndianDevice) {
  if (!kLittleEndian) GTEST_SKIP() << "big-endian machine: its host-order values differ";
  struct Case {
    std::vector<unsigned char> bytes;
    uint16_t expected;
  };
  const Case cases[] = {
      {{'a', 'b', 'c'}, 0x9D3B},
      {{0x01}, 0xFFFE},
      {{0x01, 0x02}, 0xFDFE},
      {{0xFF, 0xFF, 0x01, 0x00}, 0xFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(Chksum(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected);
  }
}

TEST(CalChksum, ReadsNothingForZeroOrNegativeLength) {
  EXPECT_EQ(cal_chksum(nullptr, 0), 0xFFFF);
  EXPECT_EQ(cal_chksum(nullptr, -1), 0xFFFF);
  EXPECT_EQ(cal_chksum(nullptr, INT_MIN), 0xFFFF);
}

TEST(CalChksum, MatchesTheReferenceForEveryLengthAndAlignment) {
  std::mt19937 rng(6);
  std::vector<unsigned char> data(2048 + 4);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (int offset = 0; offset < 4; ++offset) {
    for (int len = 0; len <= 2048; ++len) {
      const unsigned char* p = data.data() + offset;
      ASSERT_EQ(Chksum(p, len), Reference32(p, len)) << "offset " << offset << " len " << len;
    }
  }
}

TEST(CalChksum, MatchesTheReferenceUpTo128KiB) {
  std::mt19937 rng(7);
  std::vector<unsigned char> random(128 * 1024 + 1);
  for (auto& b : random) b = static_cast<unsigned char>(rng());
  // All ones is the largest sum a 32-bit accumulator must hold.
  const std::vector<unsigned char> ones(128 * 1024 + 1, 0xFF);
  for (const int len : {65507, 65508, 65535, 65536, 128 * 1024 - 1, 128 * 1024}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(Chksum(random.data(), len), Reference32(random.data(), len));
    EXPECT_EQ(Chksum(ones.data(), len), Reference32(ones.data(), len));
  }
}

TEST(CalChksum, LongBuffersStillVerifyToZero) {
  // Beyond 128 KiB a 32-bit sum of 16-bit words can overflow; the checksum
  // stored into a buffer must still make the whole buffer sum to zero.
  std::mt19937 rng(8);
  for (const size_t size : {size_t{256 * 1024}, size_t{1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> ones(size, 0xFF);
    ones[0] = ones[1] = 0;
    uint16_t sum = Chksum(ones.data(), static_cast<int>(size));
    std::memcpy(ones.data(), &sum, 2);
    EXPECT_EQ(Chksum(ones.data(), static_cast<int>(size)), 0);

    std::vector<unsigned char> random(size);
    for (auto& b : random) b = static_cast<unsigned char>(rng());
    random[0] = random[1] = 0;
    sum = Chksum(random.data(), static_cast<int>(size));
    std::memcpy(random.data(), &sum, 2);
    EXPECT_EQ(Chksum(random.data(), static_cast<int>(size)), 0);
    EXPECT_EQ(kztest::ReferenceChecksum(random.data(), size), 0);
  }
}

// --- ping_once ----------------------------------------------------------------

class PingOnce : public kztest::LogCapture {};

constexpr char kRecv2Own[] = "recv2 other packet recv_cnt=4!!!";

TEST_F(PingOnce, AnsweredOnLoopback) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    struct Case {
      int len;
      const char* ifname;
    };
    const Case cases[] = {{64, nullptr}, {9, nullptr}, {65508, nullptr}, {64, "lo"}, {65508, "lo"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "len " << c.len << " ifname " << (c.ifname ? c.ifname : "-"));
      kztest::ClearLogs();
      const int fd = kztest::LowestFreeFd();
      EXPECT_EQ(ping_once("127.0.0.1", 1, 3, c.len, c.ifname), 0);
      // Its own request reaches the raw socket first and counts as one.
      EXPECT_THAT(Logs(), ElementsAre(Err(kRecv2Own)));
      EXPECT_EQ(kztest::LowestFreeFd(), fd);
    }
  });
}

TEST_F(PingOnce, RequestLayoutOnTheWire) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    const int watch = kztest::OpenIcmpWatcher();
    ASSERT_GE(watch, 0);
    struct Case {
      int seq;
      int len;
      uint16_t wire_seq;
    };
    const Case cases[] = {
        {1, 9, 1},  {0x12345, 12, 0x2345}, {-1, 16, 0xFFFF},
        {2, 17, 2}, {258, 100, 258},       {7, 65508, 7},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "seq " << c.seq << " len " << c.len);
      timeval before{}, after{};
      gettimeofday(&before, nullptr);
      EXPECT_EQ(ping_once("127.0.0.1", 0, c.seq, c.len, nullptr), -2);
      gettimeofday(&after, nullptr);

      kztest::IcmpMessage req;
      ASSERT_TRUE(kztest::ReadEchoRequest(watch, 1000, &req));
      const std::vector<uint8_t>& m = req.icmp;
      ASSERT_EQ(m.size(), static_cast<size_t>(c.len));
      EXPECT_EQ(m[0], 8);
      EXPECT_EQ(m[1], 0);
      // Identifier and sequence go out in the host's order, unconverted.
      EXPECT_EQ(kztest::Get16(&m[4]), static_cast<uint16_t>(getpid()));
      EXPECT_EQ(kztest::Get16(&m[6]), c.wire_seq);
      EXPECT_EQ(Chksum(m.data(), c.len), 0);
      EXPECT_EQ(kztest::ReferenceChecksum(m.data(), m.size()), 0);
      if (c.len >= 16) {
        uint32_t sec, usec;
        std::memcpy(&sec, &m[8], 4);
        std::memcpy(&usec, &m[12], 4);
        EXPECT_GE(sec, static_cast<uint32_t>(before.tv_sec));
        EXPECT_LE(sec, static_cast<uint32_t>(after.tv_sec));
        EXPECT_LT(usec, 1000000u);
        for (int i = 16; i < c.len; ++i) ASSERT_EQ(m[i], 0) << "filler byte " << i;
      }
    }
    close(watch);
  });
}

// Host order is little-endian on the device: sequence 1 is sent as 01 00.
TEST_F(PingOnce, IdentifierAndSequenceAreLittleEndianOnTheDevice) {
  if (!kLittleEndian) GTEST_SKIP() << "big-endian machine: the fields go out big-endian";
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    const int watch = kztest::OpenIcmpWatcher();
    ASSERT_GE(watch, 0);
    const unsigned pid = static_cast<unsigned>(getpid());
    for (const int seq : {1, 0x1234}) {
      SCOPED_TRACE(seq);
      EXPECT_EQ(ping_once("127.0.0.1", 0, seq, 16, nullptr), -2);
      kztest::IcmpMessage req;
      ASSERT_TRUE(kztest::ReadEchoRequest(watch, 1000, &req));
      const std::vector<uint8_t>& m = req.icmp;
      ASSERT_EQ(m.size(), 16u);
      EXPECT_EQ(m[4], pid & 0xFF);
      EXPECT_EQ(m[5], (pid >> 8) & 0xFF);
      EXPECT_EQ(m[6], seq & 0xFF);
      EXPECT_EQ(m[7], seq >> 8);
    }
    close(watch);
  });
}

TEST_F(PingOnce, RefusesLengthsOutsideNineTo65535BeforeSending) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    const int watch = kztest::OpenIcmpWatcher();
    ASSERT_GE(watch, 0);
    for (const int len : {8, 1, 0, -1, 65536, INT_MAX, INT_MIN}) {
      SCOPED_TRACE(len);
      kztest::ClearLogs();
      const int fd = kztest::LowestFreeFd();
      EXPECT_EQ(ping_once("127.0.0.1", 1, 0, len, nullptr), -1);
      EXPECT_THAT(Logs(), ElementsAre(Err("sendto failed")));
      EXPECT_EQ(kztest::LowestFreeFd(), fd);
      kztest::IcmpMessage m;
      EXPECT_FALSE(kztest::ReadIcmp(watch, 20, &m)) << "a datagram was sent";
    }
    close(watch);
  });
}

TEST_F(PingOnce, SendFailures) {
  KZ_REQUIRE_ROOT();
  // A fresh namespace's loopback is down: nothing can be sent.
  InNetns(Loopback::kDown, [] {
    const int fd = kztest::LowestFreeFd();
    EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 64, nullptr), -1);
    EXPECT_THAT(Logs(), ElementsAre(Err("sendto failed")));
    EXPECT_EQ(kztest::LowestFreeFd(), fd);
  });
  // The largest message fits the buffer but not an IPv4 datagram.
  InNetns(Loopback::kUp, [] {
    kztest::ClearLogs();
    EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 65535, nullptr), -1);
    EXPECT_THAT(Logs(), ElementsAre(Err("sendto failed")));
  });
}

TEST_F(PingOnce, InterfaceBinding) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kDown, [] {
    // A 15-character name: the longest that binding takes.
    ASSERT_TRUE(kztest::RenameLink("lo", "loopback-abcdef"));
    ASSERT_TRUE(kztest::SetLinkUp("loopback-abcdef", true));
    struct Case {
      const char* ifname;
      int result;
      std::vector<kztest::LogLine> logs;
    };
    const Case cases[] = {
        {"loopback-abcdef", 0, {Err(kRecv2Own)}},
        // Cut to its first 15 characters, which name the link.
        {"loopback-abcdefXYZ", 0, {Err(kRecv2Own)}},
        // The message carries the name as given, not the cut copy.
        {"nosuchif0", -1, {Err("setsockopt bindtodevice failed, nosuchif0")}},
        {"nosuchinterface-xyz", -1, {Err("setsockopt bindtodevice failed, nosuchinterface-xyz")}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ifname);
      kztest::ClearLogs();
      const int fd = kztest::LowestFreeFd();
      EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 64, c.ifname), c.result);
      EXPECT_THAT(Logs(), ElementsAreArray(c.logs));
      EXPECT_EQ(kztest::LowestFreeFd(), fd);
    }
  });
}

TEST_F(PingOnce, NoSocketWithoutPrivilege) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    const int fd = kztest::LowestFreeFd();
    EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 64, nullptr), -1);
    EXPECT_THAT(Logs(), ElementsAre(Err("socket failed")));
    EXPECT_EQ(kztest::LowestFreeFd(), fd);
  });
}

TEST_F(PingOnce, NoReplyEndsWithTimeOut) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    const int fd = kztest::LowestFreeFd();
    EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 64, nullptr), -2);
    EXPECT_THAT(Logs(), ElementsAre(Err(kRecv2Own), Err("select time out")));
    EXPECT_EQ(kztest::LowestFreeFd(), fd);
  });
}

TEST_F(PingOnce, ZeroOrNegativeTimeOutWaitsNotAtAll) {
  KZ_REQUIRE_ROOT();
  // A negative limit counts as 0: this would hang if it meant "forever".
  InNetns(
      Loopback::kUp,
      [] {
        ASSERT_TRUE(kztest::IgnoreEchoRequests());
        for (const int timeout : {0, -1, INT_MIN}) {
          SCOPED_TRACE(timeout);
          kztest::ClearLogs();
          EXPECT_EQ(ping_once("127.0.0.1", timeout, 0, 64, nullptr), -2);
          const std::vector<kztest::LogLine> logs = Logs();
          ASSERT_FALSE(logs.empty());
          EXPECT_EQ(logs.back(), Err("select time out"));
          // Whether its own request was already queued depends on timing.
          if (logs.size() == 2) {
            EXPECT_EQ(logs.front(), Err(kRecv2Own));
          }
          EXPECT_LE(logs.size(), 2u);
        }
      },
      20);
}

TEST_F(PingOnce, TargetIsMatchedAsText) {
  KZ_REQUIRE_ROOT();
  // inet_addr reads 127.0.0.01 as 127.0.0.1, but no source is ever
  // written that way: its own request and the reply are "other" packets.
  InNetns(Loopback::kUp, [] {
    EXPECT_EQ(ping_once("127.0.0.01", 1, 0, 64, nullptr), -2);
    EXPECT_THAT(Logs(),
                ElementsAre(Err("recv other packet recv_cnt=4!!!"),
                            Err("recv other packet recv_cnt=3!!!"), Err("select time out")));
  });
}

void OnAlarm(int) {}

TEST_F(PingOnce, InterruptedWaitIsRepeated) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    struct sigaction sa {};
    sa.sa_handler = OnAlarm;  // no SA_RESTART: the wait fails with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
    itimerval once{};
    once.it_value.tv_usec = 100000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
    EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 64, nullptr), -2);
    EXPECT_THAT(Logs(),
                ElementsAre(Err(kRecv2Own), Err("select continue"), Err("select time out")));
  });
}

TEST_F(PingOnce, RecognisesTheReply) {
  KZ_REQUIRE_ROOT();
  using kztest::Crafted;
  const Crafted reply{};
  Crafted other_source;
  other_source.source = "127.0.0.2";
  Crafted wrong_ident;
  wrong_ident.ident_xor = 0x0100;
  Crafted wrong_seq;
  wrong_seq.seq_add = 1;
  Crafted code_five;
  code_five.code = 5;
  Crafted unreachable;  // type 3 carrying the same identifier and sequence
  unreachable.type = 3;
  Crafted with_options;
  with_options.ip_options = true;

  struct Case {
    const char* name;
    std::vector<Crafted> script;
    int seq;
    int result;
    std::vector<kztest::LogLine> logs;
  };
  const Case cases[] = {
      {"reply", {reply}, 5, 0, {Err(kRecv2Own)}},
      {"other source",
       {other_source, reply},
       5,
       0,
       {Err(kRecv2Own), Err("recv other packet recv_cnt=3!!!")}},
      {"wrong identifier",
       {wrong_ident, reply},
       5,
       0,
       {Err(kRecv2Own), Err("recv2 other packet recv_cnt=3!!!")}},
      {"wrong sequence",
       {wrong_seq, reply},
       5,
       0,
       {Err(kRecv2Own), Err("recv2 other packet recv_cnt=3!!!")}},
      {"non-zero code", {code_five}, 5, 0, {Err(kRecv2Own)}},
      {"not a reply",
       {unreachable, reply},
       5,
       0,
       {Err(kRecv2Own), Err("recv2 other packet recv_cnt=3!!!")}},
      {"IPv4 options", {with_options}, 5, 0, {Err(kRecv2Own)}},
      {"five datagrams",
       {other_source, other_source, other_source, other_source, reply},
       5,
       -2,
       {Err(kRecv2Own), Err("recv other packet recv_cnt=3!!!"),
        Err("recv other packet recv_cnt=2!!!"), Err("recv other packet recv_cnt=1!!!"),
        Err("recv other packet recv_cnt=0!!!")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InNetns(Loopback::kUp, [&c] {
      ASSERT_TRUE(kztest::IgnoreEchoRequests());
      kztest::IcmpResponder responder;
      ASSERT_TRUE(responder.ok());
      responder.Start(c.script);
      const int fd = kztest::LowestFreeFd();
      EXPECT_EQ(ping_once("127.0.0.1", 1, c.seq, 64, nullptr), c.result);
      responder.Join();
      EXPECT_EQ(responder.sent(), static_cast<int>(c.script.size()));
      EXPECT_THAT(Logs(), ElementsAreArray(c.logs));
      EXPECT_EQ(kztest::LowestFreeFd(), fd);
    });
  }
}

// Probes on several threads at once, each thread in a namespace of its
// own so that no probe sees another's datagrams.
TEST(PingOnceConcurrency, ProbesOnSeveralThreadsAtOnce) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kDown, [] {
    constexpr int kThreads = 4;
    constexpr int kProbes = 20;
    int answered[kThreads] = {};
    bool isolated[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &answered, &isolated] {
        isolated[t] = unshare(CLONE_NEWNET) == 0 && kztest::SetLinkUp("lo", true);
        if (!isolated[t]) return;
        for (int i = 0; i < kProbes; ++i) {
          if (ping_once("127.0.0.1", 1, t * 1000 + i, 256, nullptr) == 0) ++answered[t];
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      ASSERT_TRUE(isolated[t]);
      EXPECT_EQ(answered[t], kProbes);
    }
  });
}

}  // namespace
