// SPDX-License-Identifier: MIT
// The URL split into views of the caller's text, which ParseUrlDataFromString
// copies out of, the texts of its codes, and percent-decoding.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "frame/frame_internal.h"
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

// The first byte in [p, end) that has one of the roles in mask, or end.
// Four bytes a step, each tested by itself, then the last three.
__attribute__((always_inline)) inline const Byte* FindInLine(const Byte* p, const Byte* end,
                                                             unsigned mask) {
  for (const Byte* const whole = p + ((end - p) & ~3); p != whole; p += 4) {
    if ((ClassOf(p[0]) & mask) != 0) return p;
    if ((ClassOf(p[1]) & mask) != 0) return p + 1;
    if ((ClassOf(p[2]) & mask) != 0) return p + 2;
    if ((ClassOf(p[3]) & mask) != 0) return p + 3;
  }
  if (p == end || (ClassOf(*p) & mask) != 0) return p;
  if (++p == end || (ClassOf(*p) & mask) != 0) return p;
  if (++p == end || (ClassOf(*p) & mask) != 0) return p;
  return end;
}

[[maybe_unused]] __attribute__((noinline)) const Byte* Find(const Byte* p, const Byte* end,
                                                            unsigned mask) {
  return FindInLine(p, end, mask);
}

// The search with a mask known here: one function for the 32-bit device,
// where it is as fast and smaller; in line elsewhere.
template <unsigned kMask>
const Byte* Scan(const Byte* p, const Byte* end) {
  if constexpr (sizeof(void*) == 8) {
    return FindInLine(p, end, kMask);
  } else {
    return Find(p, end, kMask);
  }
}

// The value of a hex digit, or -1.
int HexValue(Byte c) {
  if (static_cast<unsigned>(c - '0') < 10) return c - '0';
  c |= 0x20;
  if (static_cast<unsigned>(c - 'a') < 6) return c - 'a' + 10;
  return -1;
}

// The text inside brackets: an IPv6 address as inet_pton reads it, then
// optionally "%25" and a zone of escapes and the characters a host may
// hold. The zone's '%' must be written "%25" (RFC 6874), so that the
// decoded host is the text that the C library reads ("fe80::1%eth0"); a
// bare '%' would make "%25eth0" mean two zones.
__attribute__((noinline, cold)) bool IsIpv6Literal(const Byte* from, const Byte* to) {
  const Byte* const address_end = Scan<kHostForbidden>(from, to);  // its '%'
  if (address_end != to) {
    if (*address_end != '%' || to - address_end < 4 || address_end[1] != '2' ||
        address_end[2] != '5')
      return false;
    for (const Byte* zone = address_end + 3; zone != to; ++zone) {
      if (*zone == '%') {
        if (to - zone < 3 || HexValue(zone[1]) < 0 || HexValue(zone[2]) < 0) return false;
        zone += 2;
      } else if ((ClassOf(*zone) & (kHostForbidden | kColon)) != 0) {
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

// The split itself, into a record of this library's size. Every byte is
// looked at once, for the bytes that end its part and for control
// characters at the same time. A fault other than a control character
// returns its code with *checked the first byte not yet looked at.
int SplitParts(const Byte* const base, const Byte* const end, kz_url_parts_t* parts,
               const Byte** checked) {
  // The scheme: the text before the first "://".
  const Byte* p = base;
  for (;; ++p) {
    p = Scan<kControl | kColon>(p, end);
    if (p == end) return KZ_URL_ENOSEP;
    if (*p != ':') return KZ_URL_ECONTROL;
    if (end - p >= 3 && p[1] == '/' && p[2] == '/') break;
  }
  *checked = p;
  if (p == base) return KZ_URL_ENOSCHEME;
  SetView(&parts->scheme, base, base, p);
  const Byte* const rest = p + 3;

  // The authority ends at the first '/', '?' or '#'; the user information
  // at its last '@'.
  const Byte* at = nullptr;
  bool backslash = false;
  for (p = rest;; ++p) {
    p = Scan<kControl | kAuthorityEnd | kAt | kBackslash>(p, end);
    if (p == end || (ClassOf(*p) & kAuthorityEnd) != 0) break;
    if (*p == '@')
      at = p;
    else if (*p == '\\')
      backslash = true;
    else
      return KZ_URL_ECONTROL;
  }
  const Byte* const authority_end = p;
  *checked = p;
  if (backslash) return KZ_URL_EBACKSLASH;

  const Byte* host = rest;
  if (at != nullptr) {
    const Byte* colon = Scan<kColon>(rest, at);
    SetView(&parts->user, base, rest, colon);
    if (colon != at) SetView(&parts->password, base, colon + 1, at);
    host = at + 1;
  }
  if (host == authority_end) {
    SetView(&parts->host, base, host, host);
    return KZ_URL_ENOHOST;
  }

  const Byte* port = nullptr;  // after the ':' that ends the host
  if (*host == '[') {
    const Byte* close = host + 1;
    while (close != authority_end && *close != ']') ++close;
    if (close == authority_end) return KZ_URL_EIPV6_UNCLOSED;
    if (close + 1 != authority_end) {
      if (close[1] != ':') return KZ_URL_EIPV6_TRAILING;
      port = close + 2;
    }
    if (close == host + 1) return KZ_URL_EIPV6_EMPTY;
    if (!IsIpv6Literal(host + 1, close)) return KZ_URL_EIPV6;
    SetView(&parts->host, base, host + 1, close);
  } else {
    p = Scan<kColon | kHostForbidden>(host, authority_end);
    if (p != authority_end && *p != ':') return KZ_URL_EHOSTCHAR;
    SetView(&parts->host, base, host, p);
    if (p == host) return KZ_URL_ENOHOST;
    if (p != authority_end) port = p + 1;
  }

  if (port != nullptr) {
    // Empty, or 1 to 5 digits of at most 65535.
    if (authority_end - port > 5) return KZ_URL_EPORT;
    int32_t value = 0;
    for (p = port; p != authority_end; ++p) {
      const unsigned digit = static_cast<unsigned>(*p - '0');
      if (digit > 9) return KZ_URL_EPORT;
      value = value * 10 + static_cast<int32_t>(digit);
    }
    if (value > 65535) return KZ_URL_EPORT;
    SetView(&parts->port, base, port, authority_end);
    if (port != authority_end) parts->port_value = value;
  }

  // After the authority: the path from its '/' up to the first '?' or '#',
  // the query after that '?' up to the first '#', the fragment after it.
  p = authority_end;
  if (p != end && *p == '/') {
    const Byte* const path = p;
    p = Scan<kControl | kQuery | kFragment>(p + 1, end);
    SetView(&parts->path, base, path, p);
  }
  if (p != end && *p == '?') {
    const Byte* const query = p + 1;
    p = Scan<kControl | kFragment>(query, end);
    SetView(&parts->query, base, query, p);
  }
  if (p != end && *p == '#') {
    const Byte* const fragment = p + 1;
    p = Scan<kControl>(fragment, end);
    SetView(&parts->fragment, base, fragment, p);
  }
  return p == end ? KZ_URL_OK : KZ_URL_ECONTROL;
}

int Split(const char* text, size_t len, kz_url_parts_t* parts) {
  ClearParts(parts);
  if (len == 0) return KZ_URL_EEMPTY;
  const Byte* const base = reinterpret_cast<const Byte*>(text);
  const Byte* const end = base + len;
  const Byte* checked = end;
  const int code = SplitParts(base, end, parts, &checked);
  if (code == KZ_URL_OK) return code;
  // A control character comes before every other fault: the bytes not yet
  // looked at are looked at for one.
  if (code == KZ_URL_ECONTROL || Scan<kControl>(checked, end) != end) return RefuseControl(parts);
  return code;
}

// A record of another size than this library's: one from a newer header
// whose unknown tail is all zeros is filled as far as this library knows
// it. Nothing older than this record exists.
__attribute__((noinline, cold)) int SplitOtherSize(const char* text, size_t len,
                                                   kz_url_parts_t* parts, uint32_t size) {
  if (size < sizeof *parts || kz::detail::ReadRecordSize(parts, sizeof *parts, &size) != 0) {
    return KZ_URL_ERECORD;
  }
  parts->size = sizeof *parts;
  return Split(text, len, parts);
}

// The texts of the codes, one after the other, in the order of the codes.
// ParseUrlDataFromString logs the same texts for the faults it had no line
// of its own for.
constexpr char kCodeTexts[] =
    "success\0"
    "NULL argument\0"
    "bad record size\0"
    "empty URL\0"
    "control character in URL\0"
    "no \"://\" in URL\0"
    "empty scheme\0"
    "empty host\0"
    "backslash in authority\0"
    "forbidden character in host\0"
    "IPv6 host without ]\0"
    "text after IPv6 host\0"
    "IPv6 host is empty\0"
    "invalid IPv6 host\0"
    "invalid port\0"
    "malformed percent escape\0"
    "decoded NUL\0"
    "no room for the decoded text\0"
    "unknown error";
constexpr int kCodeCount = KZ_URL_ENOSPC + 1;

// The decoded length of the len bytes at in as an escaped text, or the
// code of its first fault in text order negated: a '%' without two hex
// digits (KZ_URL_EESCAPE), a NUL byte or a "%00" (KZ_URL_ENUL). The C
// library's memchr finds the NUL and each '%' a word at a time.
ptrdiff_t DecodedLength(const Byte* in, size_t len) {
  const Byte* const nul = static_cast<const Byte*>(memchr(in, '\0', len));
  const Byte* const end = nul != nullptr ? nul : in + len;
  size_t escapes = 0;
  // An escape that passes ends before the NUL (a NUL is no hex digit).
  for (const Byte* p = in;
       (p = static_cast<const Byte*>(memchr(p, '%', static_cast<size_t>(end - p)))) != nullptr;
       p += 3) {
    const int high = static_cast<size_t>(in + len - p) < 3 ? -1 : HexValue(p[1]);
    const int low = high < 0 ? -1 : HexValue(p[2]);
    if (low < 0) return -KZ_URL_EESCAPE;
    if ((high | low) == 0) return -KZ_URL_ENUL;
    ++escapes;
  }
  if (nul != nullptr) return -KZ_URL_ENUL;
  return static_cast<ptrdiff_t>(len - 2 * escapes);
}

// Writes the len bytes at in, which DecodedLength passed, decoded and
// terminated to out, each byte at or before where it was read (out may be
// in itself).
void WriteDecoded(const Byte* in, size_t len, char* out) {
  for (size_t i = 0; i < len;) {
    Byte c = in[i++];
    if (c == '%') {
      c = static_cast<Byte>(HexValue(in[i]) << 4 | HexValue(in[i + 1]));
      i += 2;
    }
    *out++ = static_cast<char>(c);
  }
  *out = '\0';
}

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
  // First the checks and the length, so that a failed call writes nothing;
  // then the writing, each byte at or before where it was read (dst may
  // be src).
  const ptrdiff_t n = DecodedLength(in, len);
  if (n < 0) return static_cast<int>(-n);
  if (out_len != nullptr) *out_len = static_cast<size_t>(n);
  if (static_cast<size_t>(n) >= size) return KZ_URL_ENOSPC;
  WriteDecoded(in, len, dst);
  return KZ_URL_OK;
}
