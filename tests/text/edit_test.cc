// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kzlib.h"
#include "support/log_capture.h"
#include "text/guard_page.h"
#include "text/latin1_locale.h"
#include "text/reference_replace.h"
#include "text/text_internal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kCanary = 'Z';

void* FailingAlloc(size_t) { return nullptr; }

// The bytes of a buffer as a string, NULs included.
std::string Bytes(const char* p, size_t n) { return std::string(p, n); }

TEST(Strtrim, RemovesLeadingAndTrailingBlanksAndTabsOnly) {
  struct Case {
    const char* in;
    const char* expected;
  } cases[] = {
      {" \t ab c \t", "ab c"}, {"abc\n", "abc\n"}, {"   ", ""},     {"", ""},
      {"\t\t", ""},            {"abc", "abc"},     {"  a", "a"},    {"a  ", "a"},
      {"\r a \r", "\r a \r"},  {" \n ", "\n"},     {"x \t y", "x \t y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.in << "'");
    char buf[32];
    std::strcpy(buf, c.in);
    EXPECT_EQ(kz_strtrim(buf), buf);
    EXPECT_STREQ(buf, c.expected);
  }
  EXPECT_EQ(kz_strtrim(nullptr), nullptr);
}

TEST(Strtrim, ReadsNothingBeforeTheBuffer) {
  // A blank-only string at the very start of an allocation (ASan sees an
  // access before it).
  char* s = static_cast<char*>(std::malloc(4));
  std::strcpy(s, " \t ");
  EXPECT_STREQ(kz_strtrim(s), "");
  std::free(s);
}

TEST(Strleft, CopiesAtMostNBytesAndTerminates) {
  struct Case {
    unsigned int n;
    const char* expected;
  } cases[] = {{3, "abc"}, {6, "abcdef"}, {10, "abcdef"}, {0, ""}, {UINT_MAX, "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    char dst[16];
    std::memset(dst, kCanary, sizeof dst);
    EXPECT_EQ(kz_strleft(dst, "abcdef", c.n), dst);
    const size_t m = std::strlen(c.expected);
    EXPECT_EQ(Bytes(dst, m + 2), std::string(c.expected) + '\0' + kCanary);
  }
}

TEST(Strleft, CutsAStringInPlace) {
  char s[] = "abcdef";
  EXPECT_STREQ(kz_strleft(s, s, 2), "ab");
}

class StrimColon : public kztest::LogCapture {};

TEST_F(StrimColon, RemovesColonsAndDashesAndClearsUpToTheOldEnd) {
  struct Case {
    const char* in;
    const char* kept;
  } cases[] = {
      {"00:1A-2b:3C", "001A2b3C"}, {"abc", "abc"}, {"", ""},
      {":-:-", ""},                {"-a-", "a"},   {"a::b--c", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[16];
    std::memset(buf, kCanary, sizeof buf);
    const size_t len = std::strlen(c.in);
    std::memcpy(buf, c.in, len + 1);
    EXPECT_EQ(kz_strim_colon(buf), 0);
    std::string expected(c.kept);
    expected.resize(len + 1, '\0');  // NULs up to and including the old terminator
    EXPECT_EQ(Bytes(buf, len + 2), expected + kCanary);
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(StrimColon, NullFailsWithoutALogLine) {
  EXPECT_EQ(kz_strim_colon(nullptr), -1);
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(StrimColon, AllocationFailureIsLoggedAndLeavesTheString) {
  char buf[] = "00:1A-2b:3C";
  EXPECT_FALSE(kz::detail::StripColonsAndDashes(buf, FailingAlloc));
  EXPECT_STREQ(buf, "00:1A-2b:3C");
  EXPECT_THAT(Logs(), ElementsAre(kztest::Err("kz_strim_colon: malloc 12 bytes failed.")));
}

class Strcchar : public kztest::LogCapture {};

TEST_F(Strcchar, CopiesBetweenTheFirstC1AndTheLastC2WithoutTerminator) {
  struct Case {
    const char* src;
    char c1, c2;
    int result;
    const char* copied;
    const char* p1_log;
    const char* p2_log;
  } cases[] = {
      {"name[value]", '[', ']', 0, "value", "p1 value]", "p2 ]"},
      {"a[b]c]", '[', ']', 0, "b]c", "p1 b]c]", "p2 ]"},
      {"[]", '[', ']', 0, "", "p1 ]", "p2 ]"},
      {"a|b|c", '|', '|', 0, "b", "p1 b|c", "p2 |c"},
      {"key=v", '=', '\0', 0, "v", "p1 v", "p2 "},  // c2 0: up to the end
      {"a[b", '(', 'b', -1, "", "p1 ", "p2 b"},      // no c1
      {"a[b", '[', ')', -1, "", "p1 b", "p2 "},      // no c2
      {"a[b", '\0', 'b', -1, "", "p1 ", "p2 b"},     // c1 0 never occurs
      {"a|b", '|', '|', -1, "", "p1 b", "p2 |b"},    // one shared delimiter
      {"x]y[z", '[', ']', -1, "", "p1 z", "p2 ]y[z"},  // last c2 before first c1
      {"\xE9x\xE9", '\xE9', '\xE9', 0, "x", "p1 x\xE9", "p2 \xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    kztest::ClearLogs();
    char dst[16];
    std::memset(dst, kCanary, sizeof dst);
    EXPECT_EQ(kz_strcchar(dst, c.src, c.c1, c.c2), c.result);
    const size_t n = std::strlen(c.copied);
    EXPECT_EQ(Bytes(dst, n + 1), std::string(c.copied) + kCanary);
    EXPECT_THAT(Logs(), ElementsAre(kztest::Debug(c.p1_log), kztest::Debug(c.p2_log)));
  }
}

TEST_F(Strcchar, NullSourceFailsWithoutALogLine) {
  char dst[4] = "abc";
  EXPECT_EQ(kz_strcchar(dst, nullptr, '[', ']'), -1);
  EXPECT_STREQ(dst, "abc");
  EXPECT_THAT(Logs(), IsEmpty());
}

// The first position at which the needle's bytes equal the haystack's after
// the locale's tolower, as strncasecmp compares them, scanning up to the
// terminator. (strncasecmp itself is not called: the sanitizers replace it
// by one that folds ASCII letters only.)
const char* ReferenceCasestr(const char* hay, const char* needle) {
  const size_t n = std::strlen(needle);
  auto fold = [](char c) { return tolower(static_cast<unsigned char>(c)); };
  for (const char* p = hay;; ++p) {
    size_t i = 0;
    while (i < n && p[i] != '\0' && fold(p[i]) == fold(needle[i])) ++i;
    if (i == n) return p;
    if (*p == '\0') return nullptr;
  }
}

TEST(Strcasestr, FindsTheFirstCaseInsensitiveMatch) {
  struct Case {
    const char* hay;
    const char* needle;
    int at;  // -1: null
  } cases[] = {
      {"Content-Length: 5", "content-length", 0},
      {"abc", "", 0},
      {"", "", 0},
      {"abc", "x", -1},
      {"", "a", -1},
      {"xxABcabc", "abC", 2},
      {"ab", "abc", -1},
      {"aaaaab", "AAB", 3},
      {"a-b_c", "B_C", 2},
      {"[x]", "[X]", 0},
      {"a\xC9", "\xE9", -1},  // no case for bytes above 127 in the POSIX locale
      {"1@2", "1`2", -1},     // '@' and '`' differ by the case bit but are no letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.hay << "' / '" << c.needle << "'");
    const char* expected = c.at < 0 ? nullptr : c.hay + c.at;
    EXPECT_EQ(kz_strcasestr(c.hay, c.needle), expected);
  }
  EXPECT_EQ(kz_strcasestr(nullptr, "a"), nullptr);
  EXPECT_EQ(kz_strcasestr("a", nullptr), nullptr);
}

// Random texts over a small alphabet with both cases and bytes above 127,
// against the strncasecmp scan, in the POSIX and a Latin-1 locale.
void ExpectSameAsReferenceScan() {
  const char alphabet[] = "aAbB\xE9\xC9-";
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
  for (int round = 0; round < 3000; ++round) {
    std::string hay(rng() % 24, ' ');
    std::string needle(1 + rng() % 4, ' ');
    for (char& ch : hay) ch = alphabet[pick(rng)];
    for (char& ch : needle) ch = alphabet[pick(rng)];
    ASSERT_EQ(kz_strcasestr(hay.c_str(), needle.c_str()),
              ReferenceCasestr(hay.c_str(), needle.c_str()))
        << "'" << hay << "' / '" << needle << "'";
  }
}

TEST(Strcasestr, AgreesWithTheStrncasecmpScan) { ExpectSameAsReferenceScan(); }

TEST(Strcasestr, FoldsCaseWithTheThreadsLocale) {
  kztest::Latin1Locale latin1;
  KZ_REQUIRE_LATIN1(latin1);
  kztest::ThreadLocale scope(latin1.get());
  const char hay[] = "L'\xC9T\xC9";
  EXPECT_EQ(kz_strcasestr(hay, "\xE9t\xE9"), hay + 2);
  ExpectSameAsReferenceScan();
}

TEST(StrTrimChar, DropsTheCharacterUpperCasesAndWritesNoTerminator) {
  struct Case {
    const char* src;
    int dst_size;
    char ch;
    const char* written;
  } cases[] = {
      {"aa:bb:cc", 16, ':', "AABBCC"},
      {"aa:bb:cc", 4, ':', "AAB"},
      {"aa:bb:cc", 7, ':', "AABBCC"},  // exact room
      {"aa:bb:cc", 2, ':', "A"},
      {"aa:bb:cc", 1, ':', ""},
      {"aa:bb:cc", 0, ':', ""},
      {"aa:bb:cc", -5, ':', ""},
      {"aa:bb:cc", INT_MIN, ':', ""},
      {"a-1 z", 16, '\0', "A-1 Z"},  // ch 0 drops nothing
      {"::", 16, ':', ""},
      {"\xE9" "a", 16, 'x', "\xE9" "A"},  // POSIX locale: no case above 127
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.src << "' size " << c.dst_size);
    char dst[20];
    std::memset(dst, kCanary, sizeof dst);
    EXPECT_EQ(kz_str_trim_char(c.src, dst, c.dst_size, c.ch), 0);
    const size_t n = std::strlen(c.written);
    EXPECT_EQ(Bytes(dst, n + 1), std::string(c.written) + kCanary);
  }
}

TEST(StrTrimChar, EmptySourceOrNullDestinationFails) {
  char dst[8];
  std::memset(dst, kCanary, sizeof dst);
  EXPECT_EQ(kz_str_trim_char(nullptr, dst, 8, ':'), -1);
  EXPECT_EQ(kz_str_trim_char("", dst, 8, ':'), -1);
  EXPECT_EQ(kz_str_trim_char("ab", nullptr, 8, ':'), -1);
  EXPECT_EQ(Bytes(dst, 8), std::string(8, kCanary));
}

TEST(StrTrimChar, UpperCasesWithTheThreadsLocale) {
  kztest::Latin1Locale latin1;
  KZ_REQUIRE_LATIN1(latin1);
  kztest::ThreadLocale scope(latin1.get());
  char dst[8] = {};
  EXPECT_EQ(kz_str_trim_char("\xE9-t\xE9", dst, 8, '-'), 0);
  EXPECT_STREQ(dst, "\xC9T\xC9");
}

TEST(Repstrchr, ReplacesEveryMatchAndReturnsOne) {
  struct Case {
    const char* in;
    char from, to;
    int result;
    const char* expected;
  } cases[] = {
      {"a.b.c", '.', '_', 1, "a_b_c"},  {"abc", '.', '_', 1, "abc"},
      {"", '.', '_', 1, ""},            {"a.b", '.', '\0', -1, "a.b"},
      {"a.b", '\0', '_', -1, "a.b"},    {"\xE9x\xE9", '\xE9', 'e', 1, "exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[16];
    std::strcpy(buf, c.in);
    EXPECT_EQ(kz_repstrchr(buf, c.from, c.to), c.result);
    EXPECT_STREQ(buf, c.expected);
  }
  EXPECT_EQ(kz_repstrchr(nullptr, '.', '_'), -1);
}

TEST(Memrstr, IndexBeforeTheLastOccurrenceFromIndexOne) {
  struct Case {
    std::string buf;
    std::string pat;
    int expected;
  } cases[] = {
      {"abcabc", "abc", 2},
      {"xabc", "abc", 0},
      {"abcxyz", "abc", -1},  // only at index 0
      {"ab", "abc", -1},      // len < patlen
      {"abc", "abc", -1},
      {"aaaa", "aa", 1},
      {std::string("a\0b\0b", 5), std::string("\0b", 2), 2},  // NULs are bytes
      {"abc", "", 2},  // empty pattern: len - 1
      {"", "", -1},
      {"zzz", std::string("zzz\0", 4), -1},
      {"x\xE9\xE9", "\xE9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.buf << "' / '" << c.pat << "'");
    EXPECT_EQ(kz_memrstr(c.buf.data(), static_cast<uint32_t>(c.buf.size()), c.pat.data(),
                         static_cast<uint32_t>(c.pat.size())),
              c.expected);
  }
  EXPECT_EQ(kz_memrstr(nullptr, 4, "a", 1), -1);
  EXPECT_EQ(kz_memrstr("abcd", 4, nullptr, 1), -1);
}

// The backward search as the algorithm states it, candidate by candidate.
int ReferenceMemrstr(const std::string& buf, const std::string& pat) {
  if (buf.size() < pat.size()) return -1;
  for (size_t start = buf.size() - pat.size(); start != 0; --start) {
    if (buf.compare(start, pat.size(), pat) == 0) return static_cast<int>(start - 1);
  }
  return -1;
}

TEST(Memrstr, AgreesWithTheCandidateScanOnEveryShortInput) {
  // Every buffer of up to 8 bytes and pattern of up to 3 over {a, b}.
  auto make = [](unsigned bits, unsigned len) {
    std::string s(len, 'a');
    for (unsigned i = 0; i < len; ++i) s[i] = (bits >> i) & 1 ? 'b' : 'a';
    return s;
  };
  for (unsigned blen = 0; blen <= 8; ++blen) {
    for (unsigned bbits = 0; bbits < (1u << blen); ++bbits) {
      const std::string buf = make(bbits, blen);
      for (unsigned plen = 0; plen <= 3; ++plen) {
        for (unsigned pbits = 0; pbits < (1u << plen); ++pbits) {
          const std::string pat = make(pbits, plen);
          ASSERT_EQ(kz_memrstr(buf.data(), blen, pat.data(), plen), ReferenceMemrstr(buf, pat))
              << "'" << buf << "' / '" << pat << "'";
        }
      }
    }
  }
}

TEST(Memrstr, ReadsOnlyTheGivenLength) {
  kztest::GuardPage guard;
  ASSERT_TRUE(guard.ok()) << "mmap of a guard page failed";
  const char* buf = guard.Tail("xabcab", 6);
  EXPECT_EQ(kz_memrstr(buf, 6, "ab", 2), 3);
  EXPECT_EQ(kz_memrstr(buf, 6, "abx", 3), -1);
}

class StrReplace : public kztest::LogCapture {};

TEST_F(StrReplace, ReplacesTheFirstOccurrenceWithinTheSize) {
  struct Case {
    uint32_t size;
    const char* in;
    const char* old;
    const char* repl;
    int result;
    const char* expected;
  } cases[] = {
      {32, "hello world", "world", "there", 1, "hello there"},
      {32, "a-b-c", "-", "+", 1, "a+b-c"},  // the first only
      {32, "hello", "xyz", "abc", 0, "hello"},
      {5, "abc", "b", "XYZ", 1, "aXYZ"},  // the 'c' no longer fits
      {5, "abc", "a", "123456", 1, "1234"},
      {4, "abc", "c", "", 1, "ab"},
      {32, "hello world", "o", "", 1, "hell world"},
      {32, "abc", "abc", "x", 1, "x"},
      {32, "abcabc", "abc", "abcabc", 1, "abcabcabc"},
      {6, "abcde", "e", "EE", 1, "abcdE"},
      {32, "abc", "abcd", "x", 0, "abc"},
      {32, "", "a", "x", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " '" << c.in << "' '" << c.old
                                    << "' -> '" << c.repl << "'");
    char buf[40];
    std::memset(buf, kCanary, sizeof buf);
    std::strcpy(buf, c.in);
    EXPECT_EQ(kz_str_replace(buf, c.size, c.old, c.repl), c.result);
    EXPECT_STREQ(buf, c.expected);
    for (size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], kCanary) << "byte " << i;
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(StrReplace, EmptyOldLeavesTheBuffer) {
  char buf[8] = "abc";
  EXPECT_EQ(kz_str_replace(buf, sizeof buf, "", "xyz"), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(StrReplace, BufferWithoutTerminatorWithinSizeIsLeftAlone) {
  struct Case {
    uint32_t size;
    const char* old;  // nullptr: the text at old_at in the buffer
    size_t old_at;
  } cases[] = {
      {3, "f", 0},      // the occurrence lies past the size
      {0, "a", 0},
      {4, nullptr, 2},  // old, taken from the buffer, runs through its last byte
      {4, nullptr, 3},  // old starts at the last byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " old at " << c.old_at);
    char small[8] = "abcdefg";
    EXPECT_EQ(kz_str_replace(small, c.size, c.old != nullptr ? c.old : small + c.old_at, "x"), 0);
    EXPECT_STREQ(small, "abcdefg");
  }
  // "abcd" fills the four bytes before a guard page; the occurrence would
  // lie in it but no string ends inside the buffer.
  kztest::GuardPage guard;
  ASSERT_TRUE(guard.ok()) << "mmap of a guard page failed";
  char* buf = guard.Tail("abcd", 4);
  EXPECT_EQ(kz_str_replace(buf, 4, "c", "x"), 0);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
}

// A search in vain writes nothing: the buffer may be read-only, whether
// its last byte ends the text or not, and however far the text reaches.
// The last of these reads end where an inaccessible page begins.
TEST_F(StrReplace, WritesNothingUnlessItReplaces) {
  kztest::GuardPage guard;
  ASSERT_TRUE(guard.ok()) << "mmap of a guard page failed";
  char* const text = guard.Tail("abc\0WXYZ", 8);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* const start = text + 8 - page;  // the page that holds the text
  ASSERT_EQ(mprotect(start, page, PROT_READ), 0);
  struct Case {
    size_t at;  // buf is text + at
    uint32_t size;
    const char* old;
  } in_vain[] = {
      {0, 8, "x"},     // not found
      {0, 8, "WXYZ"},  // only behind the terminator
      {0, 4, "abcd"},  // the last byte ends the text
      {0, 3, "a"},     // no terminator within the size
      {4, 4, "Z"},     // none either, and old in the last byte before the guard
  };
  for (const Case& c : in_vain) {
    SCOPED_TRACE(testing::Message() << "at " << c.at << " size " << c.size << " old '" << c.old
                                    << "'");
    EXPECT_EQ(kz_str_replace(text + c.at, c.size, c.old, "y"), 0);
  }
  ASSERT_EQ(mprotect(start, page, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(kz_str_replace(text, 8, "b", "Q"), 1);
  EXPECT_EQ(Bytes(text, 8), Bytes("aQc\0WXYZ", 8));  // behind the new end as it was
}

// Texts in which old's first byte abounds: every candidate but the last is
// a false one, so the search changes its way part of the way through. The
// result is the former one wherever the occurrence lies, or when there is
// none.
TEST_F(StrReplace, FindsOldAmongManyFalseStarts) {
  for (size_t n = 0; n <= 300; n += 7) {
    for (size_t m = 1; m <= 24; ++m) {
      for (const char* end : {"b", "c"}) {
        const std::string text = std::string(n, 'a') + end;
        const std::string old = std::string(m, 'a') + "b";
        std::vector<char> mine(text.begin(), text.end()), theirs;
        mine.resize(text.size() + 8, '\0');
        theirs = mine;
        const auto size = static_cast<uint32_t>(mine.size());
        const int expected = kztest::ReferenceReplace(theirs.data(), size, old.c_str(), "R");
        ASSERT_EQ(kz_str_replace(mine.data(), size, old.c_str(), "R"), expected)
            << "n " << n << " m " << m << " end " << end;
        ASSERT_TRUE(mine == theirs) << "n " << n << " m " << m << " end " << end;
      }
    }
  }
}

TEST_F(StrReplace, NullArgumentIsLogged) {
  char buf[8] = "abc";
  EXPECT_EQ(kz_str_replace(nullptr, 8, "a", "b"), 0);
  EXPECT_EQ(kz_str_replace(buf, 8, nullptr, "b"), 0);
  EXPECT_EQ(kz_str_replace(buf, 8, "a", nullptr), 0);
  EXPECT_STREQ(buf, "abc");
  const auto line = kztest::Err("kzlib-kz_str_replace-587, failed, input is NULL \n");
  EXPECT_THAT(Logs(), ElementsAre(line, line, line));
}

// A child process is denied more address space than it has, so the 32 MiB
// of scratch memory that copying the tail away would take cannot be had;
// the replacement is made all the same.
TEST_F(StrReplace, SucceedsWhenNoMemoryCanBeHad) {
  constexpr size_t kText = 32u << 20;
  constexpr uint32_t kSize = kText + 16;
  void* block = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  char* buf = static_cast<char*>(block);
  std::memset(buf, 'a', kText);
  std::memcpy(buf, "old", 3);
  buf[kText] = '\0';
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    const bool sized = statm != nullptr && std::fscanf(statm, "%ld", &pages) == 1;
    if (statm != nullptr) std::fclose(statm);
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{now + (4u << 20), now + (4u << 20)};
    if (!sized || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const int r = kz_str_replace(buf, kSize, "old", "new!");
    const bool replaced = std::memcmp(buf, "new!aaa", 7) == 0 && strnlen(buf, kSize) == kText + 1;
    _exit(r == 1 && replaced ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  munmap(block, kSize);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not replaced; 2: the limit could not be set";
}

TEST_F(StrReplace, TextTakenFromTheBufferReadsAsItStood) {
  struct Case {
    const char* in;  // NUL-separated, up to the buffer's size
    size_t in_len;
    uint32_t size;
    const char* old;
    size_t repl_at;  // repl is buf + repl_at
    const char* expected;
  } cases[] = {
      // repl in the tail still reads the tail as it was.
      {"id=7;name", 9, 16, "7", 5, "id=name;name"},
      // repl at the occurrence reads nothing: its first byte became the end.
      {"id=7;name", 9, 16, "7", 3, "id=;name"},
      // repl before the occurrence stops where it begins.
      {"abc-def", 7, 16, "-", 1, "abcbcdef"},
      // repl inside old runs on through the tail.
      {"ab<->cd", 7, 16, "<->", 4, "ab>cdcd"},
      // repl behind the terminator, and the result cut to size - 1.
      {"a-b\0XYZ", 7, 8, "-", 4, "aXYZb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.in << "' '" << c.old << "' at " << c.repl_at);
    char buf[32] = {};
    std::memcpy(buf, c.in, c.in_len);
    EXPECT_EQ(kz_str_replace(buf, c.size, c.old, buf + c.repl_at), 1);
    EXPECT_STREQ(buf, c.expected);
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

// Every place of old and of repl in a small buffer, against the reference:
// the same result and the same bytes, those past the new end and past the
// size included.
TEST_F(StrReplace, OldOrReplInsideTheBufferGiveTheFormerResult) {
  const std::string texts[] = {std::string("ab-cd-ef\0XYZW-Q", 16), std::string("--x--\0-abc", 11),
                               std::string("aaaa\0aaaa", 9)};
  const char* outside[] = {"", "-", "cd", "b-c", "ab-cd-ef", "Z", "QQQQQQQ", "a", "aa"};
  for (const std::string& text : texts) {
    for (uint32_t size = static_cast<uint32_t>(std::strlen(text.c_str())) + 1;
         size <= text.size(); ++size) {
      // old and repl each from outside or at any offset of the buffer.
      const int places = static_cast<int>(std::size(outside)) + static_cast<int>(size);
      for (int o = 0; o < places; ++o) {
        for (int r = 0; r < places; ++r) {
          // The whole text is in the array, so that a text taken from the
          // buffer may run on past its size, as in a caller's larger array.
          char mine[40] = {}, theirs[40] = {};
          std::memcpy(mine, text.data(), text.size());
          std::memcpy(theirs, text.data(), text.size());
          auto pick = [&](char* buf, int i) -> const char* {
            return i < static_cast<int>(std::size(outside)) ? outside[i]
                                                            : buf + (i - std::size(outside));
          };
          const int expected =
              kztest::ReferenceReplace(theirs, size, pick(theirs, o), pick(theirs, r));
          const int got = kz_str_replace(mine, size, pick(mine, o), pick(mine, r));
          ASSERT_EQ(got, expected) << "size " << size << " old " << o << " repl " << r;
          ASSERT_EQ(Bytes(mine, sizeof mine), Bytes(theirs, sizeof theirs))
              << "'" << text.c_str() << "' size " << size << " old " << o << " repl " << r;
        }
      }
    }
  }
}

// Two calls at once on one buffer that holds no terminator within its size
// (each alone returns 0 and changes nothing) and a thread that reads the
// buffer meanwhile. Behind the buffer, as in a caller's larger array, lie
// an occurrence of old and a terminator: a search that looked past size
// would find it there. Neither call may write the buffer or anything
// behind it, and the reader must never see a byte of it change.
TEST(StrReplaceConcurrency, FruitlessCallsOnAnUnterminatedBufferWriteNothing) {
  constexpr uint32_t kSize = 64 << 10;
  std::vector<char> block(kSize + 3, 'a');
  std::memcpy(block.data() + kSize, "QQ", 3);
  const std::vector<char> before = block;
  char* const buf = block.data();
  constexpr int kCalls = 200;
  std::atomic<int> replaced{0};
  std::atomic<int> running{2};
  auto replacer = [&]() {
    for (int n = 0; n < kCalls; ++n) replaced += kz_str_replace(buf, kSize, "QQ", "R");
    --running;
  };
  long changed = 0;  // bytes the reader saw other than 'a'
  std::thread first(replacer);
  std::thread second(replacer);
  std::thread reader([&]() {
    const volatile char* bytes = buf;
    while (running.load() > 0) {
      for (uint32_t i = kSize - 64; i < kSize; ++i) changed += bytes[i] != 'a';
    }
  });
  first.join();
  second.join();
  reader.join();
  EXPECT_EQ(replaced.load(), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(block == before) << "the buffer or the bytes behind it changed";
}

}  // namespace
