// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "kzlib.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Table-driven checks of functions that parse, validate, compare and rewrite textual IP addresses.
// The tables pair inputs with exact expected results, and a loop runs the rows under a
// SCOPED_TRACE that names the input, so a failed EXPECT identifies its row and the later rows
// still run. Null pointers are table inputs too, so Show makes them printable before they reach a
// trace or a std::string. Tests that also check log output use fixtures derived from
// kztest::LogCapture and read Logs() after the calls.
const char* Show(const char* s) { return s == nullptr ? "(null)" : s; }

// addr may be null. result is compared for equality, so a nonzero value other than 1 does not
// count as true.
struct TestCase {
  const char* addr;
  int result;
};

// --- IsIPv4 / IsValidIpv4Addr -------------------------------------------

TEST(IsIPv4, AcceptsFourGroupsOfOneToFourDigitsUpTo255) {
  // Digit count and value are limited separately: "0255" passes with four digits and value 255,
  // "0256" fails on value, and "00001" fails on length although its value is 1.
  const TestCase cases[] = {
      {"192.168.1.1", 1},
      {"0.0.0.0", 1},
      {"255.255.255.255", 1},
      {"0255.1.1.1", 1},
      {"0255.0255.0255.0255", 1},
      {"01.002.0003.4", 1},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"1..2.3", 0},
      {".1.2.3", 0},
      {"1.2.3.", 0},
      {"...", 0},
      {"1.2.3.256", 0},
      {"256.1.1.1", 0},
      {"1.2.3.0256", 0},
      {"1.2.3.00001", 0},
      {"00000.1.2.3", 0},
      // Far more digits than fit an int: refused by the count, no overflow.
      {"1.2.3.99999999999999999999999", 0},
      {"1.2.3.4 ", 0},
      {" 1.2.3.4", 0},
      {"1.2.3.4\n", 0},
      {"+1.2.3.4", 0},
      {"1.2.3.-4", 0},
      {"0x1.2.3.4", 0},
      {"a.b.c.d", 0},
      {"1.2.3.4x", 0},
      {"1.2.\xb3.4", 0},
      {"::ffff:1.2.3.4", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(Show(c.addr));
    EXPECT_EQ(IsIPv4(c.addr), c.result);
  }
}

TEST(IsValidIpv4Addr, RefusesInvalidTextAndExactlyTheTwoReservedTexts) {
  const TestCase cases[] = {
      {"0.0.0.0", 0},         {"0.0.0.1", 0},     {"00.0.0.0", 1},
      {"0.0.0.01", 1},        {"0.0.0.2", 1},     {"255.255.255.255", 1},
      {"10.0.0.5", 1},        {"1.2.3.256", 0},   {"0.0.0.0 ", 0},
      {"fe80::1", 0},         {"", 0},            {nullptr, 0},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(Show(c.addr));
    EXPECT_EQ(IsValidIpv4Addr(c.addr), c.result);
  }
}

// --- IsIPv6 / IPv6Equal ---------------------------------------------------

TEST(IsIPv6, AnswersWhatThePlatformParserAccepts) {
  // A dotted IPv4 tail is accepted, but brackets, a zone suffix such as "%eth0" and trailing
  // blanks are not, so callers must strip those first.
  const TestCase cases[] = {
      {"::1", 1},
      {"::", 1},
      {"fe80::1", 1},
      {"FE80::ABCD", 1},
      {"::ffff:1.2.3.4", 1},
      {"2001:db8:0:0:1:0:0:1", 1},
      {"1.2.3.4", 0},
      {"[::1]", 0},
      {"::1 ", 0},
      {":::", 0},
      {"1:2:3:4:5:6:7:8:9", 0},
      {"12345::", 0},
      {"fe80::1%eth0", 0},
      {"host", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(Show(c.addr));
    EXPECT_EQ(IsIPv6(c.addr), c.result);
  }
}

class IPv6EqualTest : public kztest::LogCapture {};

TEST_F(IPv6EqualTest, ComparesTheSixteenBytesAndLogsTheFirstProblem) {
  struct Case {
    const char* a;
    const char* b;
    int result;
    const char* error;  // the one line logged at error level, or null
  };
  const Case cases[] = {
      {"::1", "0:0:0:0:0:0:0:1", 1, nullptr},
      {"::ffff:1.2.3.4", "::ffff:102:304", 1, nullptr},
      {"FE80::1", "fe80:0::0:1", 1, nullptr},
      {"::1", "::1", 1, nullptr},
      {"::1", "::2", 0, nullptr},
      {"1::", "2::", 0, nullptr},
      {"2001:db8::1", "2001:db8::100", 0, nullptr},
      {"::1", "1.2.3.4", -1, "addr2: Invalid IPv6 address"},
      {"1.2.3.4", "::1", -1, "addr1: Invalid IPv6 address"},
      {"bad", "worse", -1, "addr1: Invalid IPv6 address"},
      {"", "::1", -1, "addr1: Invalid IPv6 address"},
      {nullptr, "::1", -1, "addr1 is NULL"},
      {nullptr, nullptr, -1, "addr1 is NULL"},
      {"::1", nullptr, -1, "addr2 is NULL"},
      // Both null tests come before any conversion.
      {"bad", nullptr, -1, "addr2 is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Show(c.a)) + " vs " + Show(c.b));
    // All rows share one test body, so lines logged by an earlier row would otherwise be counted
    // against this one.
    kztest::ClearLogs();
    EXPECT_EQ(IPv6Equal(c.a, c.b), c.result);
    if (c.error == nullptr) {
      EXPECT_THAT(Logs(), IsEmpty());
    } else {
      EXPECT_THAT(Logs(), ElementsAre(kztest::Err(c.error)));
    }
  }
}

// --- FixIpv4AddrToMatchIPv6 ----------------------------------------------

TEST(FixIpv4AddrToMatchIPv6, RewritesInPlaceWithinSizeOrLeavesTheBuffer) {
  constexpr size_t kBuf = 80;
  constexpr char kCanary = '#';
  struct Case {
    const char* text;
    int size;
    int result;
    const char* mapped;  // the new text, or null when the buffer must not change
  };
  const Case cases[] = {
      {"10.0.0.5", 64, 0, "::ffff:10.0.0.5"},
      {"00.0.0.0", 64, 0, "::ffff:00.0.0.0"},
      {"10.0.0.5", 16, 0, "::ffff:10.0.0.5"},  // text and terminator fit exactly
      {"0255.0255.0255.0255", 27, 0, "::ffff:0255.0255.0255.0255"},
      // Refused rather than cut: a cut address would name another host.
      {"10.0.0.5", 15, -1, nullptr},
      {"0255.0255.0255.0255", 26, -1, nullptr},
      {"10.0.0.5", 0, -1, nullptr},
      {"10.0.0.5", -1, -1, nullptr},
      {"host", -1, -1, nullptr},
      // Not rewritten, and still a success.
      {"0.0.0.0", 64, 0, nullptr},
      {"0.0.0.1", 64, 0, nullptr},
      {"fe80::1", 64, 0, nullptr},
      {"host", 64, 0, nullptr},
      {"1.2.3.4 ", 64, 0, nullptr},
      {"", 64, 0, nullptr},
      {"host", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / size " + std::to_string(c.size));
    // The text and its terminator, then the canary up to the end.
    std::array<char, kBuf> buf;
    buf.fill(kCanary);
    std::memcpy(buf.data(), c.text, std::strlen(c.text) + 1);
    const std::array<char, kBuf> before = buf;

    EXPECT_EQ(FixIpv4AddrToMatchIPv6(buf.data(), c.size), c.result);

    std::array<char, kBuf> expected = before;
    if (c.mapped != nullptr) {
      std::memset(expected.data(), 0, static_cast<size_t>(c.size));
      std::memcpy(expected.data(), c.mapped, std::strlen(c.mapped));
    }
    // The explicit length makes the comparison run past embedded terminators to the canaries.
    EXPECT_EQ(std::string(buf.data(), kBuf), std::string(expected.data(), kBuf));
  }
}

TEST(FixIpv4AddrToMatchIPv6, NullBufferIsRefused) {
  EXPECT_EQ(FixIpv4AddrToMatchIPv6(nullptr, 64), -1);
  EXPECT_EQ(FixIpv4AddrToMatchIPv6(nullptr, -1), -1);
}

class IpAddrLogging : public kztest::LogCapture {};

TEST_F(IpAddrLogging, OnlyIPv6EqualLogs) {
  char buf[32] = "10.0.0.5";
  EXPECT_EQ(IsIPv4("x"), 0);
  EXPECT_EQ(IsIPv6("x"), 0);
  EXPECT_EQ(IsValidIpv4Addr("0.0.0.0"), 0);
  // This refused call must leave buf intact, because the next call rewrites the same text.
  EXPECT_EQ(FixIpv4AddrToMatchIPv6(buf, 4), -1);
  EXPECT_EQ(FixIpv4AddrToMatchIPv6(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "::ffff:10.0.0.5");
  EXPECT_THAT(Logs(), IsEmpty());
}

}  // namespace
