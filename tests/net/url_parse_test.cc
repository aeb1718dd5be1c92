// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kzlib.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kztest::LogLine;

// --- CheckIsUrlValid ---------------------------------------------------

TEST(CheckIsUrlValid, FindsASupportedSchemeAnywhereAndCaseSensitively) {
  struct Case {
    const char* url;
    int result;
  };
  const Case cases[] = {
      {"ftp://a", 1},
      {"http://a", 1},
      {"https://a", 1},
      {"tftp://a", 1},
      {"sftp://a", 1},  // holds "ftp://"
      {"see ftp://host/file here", 1},
      {"https://", 1},
      {"FTP://a", 0},
      {"Http://a", 0},
      {"ftp:/a", 0},
      {"ftp:a", 0},
      {"gopher://a", 0},
      {"htp://a", 0},
      {" ", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url == nullptr ? "(null)" : c.url);
    EXPECT_EQ(CheckIsUrlValid(c.url), c.result);
  }
}

// --- ParseUrlDataFromString --------------------------------------------

// The record with guard bytes on both sides, to see that nothing outside
// it is written.
struct GuardedUrlData {
  unsigned char before[32];
  UrlData data;
  unsigned char after[32];
};
static_assert(sizeof(GuardedUrlData) == 64 + sizeof(UrlData));

constexpr unsigned char kGuard = 0xA5;

bool GuardsIntact(const GuardedUrlData& g) {
  for (unsigned char b : g.before)
    if (b != kGuard) return false;
  for (unsigned char b : g.after)
    if (b != kGuard) return false;
  return true;
}

// The field holds exactly `text` and zeros up to its end.
void ExpectField(const char* name, const char (&field)[KZ_URL_FIELD_SIZE], const std::string& text) {
  SCOPED_TRACE(name);
  ASSERT_LT(text.size(), sizeof field);
  std::array<char, KZ_URL_FIELD_SIZE> expected{};
  std::memcpy(expected.data(), text.data(), text.size());
  EXPECT_EQ(std::string(field, strnlen(field, sizeof field)), text);
  EXPECT_EQ(std::memcmp(field, expected.data(), sizeof field), 0) << "bytes after the text are not all zero";
}

struct Fields {
  std::string scheme, user, password, host, port, path;
};

void ExpectFields(const UrlData& d, const Fields& f) {
  ExpectField("scheme", d.scheme, f.scheme);
  ExpectField("user", d.user, f.user);
  ExpectField("password", d.password, f.password);
  ExpectField("host", d.host, f.host);
  ExpectField("port", d.port, f.port);
  ExpectField("path", d.path, f.path);
}

class ParseUrlData : public kztest::LogCapture {
 protected:
  // Fills the record with garbage first, so the clearing shows.
  int Parse(const char* url) {
    std::memset(&g_, kGuard, sizeof g_);
    std::memset(&g_.data, 'X', sizeof g_.data);
    return ParseUrlDataFromString(url, &g_.data);
  }
  GuardedUrlData g_;
};

TEST_F(ParseUrlData, SplitsEachPartIntoItsFieldOrFailsWithItsMessage) {
  struct Case {
    const char* url;
    int result;
    Fields fields;
    const char* error;  // the one line logged at error level, or null
  };
  const Case cases[] = {
      {"ftp://bob:secret@10.0.0.1:21/dir/file.bin", 0,
       {"ftp", "bob", "secret", "10.0.0.1", "21", "dir/file.bin"}, nullptr},
      {"tftp://10.0.0.1", 0, {"tftp", "", "", "10.0.0.1", "", ""}, nullptr},
      {"http://h/", 0, {"http", "", "", "h", "", ""}, nullptr},
      {"ftp://host:/", 0, {"ftp", "", "", "host", "", ""}, nullptr},
      {"https://u@h:8443/a/b?q=1", 0, {"https", "u", "", "h", "8443", "a/b?q=1"}, nullptr},
      {"ftp://:pw@h", 0, {"ftp", "", "pw", "h", "", ""}, nullptr},
      {"ftp://user:@h", 0, {"ftp", "user", "", "h", "", ""}, nullptr},
      {"ftp://@h", 0, {"ftp", "", "", "h", "", ""}, nullptr},
      {"ftp://:@h", 0, {"ftp", "", "", "h", "", ""}, nullptr},
      // Only the first ':' splits user information and host.
      {"ftp://a:b:c@h:1:2/x/y", 0, {"ftp", "a", "b:c", "h", "1:2", "x/y"}, nullptr},
      // The first at sign of the whole rest splits it, even in the path.
      {"ftp://host/a@b", 0, {"ftp", "host/a", "", "b", "", ""}, nullptr},
      {"ftp://u@h/p@q", 0, {"ftp", "u", "", "h", "", "p@q"}, nullptr},
      // A bracketed IPv6 host is split at its first ':'.
      {"ftp://[::1]:21/", 0, {"ftp", "", "", "[", ":1]:21", ""}, nullptr},
      // The first "://" ends the scheme; later ones belong to the rest.
      {"ftp://a://b", 0, {"ftp", "", "", "a", "", "/b"}, nullptr},
      {"x y://h", 0, {"x y", "", "", "h", "", ""}, nullptr},

      {"host/path", -1, {}, "ParseUrlDataFromString: :// no find"},
      {"ftp:/host", -1, {}, "ParseUrlDataFromString: :// no find"},
      {"://host", -1, {}, "ParseUrlDataFromString: header is NULL"},
      {"ftp://", -1, {"ftp", "", "", "", "", ""}, "ParseUrlDataFromString: URL is NULL1"},
      {"ftp://bob@", -1, {"ftp", "bob", "", "", "", ""}, "ParseUrlDataFromString: URL is NULL2"},
      {"ftp://bob:pw@", -1, {"ftp", "bob", "pw", "", "", ""},
       "ParseUrlDataFromString: URL is NULL2"},
      {"ftp://@", -1, {"ftp", "", "", "", "", ""}, "ParseUrlDataFromString: URL is NULL2"},
      {"ftp:///index", -1, {"ftp", "", "", "", "", ""}, "ParseUrlDataFromString: URL is NULL4"},
      {"ftp://u:p@/x", -1, {"ftp", "u", "p", "", "", ""}, "ParseUrlDataFromString: URL is NULL4"},
      {"ftp://:21/x", -1, {"ftp", "", "", "", "", ""}, "ParseUrlDataFromString: URL is NULL3"},
      {"ftp://u@:21", -1, {"ftp", "u", "", "", "", ""}, "ParseUrlDataFromString: URL is NULL3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    kztest::ClearLogs();
    EXPECT_EQ(Parse(c.url), c.result);
    ExpectFields(g_.data, c.fields);
    EXPECT_TRUE(GuardsIntact(g_));
    if (c.error == nullptr) {
      EXPECT_THAT(Logs(), IsEmpty());
    } else {
      EXPECT_THAT(Logs(), ElementsAre(kztest::Err(c.error)));
    }
  }
}

TEST_F(ParseUrlData, RefusesBadArgumentsAndLengthsSilentlyLeavingTheRecord) {
  const std::string too_long = "ftp://h/" + std::string(1024 - 8, 'p');
  ASSERT_EQ(too_long.size(), 1024u);
  for (const char* url : {static_cast<const char*>(nullptr), "", too_long.c_str()}) {
    SCOPED_TRACE(url == nullptr ? "(null)" : std::to_string(std::strlen(url)) + " bytes");
    EXPECT_EQ(Parse(url), -1);
    for (size_t i = 0; i < sizeof g_.data; ++i)
      ASSERT_EQ(reinterpret_cast<const char*>(&g_.data)[i], 'X') << "byte " << i;
    EXPECT_TRUE(GuardsIntact(g_));
  }
  EXPECT_EQ(ParseUrlDataFromString("ftp://h", nullptr), -1);
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(ParseUrlData, AcceptsA1023ByteUrlAndCutsEachPartTo127Bytes) {
  const std::string url = "ftp://h/" + std::string(1023 - 8, 'p');
  ASSERT_EQ(url.size(), 1023u);
  EXPECT_EQ(Parse(url.c_str()), 0);
  ExpectFields(g_.data, {"ftp", "", "", "h", "", std::string(127, 'p')});
  EXPECT_TRUE(GuardsIntact(g_));
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(ParseUrlData, CutsEveryOverlongFieldTo127BytesAndLeavesTheInput) {
  const std::string s(130, 's'), u(128, 'u'), w(200, 'w'), h(127, 'h'), p(129, '9'), f(150, 'f');
  const std::string url = s + "://" + u + ":" + w + "@" + h + ":" + p + "/" + f;
  const std::string copy = url;
  EXPECT_EQ(Parse(url.c_str()), 0);
  ExpectFields(g_.data, {s.substr(0, 127), u.substr(0, 127), w.substr(0, 127), h, p.substr(0, 127),
                         f.substr(0, 127)});
  EXPECT_TRUE(GuardsIntact(g_));
  EXPECT_EQ(url, copy);
  EXPECT_THAT(Logs(), IsEmpty());
}

// --- kz_get_username_from_url / kz_get_username_from_sipAddr -----------

constexpr char kCanary = '#';
constexpr size_t kUserBufSize = 32;

struct UserCase {
  const char* text;
  int nBufSize;
  int result;
  const char* written;  // the bytes written (no terminator follows them)
  const char* warning;  // the one line logged at warning level, or null
};

using UserFn = int (*)(const char*, char*, int);

class UsernameFrom : public kztest::LogCapture {
 protected:
  // Every byte after the written ones must still hold the canary: no
  // terminator, and nothing at or past nBufSize.
  void Check(UserFn fn, const UserCase& c) {
    SCOPED_TRACE(std::string(c.text) + " / nBufSize " + std::to_string(c.nBufSize));
    kztest::ClearLogs();
    std::array<char, kUserBufSize> buf;
    buf.fill(kCanary);
    EXPECT_EQ(fn(c.text, buf.data(), c.nBufSize), c.result);
    std::array<char, kUserBufSize> expected;
    expected.fill(kCanary);
    std::memcpy(expected.data(), c.written, std::strlen(c.written));
    EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(expected.data(), expected.size()));
    if (c.warning == nullptr) {
      EXPECT_THAT(Logs(), IsEmpty());
    } else {
      EXPECT_THAT(Logs(), ElementsAre(kztest::Warn(c.warning)));
    }
  }
};

TEST_F(UsernameFrom, UrlCopiesTheUserPartAsRawBytes) {
  const UserCase cases[] = {
      {"sip:alice@example.com", 16, 0, "alice", nullptr},
      {"<sip:alice@example.com>", 16, 0, "alice", nullptr},
      {"\"Alice\" <sip:alice@example.com>;tag=1", 16, 0, "alice", nullptr},
      {"tel:+123>", 16, 0, "+123", nullptr},
      {"<tel:+123>", 16, 0, "+123", nullptr},
      {"sips:carol@example.com", 16, 0, "sips:carol", nullptr},
      {"alice@example.com", 16, 0, "alice", nullptr},
      {"bob>", 16, 0, "bob", nullptr},
      // "sip:" is looked for before "tel:", wherever each stands.
      {"tel:1@x sip:bob@y", 16, 0, "bob", nullptr},
      // An at sign ends the part before a '>' does.
      {"sip:a>b@c", 16, 0, "a>b", nullptr},
      {"<sip:bob>", 16, 0, "bob", nullptr},
      {"sip:@example.com", 16, 0, "", nullptr},
      {"sip:alice@h", 5, 0, "alice", nullptr},
      {"sip:alice@h", 3, 0, "ali", "kz_get_username_from_url: nLen 5 is invalid, nBufSize is 3"},
      {"sip:alice@h", 1, 0, "a", "kz_get_username_from_url: nLen 5 is invalid, nBufSize is 1"},
      {"sip:alice", 16, -1, "", nullptr},
      {"alice", 16, -1, "", nullptr},
      {"sip:alice@h", 0, -1, "", nullptr},
      {"sip:alice@h", -4, -1, "", nullptr},
      {"", 16, -1, "", nullptr},
  };
  for (const UserCase& c : cases) Check(kz_get_username_from_url, c);
}

TEST_F(UsernameFrom, SipAddrCopiesTheTextBeforeTheFirstAtSign) {
  const UserCase cases[] = {
      {"alice@example.com", 16, 0, "alice", nullptr},
      {"sip:alice@example.com", 16, 0, "sip:alice", nullptr},
      {"a@b@c", 16, 0, "a", nullptr},
      {"a>b@c", 16, 0, "a>b", nullptr},
      {"@example.com", 16, 0, "", nullptr},
      {"alice@h", 5, 0, "alice", nullptr},
      {"alice@h", 3, 0, "ali", "kz_get_username_from_sipAddr: nLen 5 is invalid, nBufSize is 3"},
      {"alice", 16, -1, "", nullptr},
      {"alice>", 16, -1, "", nullptr},
      {"alice@h", 0, -1, "", nullptr},
      {"alice@h", -1, -1, "", nullptr},
      {"", 16, -1, "", nullptr},
  };
  for (const UserCase& c : cases) Check(kz_get_username_from_sipAddr, c);
}

TEST_F(UsernameFrom, NullArgumentsAreRefusedSilently) {
  for (UserFn fn : {kz_get_username_from_url, kz_get_username_from_sipAddr}) {
    std::array<char, kUserBufSize> buf;
    buf.fill(kCanary);
    EXPECT_EQ(fn(nullptr, buf.data(), 16), -1);
    EXPECT_EQ(fn("sip:alice@h", nullptr, 16), -1);
    EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(kUserBufSize, kCanary));
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(UsernameFrom, LongUserPartFillsTheWholeBufferAndLogsItsLength) {
  const std::string url = "sip:" + std::string(300, 'u') + "@h";
  std::array<char, kUserBufSize> buf;
  buf.fill(kCanary);
  EXPECT_EQ(kz_get_username_from_url(url.c_str(), buf.data(), 20), 0);
  EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(20, 'u') + std::string(12, kCanary));
  EXPECT_THAT(Logs(), ElementsAre(kztest::Warn(
                          "kz_get_username_from_url: nLen 300 is invalid, nBufSize is 20")));
}

}  // namespace
