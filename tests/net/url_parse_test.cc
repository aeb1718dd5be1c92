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

// One row of a table: the URL, the result, every field, and the one line
// logged at error level (or none).
struct UrlCase {
  std::string url;
  int result;
  Fields fields;
  const char* error;
};

class ParseUrlData : public kztest::LogCapture {
 protected:
  // Fills the record with garbage first, so the clearing shows.
  int Parse(const char* url) {
    std::memset(&g_, kGuard, sizeof g_);
    std::memset(&g_.data, 'X', sizeof g_.data);
    return ParseUrlDataFromString(url, &g_.data);
  }
  void Check(const UrlCase& c) {
    SCOPED_TRACE(c.url);
    kztest::ClearLogs();
    EXPECT_EQ(Parse(c.url.c_str()), c.result);
    ExpectFields(g_.data, c.fields);
    EXPECT_TRUE(GuardsIntact(g_));
    if (c.error == nullptr) {
      EXPECT_THAT(Logs(), IsEmpty());
    } else {
      EXPECT_THAT(Logs(), ElementsAre(kztest::Err(c.error)));
    }
  }
  GuardedUrlData g_;
};

TEST_F(ParseUrlData, SplitsEachPartIntoItsFieldOrFailsWithItsMessage) {
  const UrlCase cases[] = {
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
      // The first ':' splits the user information, the first ':' the host.
      {"ftp://a:b:c@h:1/x/y", 0, {"ftp", "a", "b:c", "h", "1", "x/y"}, nullptr},
      {"ftp://u@h/p@q", 0, {"ftp", "u", "", "h", "", "p@q"}, nullptr},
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
  for (const UrlCase& c : cases) Check(c);
}

// Locations as configuration files, provisioning servers and firmware
// update services write them.
TEST_F(ParseUrlData, SplitsRealUrlsAtTheEndOfTheirAuthority) {
  const std::string signature(64, 'c');
  const std::string signed_url =
      "https://updates.example.com:8443/firmware/kz-3100/3.2.1/kz-3100-3.2.1.bin"
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20260101%2Fs3"
      "&X-Amz-Expires=3600&X-Amz-Signature=" + signature;
  const UrlCase cases[] = {
      // A bracketed IPv6 host is the text inside the brackets, as written.
      {"http://[2001:db8::1]:8080/p", 0, {"http", "", "", "2001:db8::1", "8080", "p"}, nullptr},
      {"ftp://[::1]:21/", 0, {"ftp", "", "", "::1", "21", ""}, nullptr},
      {"https://[2001:db8::7]/fw/image.bin", 0,
       {"https", "", "", "2001:db8::7", "", "fw/image.bin"}, nullptr},
      {"tftp://[2001:db8::1]", 0, {"tftp", "", "", "2001:db8::1", "", ""}, nullptr},
      {"http://[2001:db8::1]:/x", 0, {"http", "", "", "2001:db8::1", "", "x"}, nullptr},
      {"http://[fe80::1%25eth0]:8080/", 0, {"http", "", "", "fe80::1%25eth0", "8080", ""}, nullptr},
      {"ftp://admin:pw@[2001:db8::2]:2121/pub", 0,
       {"ftp", "admin", "pw", "2001:db8::2", "2121", "pub"}, nullptr},
      // The user information ends at the last at sign of the authority.
      {"ftp://user:p@ss@example.com/f", 0, {"ftp", "user", "p@ss", "example.com", "", "f"}, nullptr},
      {"http://a@b@example.com/", 0, {"http", "a@b", "", "example.com", "", ""}, nullptr},
      {"ftp://prov%40example.com:s3cr3t@192.0.2.5/cfg/kz.xml", 0,
       {"ftp", "prov%40example.com", "s3cr3t", "192.0.2.5", "", "cfg/kz.xml"}, nullptr},
      // At signs after the authority belong to the path.
      {"http://example.com/p?email=a@b.c", 0,
       {"http", "", "", "example.com", "", "p?email=a@b.c"}, nullptr},
      {"ftp://host/a@b", 0, {"ftp", "", "", "host", "", "a@b"}, nullptr},
      {"http://u@example.com/x#frag@y", 0, {"http", "u", "", "example.com", "", "x#frag@y"}, nullptr},
      // A "?" or "#" ends the authority too; the path then starts with it.
      {"http://example.com?x=1", 0, {"http", "", "", "example.com", "", "?x=1"}, nullptr},
      {"http://example.com:8080?x=1", 0, {"http", "", "", "example.com", "8080", "?x=1"}, nullptr},
      {"http://example.com#top", 0, {"http", "", "", "example.com", "", "#top"}, nullptr},
      {"http://u:p@192.0.2.1?q=a@b", 0, {"http", "u", "p", "192.0.2.1", "", "?q=a@b"}, nullptr},
      {"https://example.com/?a=1", 0, {"https", "", "", "example.com", "", "?a=1"}, nullptr},
      // A backslash after the authority is a byte of the path.
      {"http://example.com/a\\b", 0, {"http", "", "", "example.com", "", "a\\b"}, nullptr},
      // Ports: up to five digits, at most 65535.
      {"http://192.0.2.1:65535/", 0, {"http", "", "", "192.0.2.1", "65535", ""}, nullptr},
      {"http://192.0.2.1:00080/", 0, {"http", "", "", "192.0.2.1", "00080", ""}, nullptr},
      {"http://192.0.2.10/fw/kz-3100-3.2.1.bin?token=9f86d081884c7d65", 0,
       {"http", "", "", "192.0.2.10", "", "fw/kz-3100-3.2.1.bin?token=9f86d081884c7d65"}, nullptr},
      // A signed firmware URL longer than the path field: refused with the
      // host in place, so the caller does not fetch another file.
      {signed_url, -1, {"https", "", "", "updates.example.com", "8443", ""},
       "ParseUrlDataFromString: path is longer than 127 bytes"},
  };
  for (const UrlCase& c : cases) Check(c);
}

TEST_F(ParseUrlData, RefusesAnAuthorityThatCannotBeReadOneWay) {
  constexpr const char* kBackslash = "ParseUrlDataFromString: backslash in authority";
  constexpr const char* kBadPort = "ParseUrlDataFromString: invalid port";
  const UrlCase cases[] = {
      // A WHATWG parser reads the backslash as "/": the host would differ.
      {"http://evil.example\\@good.example/", -1, {"http", "", "", "", "", ""}, kBackslash},
      {"http://example.com\\x", -1, {"http", "", "", "", "", ""}, kBackslash},
      {"http://u\\:p@example.com/", -1, {"http", "", "", "", "", ""}, kBackslash},
      {"http://example.com:80\\?x", -1, {"http", "", "", "", "", ""}, kBackslash},
      {"http://example.com:99999/", -1, {"http", "", "", "example.com", "", ""}, kBadPort},
      {"http://example.com:65536/", -1, {"http", "", "", "example.com", "", ""}, kBadPort},
      {"http://example.com:123456/", -1, {"http", "", "", "example.com", "", ""}, kBadPort},
      {"http://example.com:abc/", -1, {"http", "", "", "example.com", "", ""}, kBadPort},
      {"http://example.com:-1/", -1, {"http", "", "", "example.com", "", ""}, kBadPort},
      {"http://example.com: 80/", -1, {"http", "", "", "example.com", "", ""}, kBadPort},
      {"http://example.com:80:1/", -1, {"http", "", "", "example.com", "", ""}, kBadPort},
      {"http://[2001:db8::1]:99999/", -1, {"http", "", "", "2001:db8::1", "", ""}, kBadPort},
      {"http://[2001:db8::1]:80:1/", -1, {"http", "", "", "2001:db8::1", "", ""}, kBadPort},
      // A password holding "#" unencoded ends the authority early: loudly.
      {"ftp://u:p#w@host/f", -1, {"ftp", "", "", "u", "", ""}, kBadPort},
      {"http://[2001:db8::1/x", -1, {"http", "", "", "", "", ""},
       "ParseUrlDataFromString: IPv6 host without ]"},
      {"http://[2001:db8::1]x/", -1, {"http", "", "", "", "", ""},
       "ParseUrlDataFromString: text after IPv6 host"},
      {"http://[2001:db8::1]]/", -1, {"http", "", "", "", "", ""},
       "ParseUrlDataFromString: text after IPv6 host"},
      {"http://u@[]:80/", -1, {"http", "u", "", "", "", ""},
       "ParseUrlDataFromString: IPv6 host is empty"},
  };
  for (const UrlCase& c : cases) Check(c);
}

// A host is only a host: no control character anywhere in the URL (an
// application that builds a Host line from it would send two lines), none
// of the characters that end or quote a host elsewhere, and bracketed text
// only when it is an IPv6 address.
TEST_F(ParseUrlData, RefusesControlsAndHostsThatAreNotHosts) {
  constexpr const char* kControl = "ParseUrlDataFromString: control character in URL";
  constexpr const char* kHostChar = "ParseUrlDataFromString: forbidden character in host";
  constexpr const char* kIpv6 = "ParseUrlDataFromString: invalid IPv6 host";
  const Fields none{};
  const Fields scheme_only{"http", "", "", "", "", ""};
  std::vector<UrlCase> cases = {
      {"http://h\r\nX/p", -1, none, kControl},
      {"http://h/p\r\nHost: evil", -1, none, kControl},
      {"http://h\t/", -1, none, kControl},
      {"\x01http://h/", -1, none, kControl},
      {"http://h/p?q#f\x1f", -1, none, kControl},
      {"http://h/\x7f", -1, none, kControl},
      {"ftp://u\x1b:p@h/", -1, none, kControl},
      // A control character wins over any other fault of the URL.
      {"no scheme\n", -1, none, kControl},
      {"http://a\\b/\n", -1, none, kControl},
      {"http://[x]/\x02", -1, none, kControl},
      {"http://h:99999/\x03", -1, none, kControl},

      {"http://[evil.com]/", -1, scheme_only, kIpv6},
      {"http://[1.2.3.4]/", -1, scheme_only, kIpv6},
      {"http://[2001:db8::1::2]/", -1, scheme_only, kIpv6},
      {"http://[2001:db8::g]/", -1, scheme_only, kIpv6},
      {"http://[ 2001:db8::1]/", -1, scheme_only, kIpv6},
      {"http://[" + std::string(100, '1') + "]/", -1, scheme_only, kIpv6},
      // A zone follows "%25" and is unreserved characters or escapes.
      {"http://[fe80::1%eth0]/", -1, scheme_only, kIpv6},
      {"http://[fe80::1%25]/", -1, scheme_only, kIpv6},
      {"http://[fe80::1%2]/", -1, scheme_only, kIpv6},
      {"http://[fe80::1%25eth 0]/", -1, scheme_only, kIpv6},
      {"http://[::1 25x]/", -1, scheme_only, kIpv6},
      {"http://[::1<25x]/", -1, scheme_only, kIpv6},
      {"http://[fe80::1%25a:b]/", -1, scheme_only, kIpv6},
      {"http://[fe80::1%25eth%2]/", -1, scheme_only, kIpv6},
      {"http://[fe80::1%25eth0%25lo]/", 0, {"http", "", "", "fe80::1%25eth0%25lo", "", ""}, nullptr},
      {"http://[fe80::1%25en-0.1_a~Z]:80/", 0, {"http", "", "", "fe80::1%25en-0.1_a~Z", "80", ""},
       nullptr},
      {"http://[fe80::1%25e!$&'()*+,;=\xc3\xa9]/", 0, {"http", "", "", "fe80::1%25e!$&'()*+,;=\xc3\xa9", "", ""},
       nullptr},
      {"http://[::ffff:192.0.2.1]/x", 0, {"http", "", "", "::ffff:192.0.2.1", "", "x"}, nullptr},
      {"http://[0000:0000:0000:0000:0000:ffff:255.255.255.255]/", 0,
       {"http", "", "", "0000:0000:0000:0000:0000:ffff:255.255.255.255", "", ""}, nullptr},

      // Sub-delimiters, '-', '.', '_', '~' and bytes above 127 stay.
      {"http://a-b_c.d~e!$&'()*+,;=/", 0, {"http", "", "", "a-b_c.d~e!$&'()*+,;=", "", ""}, nullptr},
      {"http://b\xc3\xbc" "cher.example/", 0, {"http", "", "", "b\xc3\xbc" "cher.example", "", ""},
       nullptr},
      // The characters after the host are no part of it.
      {"http://u%20v:p%7C@h/a%20b|c", 0, {"http", "u%20v", "p%7C", "h", "", "a%20b|c"}, nullptr},
  };
  for (const char bad : std::string(" \"%<>[]^{|}`")) {
    cases.push_back({std::string("http://a") + bad + "b:80/", -1, scheme_only, kHostChar});
    if (bad != '[')  // a host that starts with '[' is read as IPv6
      cases.push_back({std::string("ftp://u:p@") + bad + "b/", -1, {"ftp", "u", "p", "", "", ""}, kHostChar});
  }
  for (const UrlCase& c : cases) Check(c);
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

// Every part fits its field at 127 bytes; at 128 the call fails naming the
// field, which stays empty while the others are written.
TEST_F(ParseUrlData, RefusesAPartOf128BytesNamingItsField) {
  for (const size_t n : {size_t{127}, size_t{128}}) {
    const std::string part(n, 'a');
    const bool fits = n < KZ_URL_FIELD_SIZE;
    const std::string kept = fits ? part : std::string();
    // An IPv6 host of n bytes: an address with a long zone.
    const std::string zoned = "fe80::1%25" + std::string(n - 10, 'z');
    std::string query = part;  // a query of n bytes, its "?" included
    query[0] = '?';
    const struct {
      std::string url;
      Fields fields;
      const char* field;
    } rows[] = {
        {part + "://u:p@h:1/f", {kept, "u", "p", "h", "1", "f"}, "scheme"},
        {"ftp://" + part + ":p@h:1/f", {"ftp", kept, "p", "h", "1", "f"}, "user"},
        {"ftp://u:" + part + "@h:1/f", {"ftp", "u", kept, "h", "1", "f"}, "password"},
        {"ftp://u:p@" + part + ":1/f", {"ftp", "u", "p", kept, "1", "f"}, "host"},
        {"ftp://u:p@[" + zoned + "]:1/f", {"ftp", "u", "p", fits ? zoned : "", "1", "f"}, "host"},
        {"ftp://u:p@h:1/" + part, {"ftp", "u", "p", "h", "1", kept}, "path"},
        {"ftp://u:p@h:1" + query, {"ftp", "u", "p", "h", "1", fits ? query : ""}, "path"},
    };
    for (const auto& r : rows) {
      const std::string error =
          std::string("ParseUrlDataFromString: ") + r.field + " is longer than 127 bytes";
      Check({r.url, fits ? 0 : -1, r.fields, fits ? nullptr : error.c_str()});
    }
  }
}

TEST_F(ParseUrlData, ParsesA1023ByteUrlAndNamesEveryPartTooLong) {
  const std::string s(130, 's'), u(128, 'u'), w(200, 'w'), h(127, 'h');
  std::string url = s + "://" + u + ":" + w + "@" + h + ":21/";
  url += std::string(1023 - url.size(), 'f');
  ASSERT_EQ(url.size(), 1023u);
  const std::string copy = url;
  EXPECT_EQ(Parse(url.c_str()), -1);
  ExpectFields(g_.data, {"", "", "", h, "21", ""});
  EXPECT_TRUE(GuardsIntact(g_));
  EXPECT_EQ(url, copy);
  EXPECT_THAT(Logs(), ElementsAre(kztest::Err("ParseUrlDataFromString: scheme is longer than 127 bytes"),
                                  kztest::Err("ParseUrlDataFromString: user is longer than 127 bytes"),
                                  kztest::Err("ParseUrlDataFromString: password is longer than 127 bytes"),
                                  kztest::Err("ParseUrlDataFromString: path is longer than 127 bytes")));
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
      {"alice@example.com", 16, 0, "alice", nullptr},
      {"bob>", 16, 0, "bob", nullptr},
      // Without a scheme at the start or after a '<', "sip:" is looked for
      // before "tel:", wherever each stands.
      {"to tel:1@x sip:bob@y", 16, 0, "bob", nullptr},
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

// Addresses as SIP signalling and phone books write them.
TEST_F(UsernameFrom, UrlFindsTheSchemeAfterTheLastAngleBracketInAnyCase) {
  const UserCase cases[] = {
      {"sips:carol@example.com", 16, 0, "carol", nullptr},
      {"<sips:bob@example.com>", 16, 0, "bob", nullptr},
      {"SIP:alice@example.com", 16, 0, "alice", nullptr},
      {"<Sips:alice@example.com>", 16, 0, "alice", nullptr},
      {"TEL:+1-201-555-0123>", 20, 0, "+1-201-555-0123", nullptr},
      // The display name may hold a scheme or an at sign of its own.
      {"\"sip:carol\" <sip:bob@example.com>", 16, 0, "bob", nullptr},
      {"\"a@b\" <sips:bob@example.com>", 16, 0, "bob", nullptr},
      {"\"SIP: <desk>\" <SIP:bob@example.com>;tag=9", 16, 0, "bob", nullptr},
      // A password never becomes part of the user name.
      {"sip:bob:secret@example.com", 16, 0, "bob", nullptr},
      {"<sips:bob:p@ss@example.com>", 16, 0, "bob", nullptr},
      {"sip:+1-212-555-1212:1234@gateway.example.com;user=phone", 20, 0, "+1-212-555-1212",
       nullptr},
      {"<sip:+4930123456@example.com;user=phone>", 16, 0, "+4930123456", nullptr},
      {"sip::pw@example.com", 16, 0, "", nullptr},
      // Ended by '>', the user part keeps its colons.
      {"sip:[::1]:5060>", 16, 0, "[::1]:5060", nullptr},
      {"<sip:[2001:db8::1]:5060>", 20, 0, "[2001:db8::1]:5060", nullptr},
      // The cut still counts the bytes up to the ':'.
      {"sips:alice:pw@h", 3, 0, "ali", "kz_get_username_from_url: nLen 5 is invalid, nBufSize is 3"},
  };
  for (const UserCase& c : cases) Check(kz_get_username_from_url, c);
}

// The user part ends where the address ends: a tel: number at its first
// ';' (its parameters) or '>', else with the text; a SIP user part in
// angle brackets never past the '>' that closes them.
TEST_F(UsernameFrom, UrlEndsTheUserPartWhereTheAddressEnds) {
  const UserCase cases[] = {
      {"tel:+4930123", 16, 0, "+4930123", nullptr},
      {"<tel:+123>;x=a@b", 16, 0, "+123", nullptr},
      {"\"Bob\" <sip:bob>;tag=1@x", 16, 0, "bob", nullptr},
      {"\"Office\" <tel:+1-201-555-0123;ext=7>", 24, 0, "+1-201-555-0123", nullptr},
      {"tel:+1-201-555-0123;phone-context=example.com", 24, 0, "+1-201-555-0123", nullptr},
      {"TEL:+49@30", 16, 0, "+49@30", nullptr},
      {"call tel:5550123 now", 24, 0, "5550123 now", nullptr},
      {"tel:", 16, 0, "", nullptr},
      {"<tel:>", 16, 0, "", nullptr},
      {"<sip:[::1]:5060>;tag=1@x", 16, 0, "[::1]:5060", nullptr},
      {"<sips:bob:pw@h>;a=b@c", 16, 0, "bob", nullptr},
      {"<sip:alice", 16, -1, "", nullptr},
      {"tel:+4930123", 3, 0, "+49", "kz_get_username_from_url: nLen 8 is invalid, nBufSize is 3"},
  };
  for (const UserCase& c : cases) Check(kz_get_username_from_url, c);
}

TEST_F(UsernameFrom, SipAddrCopiesTheTextBeforeTheFirstAtSign) {
  const UserCase cases[] = {
      {"alice@example.com", 16, 0, "alice", nullptr},
      {"sip:alice@example.com", 16, 0, "sip:alice", nullptr},
      {"a@b@c", 16, 0, "a", nullptr},
      {"sip:bob:secret@h", 16, 0, "sip:bob:secret", nullptr},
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
