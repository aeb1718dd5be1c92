// SPDX-License-Identifier: MIT
// The URL split into views of the caller's text, which ParseUrlDataFromString
// copies out of, the texts of its codes, and percent-decoding.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "kzlib.h"
#include "net/url_internal.h"

namespace {

using Byte = unsigned char;

// What each byte is to the split, one bit a role. Bytes above 127 have
// none: they stand for themselves everywhere.
enum : uint8_t {
  kControl = 1 << 0,        // 0x00-0x1F and DEL: refused anywhere
  kColon = 1 << 1,          // ends the scheme, the user and the host
  kAuthorityEnd = 1 << 2,   // '/', '?', '#'
  kAt = 1 << 3,             // ends the user information
  kBackslash = 1 << 4,      // refused in the authority
  kHostForbidden = 1 << 5,  // refused in a host without brackets
  kQuery = 1 << 6,          // '?': ends the path
  kFragment = 1 << 7,       // '#': ends the path and the query
};

struct ByteClasses {
  uint8_t of[256];
};

constexpr ByteClasses MakeByteClasses() {
  ByteClasses t{};
  for (int c = 0; c < 0x20; ++c) t.of[c] = kControl;
  t.of[0x7F] = kControl;
  // The characters that end, quote or escape a host in other readers of
  // URLs.
  for (const char* c = " \"#%/<>?@[\\]^`{|}"; *c != '\0'; ++c)
    t.of[static_cast<Byte>(*c)] |= kHostForbidden;
  t.of[static_cast<Byte>(':')] |= kColon;
  t.of[static_cast<Byte>('/')] |= kAuthorityEnd;
  t.of[static_cast<Byte>('?')] |= kAuthorityEnd | kQuery;
  t.of[static_cast<Byte>('#')] |= kAuthorityEnd | kFragment;
  t.of[static_cast<Byte>('@')] |= kAt;
  t.of[static_cast<Byte>('\\')] |= kBackslash;
  return t;
}

constexpr ByteClasses kClasses = MakeByteClasses();

uint8_t ClassOf(Byte c) { return kClasses.of[c]; }

constexpr kz_url_view_t kAbsent = {0, KZ_URL_ABSENT};

void SetView(kz_url_view_t* view, const Byte* base, const Byte* from, const Byte* to) {
  view->off = static_cast<size_t>(from - base);
  view->len = static_cast<size_t>(to - from);
}

void ClearParts(kz_url_parts_t* parts) {
  parts->port_value = -1;
  parts->scheme = kAbsent;
  parts->user = kAbsent;
  parts->password = kAbsent;
  parts->host = kAbsent;
  parts->port = kAbsent;
  parts->path = kAbsent;
  parts->query = kAbsent;
  parts->fragment = kAbsent;
}

__attribute__((noinline, cold)) int RefuseControl(kz_url_parts_t* parts) {
  ClearParts(parts);
  return KZ_URL_ECONTROL;
}

// A fault found at some place: the bytes from there on are still looked at
// for a control character, which comes before every other fault.
__attribute__((noinline, cold)) int Refuse(int code, const Byte* from, const Byte* end,
                                           kz_url_parts_t* parts) {
  for (; from < end; ++from)
    if ((ClassOf(*from) & kControl) != 0) return RefuseControl(parts);
  return code;
}

// The value of a hex digit, or -1.
int HexValue(Byte c) {
  if (static_cast<unsigned>(c - '0') < 10) return c - '0';
  c |= 0x20;
  if (static_cast<unsigned>(c - 'a') < 6) return c - 'a' + 10;
  return -1;
}

// The text inside brackets: an IPv6 address as inet_pton reads it, then
// optionally "%25" and a zone of unreserved characters and escapes. The
// zone's '%' must be written "%25" (RFC 6874), so that the decoded host is
// the text that the C library reads ("fe80::1%eth0"); a bare '%' would make
// "%25eth0" mean two zones.
__attribute__((noinline, cold)) bool IsIpv6Literal(const Byte* from, const Byte* to) {
  const Byte* address_end = from;
  while (address_end != to && *address_end != '%') ++address_end;
  if (address_end != to) {
    const Byte* zone = address_end + 3;
    if (to - address_end < 4 || address_end[1] != '2' || address_end[2] != '5') return false;
    while (zone != to) {
      const Byte c = *zone;
      if (c == '%') {
        if (to - zone < 3 || HexValue(zone[1]) < 0 || HexValue(zone[2]) < 0) return false;
        zone += 3;
      } else if (HexValue(c) >= 0 || static_cast<unsigned>((c | 0x20) - 'a') < 26 || c == '-' ||
                 c == '.' || c == '_' || c == '~') {
        ++zone;
      } else {
        return false;
      }
    }
  }
  char text[INET6_ADDRSTRLEN];
  const size_t n = static_cast<size_t>(address_end - from);
  if (n >= sizeof text) return false;
  memcpy(text, from, n);
  text[n] = '\0';
  in6_addr address;
  return inet_pton(AF_INET6, text, &address) == 1;
}

// The split itself, into a record of this library's size. Each loop looks
// at each byte once, for the bytes that end its part and for control
// characters at the same time.
int Split(const char* text, size_t len, kz_url_parts_t* parts) {
  ClearParts(parts);
  if (len == 0) return KZ_URL_EEMPTY;
  const Byte* const base = reinterpret_cast<const Byte*>(text);
  const Byte* const end = base + len;

  // The scheme: the text before the first "://".
  const Byte* p = base;
  for (;; ++p) {
    if (end - p < 3) return Refuse(KZ_URL_ENOSEP, p, end, parts);
    const uint8_t role = ClassOf(*p) & (kControl | kColon);
    if (role == 0) continue;
    if (role == kControl) return RefuseControl(parts);
    if (p[1] == '/' && p[2] == '/') break;
  }
  if (p == base) return Refuse(KZ_URL_ENOSCHEME, p, end, parts);
  SetView(&parts->scheme, base, base, p);
  const Byte* const rest = p + 3;

  // The authority ends at the first '/', '?' or '#'; the user information
  // at its last '@'.
  const Byte* at = nullptr;
  bool backslash = false;
  for (p = rest; p != end; ++p) {
    const uint8_t role = ClassOf(*p) & (kControl | kAuthorityEnd | kAt | kBackslash);
    if (role == 0) continue;
    if (role & kAuthorityEnd) break;
    if (role == kControl) return RefuseControl(parts);
    if (role == kAt)
      at = p;
    else
      backslash = true;
  }
  const Byte* const authority_end = p;
  if (backslash) return Refuse(KZ_URL_EBACKSLASH, authority_end, end, parts);

  const Byte* host = rest;
  if (at != nullptr) {
    const Byte* colon = rest;
    while (colon != at && *colon != ':') ++colon;
    SetView(&parts->user, base, rest, colon);
    if (colon != at) SetView(&parts->password, base, colon + 1, at);
    host = at + 1;
  }
  if (host == authority_end) {
    SetView(&parts->host, base, host, host);
    return Refuse(KZ_URL_ENOHOST, authority_end, end, parts);
  }

  const Byte* port = nullptr;  // after the ':' that ends the host
  if (*host == '[') {
    const Byte* close = host + 1;
    while (close != authority_end && *close != ']') ++close;
    if (close == authority_end) return Refuse(KZ_URL_EIPV6_UNCLOSED, authority_end, end, parts);
    if (close + 1 != authority_end) {
      if (close[1] != ':') return Refuse(KZ_URL_EIPV6_TRAILING, authority_end, end, parts);
      port = close + 2;
    }
    if (close == host + 1) return Refuse(KZ_URL_EIPV6_EMPTY, authority_end, end, parts);
    if (!IsIpv6Literal(host + 1, close)) return Refuse(KZ_URL_EIPV6, authority_end, end, parts);
    SetView(&parts->host, base, host + 1, close);
  } else {
    for (p = host; p != authority_end; ++p) {
      const uint8_t role = ClassOf(*p) & (kColon | kHostForbidden);
      if (role == 0) continue;
      if (role == kColon) break;
      return Refuse(KZ_URL_EHOSTCHAR, authority_end, end, parts);
    }
    SetView(&parts->host, base, host, p);
    if (p == host) return Refuse(KZ_URL_ENOHOST, authority_end, end, parts);
    if (p != authority_end) port = p + 1;
  }

  if (port != nullptr) {
    // Empty, or 1 to 5 digits of at most 65535.
    if (authority_end - port > 5) return Refuse(KZ_URL_EPORT, authority_end, end, parts);
    int32_t value = 0;
    for (p = port; p != authority_end; ++p) {
      const unsigned digit = static_cast<unsigned>(*p - '0');
      if (digit > 9) return Refuse(KZ_URL_EPORT, authority_end, end, parts);
      value = value * 10 + static_cast<int32_t>(digit);
    }
    if (value > 65535) return Refuse(KZ_URL_EPORT, authority_end, end, parts);
    SetView(&parts->port, base, port, authority_end);
    if (port != authority_end) parts->port_value = value;
  }

  // After the authority: the path from its '/', the query after the first
  // '?', the fragment after the first '#'. Each part ends where a byte of
  // the roles in `stop` stands.
  if (authority_end == end) return KZ_URL_OK;
  kz_url_view_t* part = nullptr;
  const Byte* from = authority_end;
  uint8_t stop = kControl | kQuery | kFragment;
  p = authority_end;
  if (*p == '/') {
    part = &parts->path;
    ++p;
  }
  for (;; ++p) {
    if (p == end) {
      if (part != nullptr) SetView(part, base, from, end);
      return KZ_URL_OK;
    }
    const uint8_t role = ClassOf(*p) & stop;
    if (role == 0) continue;
    if (role == kControl) return RefuseControl(parts);
    if (part != nullptr) SetView(part, base, from, p);
    if (role & kQuery) {
      part = &parts->query;
      stop = kControl | kFragment;
    } else {
      part = &parts->fragment;
      stop = kControl;
    }
    from = p + 1;
  }
}

// A record of another size than this library's: one from a newer header
// whose unknown tail is all zeros is filled as far as this library knows
// it. Nothing older than this record exists.
__attribute__((noinline, cold)) int SplitOtherSize(const char* text, size_t len,
                                                   kz_url_parts_t* parts, uint32_t size) {
  if (size < sizeof *parts) return KZ_URL_ERECORD;
  const Byte* tail = reinterpret_cast<const Byte*>(parts);
  for (size_t i = sizeof *parts; i < size; ++i)
    if (tail[i] != 0) return KZ_URL_ERECORD;
  parts->size = sizeof *parts;
  return Split(text, len, parts);
}

// The texts of the codes, one after the other, in the order of the codes.
constexpr char kCodeTexts[] =
    "success\0"
    "a NULL argument\0"
    "the record's size is not one this library fills\0"
    "the URL is empty\0"
    "the URL holds a control character\0"
    "the URL has no \"://\"\0"
    "the URL has no scheme before \"://\"\0"
    "the host is empty\0"
    "the authority holds a backslash\0"
    "the host holds a character that a host may not hold\0"
    "a '[' in the host has no ']'\0"
    "the ']' of the host is followed by other text than a port\0"
    "the brackets of the host are empty\0"
    "the host in brackets is not an IPv6 address\0"
    "the port is not a number from 0 to 65535\0"
    "a '%' is not followed by two hex digits\0"
    "the decoded text would hold a NUL\0"
    "the decoded text does not fit\0"
    "unknown error";
constexpr int kCodeCount = KZ_URL_ENOSPC + 1;

}  // namespace

extern "C" int kz_url_split(const char* text, size_t len, kz_url_parts_t* parts) noexcept {
  if (text == nullptr || parts == nullptr) return KZ_URL_EINVAL;
  const uint32_t size = parts->size;
  if (size != sizeof *parts) return SplitOtherSize(text, len, parts, size);
  return Split(text, len, parts);
}

// The library's own callers reach the split directly, without the PLT.
namespace kz::detail {
int UrlSplit(const char* text, size_t len, kz_url_parts_t* parts) noexcept
    __attribute__((alias("kz_url_split")));
}  // namespace kz::detail

extern "C" const char* kz_url_strerror(int code) noexcept {
  if (code < 0 || code >= kCodeCount) code = kCodeCount;
  const char* text = kCodeTexts;
  for (; code > 0; --code) text += strlen(text) + 1;
  return text;
}

extern "C" int kz_url_decode(const char* src, size_t len, char* dst, size_t size,
                             size_t* out_len) noexcept {
  if (src == nullptr || (dst == nullptr && size != 0)) return KZ_URL_EINVAL;
  const Byte* const in = reinterpret_cast<const Byte*>(src);
  // First the checks and the length, so that a failed call writes nothing.
  size_t n = 0;
  for (size_t i = 0; i < len; ++n) {
    if (in[i] == '%') {
      if (len - i < 3) return KZ_URL_EESCAPE;
      const int high = HexValue(in[i + 1]);
      const int low = HexValue(in[i + 2]);
      if (high < 0 || low < 0) return KZ_URL_EESCAPE;
      if (high == 0 && low == 0) return KZ_URL_ENUL;
      i += 3;
    } else {
      if (in[i] == '\0') return KZ_URL_ENUL;
      ++i;
    }
  }
  if (out_len != nullptr) *out_len = n;
  if (n >= size) return KZ_URL_ENOSPC;
  // dst may be src: each byte is written at or before where it was read.
  char* out = dst;
  for (size_t i = 0; i < len; ++out) {
    if (in[i] == '%') {
      *out = static_cast<char>(HexValue(in[i + 1]) << 4 | HexValue(in[i + 2]));
      i += 3;
    } else {
      *out = static_cast<char>(in[i++]);
    }
  }
  *out = '\0';
  return KZ_URL_OK;
}
