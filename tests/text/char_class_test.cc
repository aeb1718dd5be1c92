// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <locale.h>
#include <pthread.h>

#include <cctype>
#include <cstring>

#include "kzlib.h"
#include "text/latin1_locale.h"

namespace {

struct ClassFn {
  const char* name;
  int (*lib)(char);
  int (*platform)(int);
};

constexpr ClassFn kClasses[] = {
    {"isalnum", kz_isalnum, isalnum}, {"isalpha", kz_isalpha, isalpha},
    {"isdigit", kz_isdigit, isdigit}, {"isspace", kz_isspace, isspace},
    {"islower", kz_islower, islower}, {"isupper", kz_isupper, isupper},
    {"isblank", kz_isblank, isblank}, {"isxdigit", kz_isxdigit, isxdigit},
    {"tolower", kz_tolower, tolower}, {"toupper", kz_toupper, toupper},
};

// The platform's own function, called so that the compiler cannot replace
// it by a range test that answers 1 instead of the class value.
int Platform(int (*fn)(int), int byte) {
  int (*volatile call)(int) = fn;
  return call(byte);
}

// Every byte, taken as unsigned, gives exactly what the platform gives for
// it in the calling thread's locale.
void ExpectSameAsPlatformForEveryByte() {
  for (const ClassFn& f : kClasses) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(f.lib(static_cast<char>(b)), Platform(f.platform, b)) << f.name << " of byte " << b;
    }
  }
}

bool IsOneBit(int v) { return v > 0 && (v & (v - 1)) == 0; }

// A member of a class gets the C library's own class value for this
// machine, as the platform's function gives it: one bit of its class table
// (which bit depends on the byte order) rather than a truth value.
TEST(CharClass, ReturnsThePlatformClassValue) {
  struct Case {
    const char* name;
    int (*fn)(char);
    int (*platform)(int);
    char c;
    bool member;
  } cases[] = {
      {"isalnum", kz_isalnum, isalnum, 'a', true},  {"isalpha", kz_isalpha, isalpha, 'Q', true},
      {"isdigit", kz_isdigit, isdigit, '5', true},  {"isspace", kz_isspace, isspace, '\n', true},
      {"islower", kz_islower, islower, 'q', true},  {"isupper", kz_isupper, isupper, 'Q', true},
      {"isblank", kz_isblank, isblank, '\t', true}, {"isxdigit", kz_isxdigit, isxdigit, 'F', true},
      {"isdigit", kz_isdigit, isdigit, 'a', false}, {"isblank", kz_isblank, isblank, '\n', false},
      {"isalnum", kz_isalnum, isalnum, '_', false}, {"isxdigit", kz_isxdigit, isxdigit, 'g', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " of byte " << static_cast<int>(c.c));
    const int value = c.fn(c.c);
    EXPECT_EQ(value, Platform(c.platform, static_cast<unsigned char>(c.c)));
    if (c.member) {
      EXPECT_TRUE(IsOneBit(value)) << value;
    } else {
      EXPECT_EQ(value, 0);
    }
  }
}

// The values applications on the little-endian device see (and may have
// compared with): the little-endian bit values of the C library's table.
TEST(CharClass, ClassValuesOfTheLittleEndianDevice) {
  if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) {
    GTEST_SKIP() << "big-endian machine: its class table has other bit values";
  }
  struct Case {
    int (*fn)(char);
    char c;
    int expected;
  } cases[] = {
      {kz_isalnum, 'a', 8},     {kz_isalpha, 'Q', 1024},  {kz_isdigit, '5', 2048},
      {kz_isspace, '\n', 8192}, {kz_islower, 'q', 512},   {kz_isupper, 'Q', 256},
      {kz_isblank, '\t', 1},    {kz_isxdigit, 'F', 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(c.c));
    EXPECT_EQ(c.fn(c.c), c.expected);
  }
}

TEST(CharClass, PosixLocaleMatchesThePlatformAndHasNoClassAbove127) {
  ExpectSameAsPlatformForEveryByte();
  for (int b = 128; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(kz_isalpha(c) | kz_isalnum(c) | kz_isspace(c) | kz_islower(c) | kz_isupper(c) |
                  kz_isxdigit(c) | kz_isdigit(c) | kz_isblank(c),
              0);
    EXPECT_EQ(kz_toupper(c), b);  // the byte itself, never negative
    EXPECT_EQ(kz_tolower(c), b);
  }
}

TEST(CharClass, BytesAbove127AreUnsignedInALatin1Locale) {
  kztest::Latin1Locale latin1;
  KZ_REQUIRE_LATIN1(latin1);
  kztest::ThreadLocale scope(latin1.get());
  ExpectSameAsPlatformForEveryByte();
  EXPECT_NE(kz_isalpha('\xE9'), 0);
  EXPECT_NE(kz_islower('\xFF'), 0);  // y-diaeresis, not EOF
  EXPECT_NE(kz_isupper('\xC9'), 0);
  EXPECT_EQ(kz_toupper('\xE9'), 0xC9);
  EXPECT_EQ(kz_tolower('\xC9'), 0xE9);
}

TEST(CaseConversion, LettersChangeOtherBytesStay) {
  EXPECT_EQ(kz_toupper('q'), 'Q');
  EXPECT_EQ(kz_tolower('Q'), 'q');
  EXPECT_EQ(kz_toupper('7'), '7');
  EXPECT_EQ(kz_tolower('\xC9'), 0xC9);
}

TEST(Isascii, BelowOneTwentyEightOnly) {
  struct Case {
    int byte;
    int expected;
  } cases[] = {{0, 1}, {'a', 1}, {0x7F, 1}, {0x80, 0}, {0xE9, 0}, {0xFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(kz_isascii(static_cast<char>(c.byte)), c.expected);
  }
}

TEST(ValToHexDigit, WritesTwoLowerCaseDigitsOfTheLowByteOnly) {
  struct Case {
    unsigned int value;
    const char* expected;
  } cases[] = {{0xAB, "ab"}, {0x1F5, "f5"}, {0, "00"}, {0xFFFFFF09u, "09"}, {0x3C, "3c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char out[4] = {'x', 'x', 'x', 'x'};
    kz_val_to_hex_digit(c.value, out);
    EXPECT_EQ(out[0], c.expected[0]);
    EXPECT_EQ(out[1], c.expected[1]);
    EXPECT_EQ(out[2], 'x');
    EXPECT_EQ(out[3], 'x');
  }
}

TEST(HexDigitToVal, ThreeRangesGiveAValueForEveryByte) {
  struct Case {
    int byte;
    unsigned int expected;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
      {'G', 0},  {'g', 0},  {'z', 3},  {':', 3},  {' ', 0},  {'@', 9},
      {0x00, 0}, {0x7F, 8}, {0x80, 9}, {0xE9, 2}, {0xFF, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(kz_hex_digit_to_val(static_cast<char>(c.byte)), c.expected);
  }
  for (int b = 0; b < 256; ++b) ASSERT_LE(kz_hex_digit_to_val(static_cast<char>(b)), 15u) << b;
}

TEST(HexDigits, RoundTripEveryByte) {
  for (unsigned int v = 0; v < 256; ++v) {
    char out[2];
    kz_val_to_hex_digit(v, out);
    ASSERT_EQ(kz_hex_digit_to_val(out[0]) * 16 + kz_hex_digit_to_val(out[1]), v);
  }
}

TEST(StrIsdigit, OptionalMinusThenOneOrMoreDigits) {
  struct Case {
    const char* s;
    int expected;
  } cases[] = {
      {"0", 1},    {"123", 1},  {"-45", 1},  {"007", 1}, {"99999999999999999999", 1},
      {nullptr, 0}, {"", 0},    {"-", 0},    {"+5", 0},  {" 5", 0},
      {"5 ", 0},   {"1.5", 0},  {"--5", 0},  {"12a", 0}, {"1-2", 0},
      {"\xB2", 0},  // superscript two in Latin-1: not a decimal digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s == nullptr ? "null" : c.s);
    EXPECT_EQ(kz_str_isdigit(c.s), c.expected);
  }
}

TEST(StrIsfloat, AcceptsEverything) {
  EXPECT_EQ(kz_str_isfloat(nullptr), 1);
  EXPECT_EQ(kz_str_isfloat(""), 1);
  EXPECT_EQ(kz_str_isfloat("abc"), 1);
  EXPECT_EQ(kz_str_isfloat("1.5"), 1);
}

// The classification follows each thread's own locale: one thread in
// Latin-1 and one in the POSIX locale classify 0xE9 differently at once.
TEST(CharClassConcurrency, FollowsTheCallingThreadsLocale) {
  kztest::Latin1Locale latin1;
  KZ_REQUIRE_LATIN1(latin1);
  struct Arg {
    locale_t loc;
    int alpha_seen;
    int upper_seen;
  };
  auto run = [](void* p) -> void* {
    Arg* a = static_cast<Arg*>(p);
    kztest::ThreadLocale scope(a->loc);
    for (int i = 0; i < 2000; ++i) {
      a->alpha_seen |= kz_isalpha('\xE9') != 0 ? 1 : 2;
      a->upper_seen |= kz_toupper('\xE9') == 0xC9 ? 1 : 2;
    }
    return nullptr;
  };
  Arg in_latin1{latin1.get(), 0, 0};
  Arg in_posix{LC_GLOBAL_LOCALE, 0, 0};
  pthread_t t1, t2;
  ASSERT_EQ(pthread_create(&t1, nullptr, run, &in_latin1), 0);
  ASSERT_EQ(pthread_create(&t2, nullptr, run, &in_posix), 0);
  pthread_join(t1, nullptr);
  pthread_join(t2, nullptr);
  EXPECT_EQ(in_latin1.alpha_seen, 1);
  EXPECT_EQ(in_latin1.upper_seen, 1);
  EXPECT_EQ(in_posix.alpha_seen, 2);
  EXPECT_EQ(in_posix.upper_seen, 2);
}

}  // namespace
