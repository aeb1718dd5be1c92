// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "kzlib.h"

namespace {

// Checks the decimal text of unsigned 32-bit numbers, plain and padded on the left. Both tests
// fill a buffer with this byte before each call, then compare the returned length and the bytes
// written, so an overrun shows as a lost canary.
constexpr char kCanary = 'Z';

TEST(Utoa, DigitsAndTheirCount) {
  struct Case {
    uint32_t value;
    const char* expected;
  } cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {100, "100"}, {65535, "65535"}, {4294967295u, "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[16];
    std::memset(buf, kCanary, sizeof buf);
    const int n = static_cast<int>(std::strlen(c.expected));
    EXPECT_EQ(kz_utoa(c.value, buf), n);
    // For 4294967295, n is 10: the 12 bytes compared are ten digits, the terminator and one
    // canary, within the 16 of buf.
    EXPECT_EQ(std::string(buf, n + 2), std::string(c.expected) + '\0' + kCanary);
  }
}

TEST(UtoaPad, FillsOnTheLeftUpToTheWidth) {
  struct Case {
    uint32_t value;
    int width;
    char fill;
    std::string expected;  // the bytes before the terminator
  } cases[] = {
      {42, 5, '0', "00042"},
      {42, 5, ' ', "   42"},
      {12345, 3, '0', "12345"},  // wider than the width
      {12345, 5, '0', "12345"},  // exactly the width
      {12345, 6, '*', "*12345"},
      {42, -1, '0', "42"},
      {42, INT_MIN, '0', "42"},
      {0, 3, '0', "000"},
      {0, 0, '0', "0"},
      {4294967295u, 12, '#', "##4294967295"},
      {7, 3, '\xE9', "\xE9\xE9" "7"},
      {42, 5, '\0', std::string("\0\0\0" "42", 5)},  // reads as empty, counts 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " width " << c.width);
    char buf[24];
    std::memset(buf, kCanary, sizeof buf);
    // The size, not strlen, because a '\0' fill puts zero bytes first: strlen would give 0 where 5
    // is expected.
    const size_t n = c.expected.size();
    EXPECT_EQ(kz_utoa_pad(c.value, buf, c.width, c.fill), static_cast<int>(n));
    EXPECT_EQ(std::string(buf, n + 2), c.expected + '\0' + kCanary);
  }
}

}  // namespace
