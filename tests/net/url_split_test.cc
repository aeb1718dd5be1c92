// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kzlib.h"
#include "support/log_capture.h"

namespace {

using Part = std::optional<std::string>;  // nullopt: absent
constexpr std::nullopt_t kNone = std::nullopt;

struct Views {
  Part scheme = kNone, user = kNone, password = kNone, host = kNone, port = kNone, path = kNone,
       query = kNone, fragment = kNone;
  int32_t port_value = -1;
};

kz_url_parts_t FreshParts() {
  kz_url_parts_t parts;
  std::memset(&parts, 0x5A, sizeof parts);  // garbage the call must replace
  parts.size = sizeof parts;
  return parts;
}

void ExpectView(const char* name, const std::string& text, const kz_url_view_t& view, const Part& want) {
  SCOPED_TRACE(name);
  if (!want) {
    EXPECT_EQ(view.len, KZ_URL_ABSENT);
    EXPECT_EQ(view.off, 0u);
    return;
  }
  ASSERT_NE(view.len, KZ_URL_ABSENT);
  ASSERT_LE(view.off, text.size());
  ASSERT_LE(view.len, text.size() - view.off);
  EXPECT_EQ(text.substr(view.off, view.len), *want);
}

void ExpectViews(const std::string& text, const kz_url_parts_t& parts, const Views& v) {
  EXPECT_EQ(parts.size, sizeof parts);
  ExpectView("scheme", text, parts.scheme, v.scheme);
  ExpectView("user", text, parts.user, v.user);
  ExpectView("password", text, parts.password, v.password);
  ExpectView("host", text, parts.host, v.host);
  ExpectView("port", text, parts.port, v.port);
  ExpectView("path", text, parts.path, v.path);
  ExpectView("query", text, parts.query, v.query);
  ExpectView("fragment", text, parts.fragment, v.fragment);
  EXPECT_EQ(parts.port_value, v.port_value);
}

struct SplitCase {
  std::string url;
  Views views;
};

class UrlSplit : public kztest::LogCapture {
 protected:
  void TearDown() override { EXPECT_TRUE(Logs().empty()) << "kz_url_split logs nothing"; }
};

TEST_F(UrlSplit, GivesEachPartAsAViewTellingAbsentFromEmpty) {
  const SplitCase cases[] = {
      {"ftp://bob:secret@10.0.0.1:21/dir/file.bin",
       {"ftp", "bob", "secret", "10.0.0.1", "21", "/dir/file.bin", kNone, kNone, 21}},
      {"tftp://10.0.0.1", {"tftp", kNone, kNone, "10.0.0.1", kNone, kNone, kNone, kNone}},
      {"http://h/", {"http", kNone, kNone, "h", kNone, "/", kNone, kNone}},
      {"http://h:/", {"http", kNone, kNone, "h", "", "/", kNone, kNone, -1}},
      {"http://h:0", {"http", kNone, kNone, "h", "0", kNone, kNone, kNone, 0}},
      {"http://h:00080/", {"http", kNone, kNone, "h", "00080", "/", kNone, kNone, 80}},
      {"http://h:65535", {"http", kNone, kNone, "h", "65535", kNone, kNone, kNone, 65535}},
      {"http://h/?", {"http", kNone, kNone, "h", kNone, "/", "", kNone}},
      {"http://h?", {"http", kNone, kNone, "h", kNone, kNone, "", kNone}},
      {"http://h#", {"http", kNone, kNone, "h", kNone, kNone, kNone, ""}},
      {"http://h/p?q=1&r=2#frag", {"http", kNone, kNone, "h", kNone, "/p", "q=1&r=2", "frag"}},
      // The query comes only before the fragment; later '?' and '#' are
      // bytes of the part they stand in.
      {"http://h/p#a?b", {"http", kNone, kNone, "h", kNone, "/p", kNone, "a?b"}},
      {"http://h/p?a?b#c#d", {"http", kNone, kNone, "h", kNone, "/p", "a?b", "c#d"}},
      {"http://h?x=1", {"http", kNone, kNone, "h", kNone, kNone, "x=1", kNone}},
      {"http://h:8080#top", {"http", kNone, kNone, "h", "8080", kNone, kNone, "top", 8080}},
      // User information: absent, empty, or with an empty password.
      {"ftp://@h", {"ftp", "", kNone, "h", kNone, kNone, kNone, kNone}},
      {"ftp://:@h", {"ftp", "", "", "h", kNone, kNone, kNone, kNone}},
      {"ftp://u:@h", {"ftp", "u", "", "h", kNone, kNone, kNone, kNone}},
      {"ftp://:pw@h", {"ftp", "", "pw", "h", kNone, kNone, kNone, kNone}},
      {"ftp://user:p@ss@example.com/f", {"ftp", "user", "p@ss", "example.com", kNone, "/f", kNone, kNone}},
      {"ftp://a:b:c@h:1/x/y", {"ftp", "a", "b:c", "h", "1", "/x/y", kNone, kNone, 1}},
      {"http://example.com/p?email=a@b.c", {"http", kNone, kNone, "example.com", kNone, "/p", "email=a@b.c", kNone}},
      {"ftp://prov%40example.com:s3cr3t@192.0.2.5/cfg/kz.xml",
       {"ftp", "prov%40example.com", "s3cr3t", "192.0.2.5", kNone, "/cfg/kz.xml", kNone, kNone}},
      // IPv6: the text inside the brackets, the zone as written.
      {"http://[2001:db8::1]:8080/p", {"http", kNone, kNone, "2001:db8::1", "8080", "/p", kNone, kNone, 8080}},
      {"http://[fe80::1%25eth0]/", {"http", kNone, kNone, "fe80::1%25eth0", kNone, "/", kNone, kNone}},
      {"http://[::1]:/x", {"http", kNone, kNone, "::1", "", "/x", kNone, kNone}},
      // Backslashes, '|' and escapes after the authority are the path's.
      {"http://h/a\\b|c%20d", {"http", kNone, kNone, "h", kNone, "/a\\b|c%20d", kNone, kNone}},
      {"ftp://a://b", {"ftp", kNone, kNone, "a", "", "//b", kNone, kNone}},
      {"x y://h", {"x y", kNone, kNone, "h", kNone, kNone, kNone, kNone}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.url);
    kz_url_parts_t parts = FreshParts();
    ASSERT_EQ(kz_url_split(c.url.data(), c.url.size(), &parts), KZ_URL_OK);
    ExpectViews(c.url, parts, c.views);
  }
}

// The length is the caller's: no terminator is looked for, and nothing past
// len is read (the bytes after it here would change every part).
TEST_F(UrlSplit, ReadsExactlyLenBytes) {
  const std::string text = "http://u@host:81/p?q#f" "@evil:1/x";
  const size_t len = text.size() - 9;
  kz_url_parts_t parts = FreshParts();
  ASSERT_EQ(kz_url_split(text.data(), len, &parts), KZ_URL_OK);
  ExpectViews(text.substr(0, len), parts, {"http", "u", kNone, "host", "81", "/p", "q", "f", 81});

  const std::string whole = "ftp://h/x";
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    kz_url_parts_t cut = FreshParts();
    const int code = kz_url_split(whole.data(), n, &cut);
    EXPECT_EQ(code, n == 0 ? KZ_URL_EEMPTY : n < 6 ? KZ_URL_ENOSEP : n == 6 ? KZ_URL_ENOHOST : KZ_URL_OK);
  }
}

// URLs as object stores and update servers sign them: a path and a query
// of 64 KiB each.
TEST_F(UrlSplit, SplitsUrlsOfAnyLength) {
  const std::string path = "/" + std::string(64 * 1024 - 1, 'p');
  const std::string query = "X-Signature=" + std::string(64 * 1024 - 12, 's');
  const std::string url = "https://updates.example.com:8443" + path + "?" + query + "#" + path;
  kz_url_parts_t parts = FreshParts();
  ASSERT_EQ(kz_url_split(url.data(), url.size(), &parts), KZ_URL_OK);
  ExpectViews(url, parts, {"https", kNone, kNone, "updates.example.com", "8443", path, query, path, 8443});

  // A host and a user of 64 KiB are views like any other.
  const std::string host(64 * 1024, 'h');
  const std::string long_user = "ftp://" + host + "@" + host;
  ASSERT_EQ(kz_url_split(long_user.data(), long_user.size(), &parts), KZ_URL_OK);
  ExpectViews(long_user, parts, {"ftp", host, kNone, host, kNone, kNone, kNone, kNone});
}

struct CodeCase {
  std::string url;
  int code;
  Views views;  // what stays set
};

TEST_F(UrlSplit, RefusesEachFaultWithItsCodeKeepingThePartsFoundBefore) {
  const Views none{};
  const CodeCase cases[] = {
      {"", KZ_URL_EEMPTY, none},
      {"host/path", KZ_URL_ENOSEP, none},
      {"ftp:/h", KZ_URL_ENOSEP, none},
      {"://host", KZ_URL_ENOSCHEME, none},
      {"ftp://", KZ_URL_ENOHOST, {"ftp", kNone, kNone, ""}},
      {"ftp://bob@", KZ_URL_ENOHOST, {"ftp", "bob", kNone, ""}},
      {"ftp:///index", KZ_URL_ENOHOST, {"ftp", kNone, kNone, ""}},
      {"ftp://u:p@/x", KZ_URL_ENOHOST, {"ftp", "u", "p", ""}},
      {"ftp://:21/x", KZ_URL_ENOHOST, {"ftp", kNone, kNone, ""}},
      {"http://evil.example\\@good.example/", KZ_URL_EBACKSLASH, {"http"}},
      {"http://a b/", KZ_URL_EHOSTCHAR, {"http"}},
      {"http://u@a%2eb/", KZ_URL_EHOSTCHAR, {"http", "u"}},
      {"http://[2001:db8::1/x", KZ_URL_EIPV6_UNCLOSED, {"http"}},
      {"http://[2001:db8::1]x/", KZ_URL_EIPV6_TRAILING, {"http"}},
      {"http://[]:80/", KZ_URL_EIPV6_EMPTY, {"http"}},
      {"http://[evil.com]/", KZ_URL_EIPV6, {"http"}},
      {"http://[fe80::1%eth0]/", KZ_URL_EIPV6, {"http"}},
      {"http://h:65536/", KZ_URL_EPORT, {"http", kNone, kNone, "h"}},
      {"http://h:123456/", KZ_URL_EPORT, {"http", kNone, kNone, "h"}},
      {"http://h:8o/", KZ_URL_EPORT, {"http", kNone, kNone, "h"}},
      {"http://[::1]:-1/", KZ_URL_EPORT, {"http", kNone, kNone, "::1"}},
      // A control character anywhere, an embedded NUL too, comes first.
      {"http://h\r\nX/p", KZ_URL_ECONTROL, none},
      {std::string("http://h/p\0q", 12), KZ_URL_ECONTROL, none},
      {std::string("\0", 1), KZ_URL_ECONTROL, none},
      {"ftp:\x7f", KZ_URL_ECONTROL, none},
      {"://h\t", KZ_URL_ECONTROL, none},
      {"http://h:99999/#\x1f", KZ_URL_ECONTROL, none},
      {"http://a\\b\x01", KZ_URL_ECONTROL, none},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.url);
    kz_url_parts_t parts = FreshParts();
    EXPECT_EQ(kz_url_split(c.url.data(), c.url.size(), &parts), c.code);
    ExpectViews(c.url, parts, c.views);
  }
}

TEST_F(UrlSplit, TakesOnlyRecordsItCanFill) {
  struct Newer {
    kz_url_parts_t known;
    uint64_t more[3];
  };
  const char url[] = "http://h:1/p";
  {
    // A newer header's record with its tail zero: filled as far as this
    // library knows it, and told so by size.
    Newer newer{};
    newer.known.size = sizeof newer;
    ASSERT_EQ(kz_url_split(url, sizeof url - 1, &newer.known), KZ_URL_OK);
    ExpectViews(url, newer.known, {"http", kNone, kNone, "h", "1", "/p", kNone, kNone, 1});
    for (uint64_t m : newer.more) EXPECT_EQ(m, 0u);
  }
  // Refused, with nothing written: a tail the library cannot fill, a
  // record shorter than its own, and NULL arguments.
  for (uint32_t size : {uint32_t{0}, uint32_t{4}, uint32_t{sizeof(kz_url_parts_t) - 1},
                        uint32_t{sizeof(Newer)}}) {
    SCOPED_TRACE(size);
    Newer newer;
    std::memset(&newer, 0x5A, sizeof newer);
    newer.known.size = size;
    const Newer before = newer;
    EXPECT_EQ(kz_url_split(url, sizeof url - 1, &newer.known), KZ_URL_ERECORD);
    EXPECT_EQ(std::memcmp(&newer, &before, sizeof newer), 0);
  }
  kz_url_parts_t parts = FreshParts();
  const kz_url_parts_t before = parts;
  EXPECT_EQ(kz_url_split(nullptr, 0, &parts), KZ_URL_EINVAL);
  EXPECT_EQ(kz_url_split(url, sizeof url - 1, nullptr), KZ_URL_EINVAL);
  EXPECT_EQ(std::memcmp(&parts, &before, sizeof parts), 0);
}

TEST(UrlStrerror, GivesASentenceForEachCodeAndUnknownErrorOtherwise) {
  std::vector<std::string> seen;
  for (int code = KZ_URL_OK; code <= KZ_URL_ENOSPC; ++code) {
    SCOPED_TRACE(code);
    const char* text = kz_url_strerror(code);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 5u);
    EXPECT_STRNE(text, "unknown error");
    for (const std::string& other : seen) EXPECT_NE(other, text);
    seen.emplace_back(text);
  }
  EXPECT_STREQ(kz_url_strerror(KZ_URL_OK), "success");
  EXPECT_STREQ(kz_url_strerror(KZ_URL_EPORT), "invalid port");
  for (int code : {-1, KZ_URL_ENOSPC + 1, 1000, INT_MAX, INT_MIN}) EXPECT_STREQ(kz_url_strerror(code), "unknown error");
}

// --- kz_url_decode -------------------------------------------------------

constexpr char kCanary = '#';

struct DecodeCase {
  std::string src;
  int code;
  std::string decoded;  // for KZ_URL_OK
};

TEST(UrlDecode, DecodesEscapesInEitherCaseAndLeavesPlus) {
  const DecodeCase cases[] = {
      {"", KZ_URL_OK, ""},
      {"plain", KZ_URL_OK, "plain"},
      {"prov%40example.com", KZ_URL_OK, "prov@example.com"},
      {"%2f%2F%7e%7E", KZ_URL_OK, "//~~"},
      {"a+b%20c", KZ_URL_OK, "a+b c"},
      {"%25%32%35", KZ_URL_OK, "%25"},  // decoded once, not twice
      {"fe80::1%25eth0", KZ_URL_OK, "fe80::1%eth0"},
      {"%ff%80", KZ_URL_OK, "\xff\x80"},
      {"%", KZ_URL_EESCAPE, ""},
      {"ab%4", KZ_URL_EESCAPE, ""},
      {"%4g", KZ_URL_EESCAPE, ""},
      {"%g4", KZ_URL_EESCAPE, ""},
      {"% 20", KZ_URL_EESCAPE, ""},
      {"%+1", KZ_URL_EESCAPE, ""},
      {"a%00b", KZ_URL_ENUL, ""},
      {std::string("a\0b", 3), KZ_URL_ENUL, ""},
      // The first fault in the text's order gives the code.
      {std::string("a\0%zz", 5), KZ_URL_ENUL, ""},
      {std::string("%zz\0", 4), KZ_URL_EESCAPE, ""},
      {std::string("%4\0", 3), KZ_URL_EESCAPE, ""},
      {std::string("%00%zz", 6), KZ_URL_ENUL, ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.src);
    char out[32];
    std::memset(out, kCanary, sizeof out);
    size_t n = 999;
    EXPECT_EQ(kz_url_decode(c.src.data(), c.src.size(), out, sizeof out, &n), c.code);
    if (c.code == KZ_URL_OK) {
      EXPECT_EQ(n, c.decoded.size());
      EXPECT_EQ(std::string(out, n + 1), c.decoded + '\0');
      EXPECT_EQ(out[n + 1], kCanary);
    } else {
      EXPECT_EQ(n, 999u) << "out_len is set on success and for KZ_URL_ENOSPC only";
      EXPECT_EQ(out[0], kCanary) << "a failed call writes nothing";
    }
  }
}

TEST(UrlDecode, CountsTheTerminatorAndWritesNothingPastSize) {
  const std::string src = "a%41b%42";  // "aAbB"
  for (size_t size = 0; size <= 6; ++size) {
    SCOPED_TRACE(size);
    char out[8];
    std::memset(out, kCanary, sizeof out);
    size_t n = 0;
    const int code = kz_url_decode(src.data(), src.size(), out, size, &n);
    EXPECT_EQ(n, 4u);
    if (size >= 5) {
      EXPECT_EQ(code, KZ_URL_OK);
      EXPECT_EQ(std::string(out, 5), std::string("aAbB", 5));
    } else {
      EXPECT_EQ(code, KZ_URL_ENOSPC);
      EXPECT_EQ(out[0], kCanary);
    }
    for (size_t i = 5; i < sizeof out; ++i) EXPECT_EQ(out[i], kCanary);
  }
  // The length alone, asked with no buffer.
  size_t n = 0;
  EXPECT_EQ(kz_url_decode(src.data(), src.size(), nullptr, 0, &n), KZ_URL_ENOSPC);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(kz_url_decode(src.data(), src.size(), nullptr, 5, &n), KZ_URL_EINVAL);
  EXPECT_EQ(kz_url_decode(nullptr, 0, nullptr, 0, &n), KZ_URL_EINVAL);
  char out[8];
  EXPECT_EQ(kz_url_decode(src.data(), src.size(), out, sizeof out, nullptr), KZ_URL_OK);
  EXPECT_STREQ(out, "aAbB");
}

TEST(UrlDecode, DecodesInPlace) {
  char text[] = "%2Fpub%2Ffirmware%20v2";
  size_t n = 0;
  ASSERT_EQ(kz_url_decode(text, sizeof text - 1, text, sizeof text, &n), KZ_URL_OK);
  EXPECT_STREQ(text, "/pub/firmware v2");
  EXPECT_EQ(n, std::strlen("/pub/firmware v2"));
}

// The split's views decode into what an application hands on: a user name
// with an at sign, a zone the C library reads.
TEST(UrlDecode, DecodesTheSplitsViews) {
  const std::string url = "ftp://prov%40example.com:p%3Ass@[fe80::1%25eth0]/a%20b";
  kz_url_parts_t parts = FreshParts();
  ASSERT_EQ(kz_url_split(url.data(), url.size(), &parts), KZ_URL_OK);
  const auto decoded = [&](const kz_url_view_t& v) {
    char out[64];
    size_t n = 0;
    EXPECT_EQ(kz_url_decode(url.data() + v.off, v.len, out, sizeof out, &n), KZ_URL_OK);
    return std::string(out, n);
  };
  EXPECT_EQ(decoded(parts.user), "prov@example.com");
  EXPECT_EQ(decoded(parts.password), "p:ss");
  EXPECT_EQ(decoded(parts.host), "fe80::1%eth0");
  EXPECT_EQ(decoded(parts.path), "/a b");
}

}  // namespace
