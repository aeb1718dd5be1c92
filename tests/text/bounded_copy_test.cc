// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "kzlib.h"
#include "text/guard_page.h"

namespace {

// Exercises the bounded copy and append calls, then the thin wrappers over platform string and
// memory routines, by comparing return values and exact buffer contents. Destinations start out
// filled with a canary byte, so a store beyond the expected terminator shows up as a changed byte.
// Reads are bounded differently: the text is placed directly before a guard page, where one byte
// too many is an access into the guard. Table-driven cases build a fresh buffer per row, so no row
// depends on another.
constexpr char kCanary = 'Z';
// Larger than the sizes in the case tables (at most 16), so canary bytes remain beyond the stated
// size to reveal an overrun.
constexpr size_t kBuf = 24;

// A canary-filled buffer, optionally starting with a string.
struct Buffer {
  char bytes[kBuf];
  // The string must be shorter than kBuf, since its terminator is copied too. With null the buffer
  // holds no terminator at all and must not be read as a string.
  explicit Buffer(const char* init = nullptr) {
    std::memset(bytes, kCanary, sizeof bytes);
    if (init != nullptr) std::memcpy(bytes, init, std::strlen(init) + 1);
  }
  // Every byte from index from on still holds the canary.
  ::testing::AssertionResult CanaryFrom(size_t from) const {
    for (size_t i = from; i < kBuf; ++i) {
      if (bytes[i] != kCanary) return ::testing::AssertionFailure() << "byte " << i << " written";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(StrcpyS, CopiesWhatFitsAndTerminatesWithoutPadding) {
  struct Case {
    uint32_t size;
    const char* src;
    const char* expected;
  } cases[] = {
      {4, "abcdef", "abc"},  // cut
      {4, "abc", "abc"},     // exact fit
      {3, "abc", "ab"},      // one over
      {8, "ab", "ab"},       // short source: the rest is kept
      {1, "abc", ""},        // room for the terminator only
      {16, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " src '" << c.src << "'");
    Buffer dst;
    EXPECT_EQ(kz_strcpy_s(dst.bytes, c.size, c.src), 0);
    EXPECT_STREQ(dst.bytes, c.expected);
    // For size 8 and "ab", bytes 0 to 2 are written and byte 3 onward must still be canary; NUL
    // padding in the manner of strncpy would fail here.
    EXPECT_TRUE(dst.CanaryFrom(std::strlen(c.expected) + 1));
  }
}

TEST(StrcpyS, SizeZeroOrNullWritesNothingAndFails) {
  Buffer dst;
  EXPECT_EQ(kz_strcpy_s(dst.bytes, 0, "abc"), -1);
  EXPECT_EQ(kz_strcpy_s(dst.bytes, kBuf, nullptr), -1);
  EXPECT_TRUE(dst.CanaryFrom(0));
  EXPECT_EQ(kz_strcpy_s(nullptr, kBuf, "abc"), -1);
}

TEST(StrcpyS, ShiftsAStringLeftWithinItsOwnBuffer) {
  for (size_t k : {1u, 3u, 8u}) {
    SCOPED_TRACE(k);
    char s[32] = "0123456789abcdefghij";
    // Saved before the call, because the copy overwrites the characters it reads from. With k = 1
    // source and destination overlap almost entirely, so the bytes have to be moved as if in
    // ascending order.
    const std::string expected(s + k);
    EXPECT_EQ(kz_strcpy_s(s, sizeof s, s + k), 0);
    EXPECT_EQ(std::string(s), expected);
  }
}

TEST(StrcpyS, ReadsTheSourceNoFurtherThanSizeMinusOneBytes) {
  kztest::GuardPage guard;
  ASSERT_TRUE(guard.ok()) << "mmap of a guard page failed";
  // Five bytes without a terminator, the last one right before the guard.
  const char* src = guard.Tail("abcde", 5);
  char dst[8];
  // Size 6 leaves room for five characters plus the terminator, so all of src is used; looking at
  // a sixth source byte would touch the guard.
  EXPECT_EQ(kz_strcpy_s(dst, 6, src), 0);
  EXPECT_STREQ(dst, "abcde");
}

TEST(StrcatS, AppendsWhatFitsAndTerminates) {
  struct Case {
    const char* dst;
    uint32_t size;
    const char* src;
    const char* expected;
  } cases[] = {
      {"ab", 5, "cdef", "abcd"},   // cut
      {"ab", 5, "cd", "abcd"},     // exact fit
      {"abcd", 5, "x", "abcd"},    // full: only the terminator is stored again
      {"ab", 16, "", "ab"},        // empty source
      {"", 4, "xyz", "xyz"},       // empty destination
      {"", 1, "xyz", ""},
      {"ab", 16, "cdef", "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.dst << "' size " << c.size << " + '" << c.src << "'");
    Buffer dst(c.dst);
    EXPECT_EQ(kz_strcat_s(dst.bytes, c.size, c.src), 0);
    EXPECT_STREQ(dst.bytes, c.expected);
    EXPECT_TRUE(dst.CanaryFrom(std::max(std::strlen(c.expected), std::strlen(c.dst)) + 1));
  }
}

TEST(StrcatS, DestinationWithoutTerminatorWithinSizeFailsUnwritten) {
  struct Case {
    const char* dst;
    // In the first row the terminator sits at index 5, just outside size 5. With size 0 even an
    // empty string has no terminator within bounds.
    uint32_t size;
  } cases[] = {{"abcde", 5}, {"abcde", 3}, {"", 0}, {"abc", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.dst << "' size " << c.size);
    Buffer dst(c.dst);
    // An identical twin lets the comparison cover all kBuf bytes, including the old terminator and
    // the canaries behind it.
    Buffer before(c.dst);
    EXPECT_EQ(kz_strcat_s(dst.bytes, c.size, "xy"), -1);
    EXPECT_EQ(std::memcmp(dst.bytes, before.bytes, kBuf), 0);
  }
}

TEST(StrcatS, NullWritesNothingAndFails) {
  Buffer dst("ab");
  EXPECT_EQ(kz_strcat_s(dst.bytes, kBuf, nullptr), -1);
  EXPECT_STREQ(dst.bytes, "ab");
  EXPECT_TRUE(dst.CanaryFrom(3));
  EXPECT_EQ(kz_strcat_s(nullptr, kBuf, "x"), -1);
}

TEST(StrcatS, NeverReadsTheDestinationAtOrPastItsSize) {
  kztest::GuardPage guard;
  ASSERT_TRUE(guard.ok()) << "mmap of a guard page failed";
  char* dst = guard.Tail("abcd", 4);  // no terminator before the guard
  EXPECT_EQ(kz_strcat_s(dst, 4, "x"), -1);
  EXPECT_EQ(std::memcmp(dst, "abcd", 4), 0);
  // Exactly full: the terminator is the last byte before the guard.
  char* full = guard.Tail("abc", 4);
  // Length 3 equals size - 1, so nothing of "x" fits, yet this counts as success: truncation is
  // not reported, only a missing terminator is.
  EXPECT_EQ(kz_strcat_s(full, 4, "x"), 0);
  EXPECT_STREQ(full, "abc");
}

TEST(StrIsempty, NullAndEmptyOnly) {
  EXPECT_EQ(kz_str_isempty(nullptr), 1);
  EXPECT_EQ(kz_str_isempty(""), 1);
  EXPECT_EQ(kz_str_isempty(" "), 0);
  EXPECT_EQ(kz_str_isempty("a"), 0);
}

TEST(Atoi, NullIsZeroElseThePlatformConversion) {
  struct Case {
    const char* s;
    int expected;
  } cases[] = {{nullptr, 0}, {"42abc", 42}, {" -7", -7}, {"abc", 0}, {"+12", 12}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s == nullptr ? "null" : c.s);
    EXPECT_EQ(kz_atoi(c.s), c.expected);
  }
}

TEST(StrchrWrappers, CharacterIsOneUnsignedByte) {
  // The literal is split because b and c are hex digits and would otherwise be absorbed into the
  // \x escape. Offsets are a 0, 0xE9 at 1 and 3, terminator 5.
  const char s[] = "a\xE9" "b\xE9" "c";
  EXPECT_EQ(kz_strchr(s, 0xE9), s + 1);
  EXPECT_EQ(kz_strchr(s, 0x1E9), s + 1);
  EXPECT_EQ(kz_strchr(s, static_cast<char>(0xE9)), s + 1);  // a negative char
  EXPECT_EQ(kz_strrchr(s, 0x1E9), s + 3);
  EXPECT_EQ(kz_strchr(s, 0), s + 5);
  EXPECT_EQ(kz_strrchr(s, 0x100), s + 5);  // low byte 0: the terminator
  EXPECT_EQ(kz_strchr(s, 'x'), nullptr);
  EXPECT_EQ(kz_strrchr(s, 'x'), nullptr);
}

TEST(StringWrappers, ForwardToThePlatformRoutines) {
  char buf[8];
  std::memset(buf, kCanary, sizeof buf);
  EXPECT_EQ(kz_strncpy(buf, "ab", 5), buf);  // short source: NUL-filled to the count
  EXPECT_EQ(std::memcmp(buf, "ab\0\0\0ZZZ", 8), 0);
  std::memset(buf, kCanary, sizeof buf);
  kz_strncpy(buf, "abcdef", 3);  // long source: no terminator
  // Compared as raw bytes since buf has no terminator now; the kz_strcpy below supplies the one
  // that kz_strcat needs.
  EXPECT_EQ(std::memcmp(buf, "abcZZZZZ", 8), 0);

  EXPECT_EQ(kz_strcpy(buf, "xy"), buf);
  EXPECT_EQ(kz_strcat(buf, "z"), buf);
  EXPECT_STREQ(buf, "xyz");
  EXPECT_EQ(kz_strlen(buf), 3);
  EXPECT_EQ(kz_strlen(""), 0);

  EXPECT_LT(kz_strcmp("abc", "abd"), 0);
  EXPECT_EQ(kz_strncmp("abcX", "abcY", 3), 0);
  EXPECT_EQ(kz_strcasecmp("HeLLo", "hello"), 0);
  EXPECT_GT(kz_strcasecmp("b", "A"), 0);
  EXPECT_EQ(kz_strncasecmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(kz_strncasecmp("ABCx", "abcy", 4), 0);

  const char* hay = "hello world";
  EXPECT_EQ(kz_strstr(hay, "o w"), hay + 4);
  EXPECT_EQ(kz_strstr(hay, ""), hay);
  EXPECT_EQ(kz_strstr(hay, "xyz"), nullptr);
}

TEST(MemoryWrappers, ForwardToThePlatformRoutines) {
  unsigned char buf[8];
  EXPECT_EQ(kz_memset(buf, 0x1AB, sizeof buf), buf);  // stored as one byte
  for (unsigned char b : buf) EXPECT_EQ(b, 0xAB);
  kz_bzero(buf, 4);
  EXPECT_EQ(std::memcmp(buf, "\0\0\0\0\xAB\xAB\xAB\xAB", 8), 0);

  char s[] = "0123456789";
  EXPECT_EQ(kz_memmove(s + 2, s, 5), s + 2);  // overlapping, to the right
  // A plain ascending byte copy would reread bytes it had just stored and give "0101010789".
  EXPECT_STREQ(s, "0101234789");
  char d[4];
  EXPECT_EQ(kz_memcpy(d, "abc", 4), d);
  EXPECT_STREQ(d, "abc");

  EXPECT_EQ(kz_memcmp("ab\0c", "ab\0c", 4), 0);
  // The difference lies behind the NUL at index 2, where a string comparison would already have
  // stopped and reported equality.
  EXPECT_LT(kz_memcmp("ab\0a", "ab\0c", 4), 0);
  const char bytes[] = {'a', '\0', 'b', '\xE9'};
  EXPECT_EQ(kz_memchr(bytes, 'b', 4), bytes + 2);
  // The stored byte may be a negative char, so the match depends on both sides being compared as
  // unsigned bytes.
  EXPECT_EQ(kz_memchr(bytes, 0xE9, 4), bytes + 3);
  EXPECT_EQ(kz_memchr(bytes, 'b', 2), nullptr);
}

}  // namespace
