// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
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
using kz::detail::ping_probe;
using kz::detail::ReplyFilter;
using kztest::Err;
using kztest::InNetns;
using kztest::Loopback;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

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

// Without the filter, a raw socket on the loopback first receives the
// probe's own request.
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
      // Its own request is kept out of the socket: nothing to log.
      EXPECT_THAT(Logs(), IsEmpty());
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

// Lengths outside 9 to 65515 (the most an IPv4 datagram carries behind its
// header) are refused before anything is opened or sent; those an IPv4
// datagram cannot carry with a line of their own.
TEST_F(PingOnce, RefusesLengthsOutsideNineTo65515BeforeSending) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    const int watch = kztest::OpenIcmpWatcher();
    ASSERT_GE(watch, 0);
    auto too_long = [](int len) {
      return Err("packet length " + std::to_string(len) +
                 " is above 65515, the most an IPv4 datagram carries");
    };
    struct Case {
      int len;
      kztest::LogLine log;
    };
    const Case cases[] = {
        {8, Err("sendto failed")},  {1, Err("sendto failed")},       {0, Err("sendto failed")},
        {-1, Err("sendto failed")}, {INT_MIN, Err("sendto failed")}, {65516, too_long(65516)},
        {65535, too_long(65535)},   {65536, too_long(65536)},        {INT_MAX, too_long(INT_MAX)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.len);
      kztest::ClearLogs();
      const int fd = kztest::LowestFreeFd();
      EXPECT_EQ(ping_once("127.0.0.1", 1, 0, c.len, nullptr), -1);
      EXPECT_THAT(Logs(), ElementsAre(c.log));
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
    EXPECT_THAT(Logs(), ElementsAre(Err("sendto failed"),
                                    kztest::Debug("sendmsg: Network is unreachable")));
    EXPECT_EQ(kztest::LowestFreeFd(), fd);
  });
  // The largest message an IPv4 datagram carries goes out.
  InNetns(Loopback::kUp, [] {
    kztest::ClearLogs();
    EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 65515, nullptr), 0);
    EXPECT_THAT(Logs(), IsEmpty());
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
        {"loopback-abcdef", 0, {}},
        // Cut to its first 15 characters, which name the link.
        {"loopback-abcdefXYZ", 0, {}},
        // The message carries the name as given, not the cut copy.
        {"nosuchif0",
         -1,
         {Err("setsockopt bindtodevice failed, nosuchif0"),
          kztest::Debug("setsockopt SO_BINDTODEVICE: No such device")}},
        {"nosuchinterface-xyz",
         -1,
         {Err("setsockopt bindtodevice failed, nosuchinterface-xyz"),
          kztest::Debug("setsockopt SO_BINDTODEVICE: No such device")}},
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

TEST_F(PingOnce, NoReplyEndsWithTimeOut) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    const int fd = kztest::LowestFreeFd();
    EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 64, nullptr), -2);
    EXPECT_THAT(Logs(), ElementsAre(Err("select time out")));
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
          EXPECT_THAT(Logs(), ElementsAre(Err("select time out")));
        }
      },
      20);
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
    EXPECT_THAT(Logs(), ElementsAre(Err("select continue"), Err("select time out")));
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
  Crafted wrong_stamp;  // another probe's reply with the same identifier and sequence
  wrong_stamp.stamp_xor = 0x01;

  // What the probe makes of each script with the filter that a raw socket
  // gets (only echo replies with its identifier and sequence come in), and
  // without it (every datagram comes in, its own request first, and the
  // probe's own checks must pick the reply out).
  struct Expected {
    int result;
    std::vector<kztest::LogLine> logs;
  };
  struct Case {
    const char* name;
    std::vector<Crafted> script;
    Expected filtered;
    Expected unfiltered;
  };
  const Case cases[] = {
      {"reply", {reply}, {0, {}}, {0, {Err(kRecv2Own)}}},
      {"other source",
       {other_source, reply},
       {0, {Err("recv other packet recv_cnt=4!!!")}},
       {0, {Err(kRecv2Own), Err("recv other packet recv_cnt=3!!!")}}},
      {"wrong identifier",
       {wrong_ident, reply},
       {0, {}},
       {0, {Err(kRecv2Own), Err("recv2 other packet recv_cnt=3!!!")}}},
      {"wrong sequence",
       {wrong_seq, reply},
       {0, {}},
       {0, {Err(kRecv2Own), Err("recv2 other packet recv_cnt=3!!!")}}},
      {"wrong send stamp",
       {wrong_stamp, reply},
       {0, {}},
       {0, {Err(kRecv2Own), Err("recv2 other packet recv_cnt=3!!!")}}},
      {"non-zero code", {code_five}, {0, {}}, {0, {Err(kRecv2Own)}}},
      {"not a reply",
       {unreachable, reply},
       {0, {}},
       {0, {Err(kRecv2Own), Err("recv2 other packet recv_cnt=3!!!")}}},
      {"IPv4 options", {with_options}, {0, {}}, {0, {Err(kRecv2Own)}}},
      {"five datagrams",
       {other_source, other_source, other_source, other_source, reply},
       {0,
        {Err("recv other packet recv_cnt=4!!!"), Err("recv other packet recv_cnt=3!!!"),
         Err("recv other packet recv_cnt=2!!!"), Err("recv other packet recv_cnt=1!!!")}},
       {-2,
        {Err(kRecv2Own), Err("recv other packet recv_cnt=3!!!"),
         Err("recv other packet recv_cnt=2!!!"), Err("recv other packet recv_cnt=1!!!"),
         Err("recv other packet recv_cnt=0!!!")}}},
      {"five that the filter keeps out",
       {wrong_ident, wrong_seq, unreachable, wrong_ident, wrong_seq, reply},
       {0, {}},
       {-2,
        {Err(kRecv2Own), Err("recv2 other packet recv_cnt=3!!!"),
         Err("recv2 other packet recv_cnt=2!!!"), Err("recv2 other packet recv_cnt=1!!!"),
         Err("recv2 other packet recv_cnt=0!!!")}}},
  };
  for (const Case& c : cases) {
    for (const ReplyFilter filter : {ReplyFilter::kOn, ReplyFilter::kOff}) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << (filter == ReplyFilter::kOn ? ", filtered" : ", unfiltered"));
      const Expected& expected = filter == ReplyFilter::kOn ? c.filtered : c.unfiltered;
      InNetns(Loopback::kUp, [&c, &expected, filter] {
        ASSERT_TRUE(kztest::IgnoreEchoRequests());
        kztest::IcmpResponder responder;
        ASSERT_TRUE(responder.ok());
        responder.Start(c.script);
        const int fd = kztest::LowestFreeFd();
        EXPECT_EQ(ping_probe("127.0.0.1", 1, 5, 64, nullptr, filter), expected.result);
        responder.Join();
        EXPECT_EQ(responder.sent(), static_cast<int>(c.script.size()));
        EXPECT_THAT(Logs(), ElementsAreArray(expected.logs));
        EXPECT_EQ(kztest::LowestFreeFd(), fd);
      });
    }
  }
}

// The raw socket's filter, attached to a socket of the test's own: of the
// datagrams sent to it, only the echo replies that carry the probe's
// identifier, sequence and send stamp come through (after an IPv4 header
// of any length, with any code); the probe's own request, which carries
// all three, does not.
TEST(RawIcmpFilter, PassesOnlyTheProbesOwnReply) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    ASSERT_TRUE(kztest::IgnoreEchoRequests());
    using kztest::Crafted;
    kztest::IcmpMessage request;
    request.icmp = {8, 0, 0, 0, 0x12, 0x34, 0x05, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    Crafted echo_request;
    echo_request.type = 8;
    Crafted wrong_ident;
    wrong_ident.ident_xor = 0x0001;
    Crafted wrong_seq;
    wrong_seq.seq_add = 0x0100;
    Crafted wrong_stamp;
    wrong_stamp.stamp_xor = 0x80;
    Crafted unreachable;
    unreachable.type = 3;
    Crafted code_five;
    code_five.code = 5;
    Crafted with_options;
    with_options.ip_options = true;
    struct Case {
      const char* name;
      Crafted datagram;
      bool passes;
    };
    const Case cases[] = {
        {"the reply", Crafted{}, true},
        {"a reply with code 5", code_five, true},
        {"a reply after IPv4 options", with_options, true},
        {"the request itself", echo_request, false},
        {"another identifier", wrong_ident, false},
        {"another sequence", wrong_seq, false},
        {"another send stamp", wrong_stamp, false},
        {"an error of that identifier and sequence", unreachable, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const int fd = kztest::OpenIcmpWatcher();
      ASSERT_GE(fd, 0);
      const kz::detail::RawFilter filter{AF_INET, &request.icmp[4], 4, &request.icmp[8], 8, false};
      ASSERT_TRUE(kz::detail::raw_icmp_filter(fd, filter));
      kztest::IcmpResponder responder;
      ASSERT_TRUE(responder.ok());
      ASSERT_TRUE(responder.Answer(request, c.datagram));
      // A datagram that passes is there at once; the loopback delivers in
      // the calling thread.
      kztest::IcmpMessage got;
      EXPECT_EQ(kztest::ReadIcmp(fd, c.passes ? 1000 : 50, &got), c.passes);
      close(fd);
    }
  });
}

// On IPv4 the ICMP checksum of a reply is looked at by the unprivileged
// socket's kernel alone, which drops a reply whose checksum is wrong; the
// raw socket takes it.
TEST_F(PingOnce, ReplyWithAWrongChecksum) {
  KZ_REQUIRE_ROOT();
  for (const bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw socket" : "unprivileged socket");
    InNetns(Loopback::kUp, [raw] {
      ASSERT_TRUE(kztest::IgnoreEchoRequests());
      kztest::IcmpResponder responder;
      ASSERT_TRUE(responder.ok());
      // Its sockets opened as root, its thread started after the change of
      // user (which interrupts the other threads' waits).
      if (!raw) {
        ASSERT_TRUE(kztest::SetPingGroupRange("65534 65534"));
        ASSERT_TRUE(kztest::BecomeNobody());
      }
      kztest::Crafted bad;
      bad.bad_checksum = true;
      responder.Start({bad});
      EXPECT_EQ(ping_once("127.0.0.1", 1, 2, 64, nullptr), raw ? 0 : -2);
      responder.Join();
      EXPECT_EQ(responder.sent(), 1);
      if (raw) {
        EXPECT_THAT(Logs(), IsEmpty());
      } else {
        EXPECT_THAT(Logs(), ElementsAre(Err("select time out")));
      }
    });
  }
}

// The target is read as the library reads IPv4 text (IsIPv4): a leading
// zero is decimal, and the reply is matched by the address's value.
TEST_F(PingOnce, TargetIsReadAsDecimalIPv4Text) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    const int watch = kztest::OpenIcmpWatcher();
    ASSERT_GE(watch, 0);
    struct Case {
      const char* target;
      const char* sent_to;
    };
    const Case cases[] = {
        {"127.0.0.010", "127.0.0.10"},  // not octal 8
        {"127.0.0.01", "127.0.0.1"},
        {"0127.0000.000.0001", "127.0.0.1"},
        {"127.1.2.255", "127.1.2.255"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      kztest::ClearLogs();
      EXPECT_EQ(ping_once(c.target, 1, 2, 64, nullptr), 0);
      EXPECT_THAT(Logs(), IsEmpty());
      kztest::IcmpMessage req;
      ASSERT_TRUE(kztest::ReadEchoRequest(watch, 1000, &req));
      EXPECT_EQ(req.destination, c.sent_to);
    }
    close(watch);
  });
}

// A target that is not IPv4 text sends nothing and opens nothing, and the
// log names why. The record's field is 32 bytes: a target without a
// terminator in them is not read past them.
TEST_F(PingOnce, MalformedTargetsSendNothing) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    const int watch = kztest::OpenIcmpWatcher();
    ASSERT_GE(watch, 0);
    struct Case {
      std::string target;  // stored without a terminator when 32 bytes long
      const char* log;
    };
    const Case cases[] = {
        {"", "target is empty"},
        {"1.2.3", "target is not IPv4: 1.2.3"},
        {"0x7f.0.0.1", "target is not IPv4: 0x7f.0.0.1"},
        {"127.0.0.1.5", "target is not IPv4: 127.0.0.1.5"},
        {"127.0.0.256", "target is not IPv4: 127.0.0.256"},
        {"127.0.0.00001", "target is not IPv4: 127.0.0.00001"},
        {" 127.0.0.1", "target is not IPv4:  127.0.0.1"},
        {"127.0.0.1" + std::string(23, ' '), "target is not terminated within 32 bytes"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("'" + c.target + "'");
      // On the heap at its exact size, so that a read past it is caught.
      std::vector<char> field(c.target.begin(), c.target.end());
      if (field.size() < 32) field.push_back('\0');
      kztest::ClearLogs();
      const int fd = kztest::LowestFreeFd();
      EXPECT_EQ(ping_once(field.data(), 1, 0, 64, nullptr), -1);
      EXPECT_THAT(Logs(), ElementsAre(Err(c.log)));
      EXPECT_EQ(kztest::LowestFreeFd(), fd);
      kztest::IcmpMessage m;
      EXPECT_FALSE(kztest::ReadIcmp(watch, 20, &m)) << "a datagram was sent to " << m.destination;
    }
    close(watch);
  });
}

// The two kinds of ICMP socket a probe may get: the raw one (root here),
// and the unprivileged one for a caller whose group the namespace's
// ping_group_range admits; with neither, nothing is sent.
enum class Caller { kRoot, kNobodyAdmitted, kNobodyRefused };

const char* CallerName(Caller caller) {
  switch (caller) {
    case Caller::kRoot:
      return "root";
    case Caller::kNobodyAdmitted:
      return "nobody, admitted by ping_group_range";
    case Caller::kNobodyRefused:
      return "nobody, not admitted";
  }
  return "?";
}

// Makes this process the caller (inside a namespace of its own).
void BecomeCaller(Caller caller) {
  if (caller == Caller::kRoot) return;
  ASSERT_TRUE(kztest::SetPingGroupRange(caller == Caller::kNobodyAdmitted ? "65534 65534" : "1 0"));
  ASSERT_TRUE(kztest::BecomeNobody());
}

// Without the right to raw sockets the probe sends the same request through
// an unprivileged ICMP socket, with the same results and log lines.
TEST_F(PingOnce, BothSocketKindsSendTheSameRequest) {
  KZ_REQUIRE_ROOT();
  for (const Caller caller : {Caller::kRoot, Caller::kNobodyAdmitted}) {
    SCOPED_TRACE(CallerName(caller));
    InNetns(Loopback::kUp, [caller] {
      // Opened as root, it still sees the namespace's datagrams after that.
      const int watch = kztest::OpenIcmpWatcher();
      ASSERT_GE(watch, 0);
      BecomeCaller(caller);
      struct Case {
        int seq;
        int len;
        const char* ifname;
      };
      const Case cases[] = {{1, 9, nullptr},
                            {0x12345, 15, nullptr},
                            {-1, 16, "lo"},
                            {258, 100, nullptr},
                            {7, 65508, nullptr}};
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seq " << c.seq << " len " << c.len);
        kztest::ClearLogs();
        const int fd = kztest::LowestFreeFd();
        timeval before{}, after{};
        gettimeofday(&before, nullptr);
        EXPECT_EQ(ping_once("127.0.0.1", 1, c.seq, c.len, c.ifname), 0);
        gettimeofday(&after, nullptr);
        EXPECT_THAT(Logs(), IsEmpty());
        EXPECT_EQ(kztest::LowestFreeFd(), fd);

        kztest::IcmpMessage req;
        ASSERT_TRUE(kztest::ReadEchoRequest(watch, 1000, &req));
        const std::vector<uint8_t>& m = req.icmp;
        ASSERT_EQ(m.size(), static_cast<size_t>(c.len));
        EXPECT_EQ(m[1], 0);
        EXPECT_EQ(kztest::Get16(&m[4]), static_cast<uint16_t>(getpid()));
        EXPECT_EQ(kztest::Get16(&m[6]), static_cast<uint16_t>(c.seq));
        EXPECT_EQ(kztest::ReferenceChecksum(m.data(), m.size()), 0);
        if (c.len >= 16) {
          uint32_t sec;
          std::memcpy(&sec, &m[8], 4);
          EXPECT_GE(sec, static_cast<uint32_t>(before.tv_sec));
          EXPECT_LE(sec, static_cast<uint32_t>(after.tv_sec));
          for (int i = 16; i < c.len; ++i) ASSERT_EQ(m[i], 0) << "filler byte " << i;
        }
      }
      close(watch);
    });
  }
}

// Where another socket of the caller holds the identifier, the kernel
// picks one, and the reply to it is recognised.
TEST_F(PingOnce, UnprivilegedSocketWhoseIdentifierIsTaken) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    const int watch = kztest::OpenIcmpWatcher();
    ASSERT_GE(watch, 0);
    BecomeCaller(Caller::kNobodyAdmitted);
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    const int off = 0;
    ASSERT_EQ(setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off), 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    const uint16_t ident = static_cast<uint16_t>(getpid());
    std::memcpy(&own.sin_port, &ident, sizeof ident);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&own), sizeof own), 0)
        << std::strerror(errno);

    EXPECT_EQ(ping_once("127.0.0.1", 1, 4, 64, nullptr), 0);
    EXPECT_THAT(Logs(), IsEmpty());
    kztest::IcmpMessage req;
    ASSERT_TRUE(kztest::ReadEchoRequest(watch, 1000, &req));
    EXPECT_NE(kztest::Get16(&req.icmp[4]), ident);
    EXPECT_EQ(kztest::Get16(&req.icmp[6]), 4);
    close(holder);
    close(watch);
  });
}

TEST_F(PingOnce, NoSocketWithNeitherKind) {
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    BecomeCaller(Caller::kNobodyRefused);
    const int fd = kztest::LowestFreeFd();
    EXPECT_EQ(ping_once("127.0.0.1", 1, 0, 64, nullptr), -1);
    EXPECT_THAT(Logs(),
                ElementsAre(Err("socket failed"), kztest::Debug("socket: Permission denied")));
    EXPECT_EQ(kztest::LowestFreeFd(), fd);
  });
}

// The inodes of the ICMP sockets of this namespace (raw and unprivileged).
std::set<std::string> IcmpSocketInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/raw", "/proc/net/icmp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      if (!field.empty()) inodes.insert(field);
    }
  }
  return inodes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A command that another thread starts while a probe waits for its reply
// inherits none of the probe's descriptors.
TEST(PingOnceConcurrency, CommandStartedMeanwhileHoldsNoIcmpSocket) {
  KZ_REQUIRE_ROOT();
  for (const Caller caller : {Caller::kRoot, Caller::kNobodyAdmitted}) {
    SCOPED_TRACE(CallerName(caller));
    InNetns(Loopback::kUp, [caller] {
      ASSERT_TRUE(kztest::IgnoreEchoRequests());
      BecomeCaller(caller);
      char listing[] = "/tmp/kz_probe_fds_XXXXXX";
      const int out = mkstemp(listing);
      ASSERT_GE(out, 0);
      close(out);
      int result = 0;
      std::thread probe([&result] { result = ping_once("127.0.0.1", 1, 0, 64, nullptr); });
      std::set<std::string> inodes;
      for (int i = 0; i < 500 && inodes.empty(); ++i) {
        inodes = IcmpSocketInodes();
        if (inodes.empty()) usleep(2000);
      }
      const std::string command = std::string("ls -l /proc/self/fd/ >") + listing;
      const int status = kz_system_ex(command.c_str(), 0, 0);
      probe.join();
      EXPECT_EQ(result, -2);
      EXPECT_EQ(status, 0);
      ASSERT_FALSE(inodes.empty()) << "the probe's socket was never seen";
      const std::string fds = ReadFile(listing);
      unlink(listing);
      EXPECT_THAT(fds, HasSubstr("/proc/"));  // ls's own descriptor of the folder
      for (const std::string& inode : inodes) {
        EXPECT_THAT(fds, Not(HasSubstr("socket:[" + inode + "]"))) << fds;
      }
    });
  }
}

// The deepest the probe reaches into the stack of a thread whose stack was
// painted first, below the frame that called it. An answered probe logs
// nothing, so no logging function adds to it.
TEST_F(PingOnce, NeedsAtMost4KiBOfStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers enlarge every frame";
#endif
  KZ_REQUIRE_ROOT();
  InNetns(Loopback::kUp, [] {
    struct Probe {
      int result;
      int len;
    };
    // The first call binds the C library's functions that this executable
    // calls lazily (the shared library binds them all at load time).
    ASSERT_EQ(ping_once("127.0.0.1", 1, 3, 64, nullptr), 0);
    size_t deepest = 0;
    for (const int len : {9, 64, 65508}) {
      SCOPED_TRACE(len);
      Probe probe{1, len};
      const size_t used = kztest::StackUse(
          [](void* arg) {
            auto* p = static_cast<Probe*>(arg);
            p->result = ping_once("127.0.0.1", 1, 3, p->len, nullptr);
          },
          &probe);
      EXPECT_EQ(probe.result, 0);
      ASSERT_GT(used, 0u) << "not measured";
      deepest = std::max(deepest, used);
      EXPECT_LE(used, 4096u);
    }
    std::printf("deepest stack use of an answered probe: %zu bytes\n", deepest);
  });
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
