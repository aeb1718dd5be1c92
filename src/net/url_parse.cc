// SPDX-License-Identifier: MIT
#include <arpa/inet.h>

#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"

namespace {

constexpr size_t kMaxUrlLen = 1023;
constexpr char kParseName[] = "ParseUrlDataFromString";
constexpr const char* kSchemes[] = {"ftp://", "http://", "https://", "tftp://"};

// A part of the URL: where it starts in the caller's text and how long it is.
struct Part {
  const char* p;
  size_t n;
};

// Copies a part into its field, which the parser cleared beforehand. A part
// that does not fit is logged and leaves the field empty: a cut host or path
// would name another host or file.
bool CopyPart(const char* name, char (&field)[KZ_URL_FIELD_SIZE], Part part) {
  if (part.n >= sizeof field) {
    kz_log_err("%s: %s is longer than %d bytes", kParseName, name,
               static_cast<int>(sizeof field - 1));
    return false;
  }
  memcpy(field, part.p, part.n);
  return true;
}

// Empty, or 1 to 5 digits with a value of at most 65535.
bool IsPort(Part port) {
  if (port.n > 5) return false;
  unsigned value = 0;
  for (size_t i = 0; i < port.n; ++i) {
    const unsigned digit = static_cast<unsigned char>(port.p[i]) - '0';
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  return value <= 65535;
}

// A C0 control character or DEL.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Characters that end, quote or escape a host in other readers of URLs,
// and so never stand in a host without brackets.
bool IsHostForbidden(unsigned char c) { return c == ' ' || memchr("\"#%/<>?@[\\]^`{|}", c, 17); }

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// The text inside brackets: an IPv6 address as inet_pton reads it, then
// optionally "%25" and a zone of unreserved characters and escapes (the
// zone's '%' written as "%25", so that decoding the host gives the text
// the C library reads, "fe80::1%eth0").
bool IsIpv6Literal(const char* p, size_t n) {
  const char* const end = p + n;
  const char* pct = static_cast<const char*>(memchr(p, '%', n));
  if (pct != nullptr) {
    if (end - pct < 4 || pct[1] != '2' || pct[2] != '5') return false;
    for (const char* z = pct + 3; z < end;) {
      const unsigned char c = static_cast<unsigned char>(*z);
      if (c == '%') {
        if (end - z < 3 || !IsHex(static_cast<unsigned char>(z[1])) ||
            !IsHex(static_cast<unsigned char>(z[2])))
          return false;
        z += 3;
      } else if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') ||
                 memchr("-._~", c, 4) != nullptr) {
        ++z;
      } else {
        return false;
      }
    }
    n = static_cast<size_t>(pct - p);
  }
  char text[INET6_ADDRSTRLEN];
  if (n >= sizeof text) return false;
  memcpy(text, p, n);
  text[n] = '\0';
  in6_addr addr;
  return inet_pton(AF_INET6, text, &addr) == 1;
}

// ASCII only: a scheme's case does not depend on the caller's locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of a "sip:", "sips:" or "tel:" at p, in any case; else 0.
size_t SchemeAt(const char* p) {
  constexpr const char* kUserSchemes[] = {"sip:", "sips:", "tel:"};
  for (const char* scheme : kUserSchemes) {
    size_t i = 0;
    while (scheme[i] != '\0' && AsciiLower(p[i]) == scheme[i]) ++i;
    if (scheme[i] == '\0') return i;
  }
  return 0;
}

// Writes the nLen bytes of the user part, or the first nBufSize of them,
// as raw bytes. name is the exported function, for the warning.
int CopyUserPart(const char* name, const char* start, const char* end, char* buf, int nBufSize) {
  size_t len = static_cast<size_t>(end - start);
  if (len > static_cast<size_t>(nBufSize)) {
    kz_log_warn("%s: nLen %d is invalid, nBufSize is %d", name, static_cast<int>(len), nBufSize);
    len = static_cast<size_t>(nBufSize);
  }
  // The part holds no NUL before end, so exactly len bytes are written and
  // no terminator is added.
  kz_strncpy(buf, start, len);
  return 0;
}

}  // namespace

int CheckIsUrlValid(const char* url) noexcept {
  if (kz_str_isempty(url)) return 0;
  for (const char* scheme : kSchemes) {
    if (kz_strstr(url, scheme) != nullptr) return 1;
  }
  return 0;
}

// The parts are found in the caller's text and copied into the record
// directly; the text itself is only read.
int ParseUrlDataFromString(const char* url, UrlData* data) noexcept {
  if (url == nullptr || data == nullptr) return -1;
  // strnlen: a text too long is refused without reading all of it.
  const size_t len = strnlen(url, kMaxUrlLen + 1);
  if (len < 1 || len > kMaxUrlLen) return -1;
  kz_memset(data, 0, sizeof *data);
  const char* const end = url + len;
  for (const char* p = url; p < end; ++p) {
    if (IsControl(static_cast<unsigned char>(*p))) {
      kz_log_err("%s: control character in URL", kParseName);
      return -1;
    }
  }

  const char* sep = static_cast<const char*>(memmem(url, len, "://", 3));
  if (sep == nullptr) {
    kz_log_err("%s: :// no find", kParseName);
    return -1;
  }
  if (sep == url) {
    kz_log_err("%s: header is NULL", kParseName);
    return -1;
  }
  // A part that does not fit fails the call, but the parts after it are
  // still written.
  bool fits = CopyPart("scheme", data->scheme, {url, static_cast<size_t>(sep - url)});

  const char* rest = sep + 3;
  if (rest == end) {
    kz_log_err("%s: URL is NULL1", kParseName);
    return -1;
  }

  // The authority ends at the first '/', '?' or '#'; user information and
  // host are looked for only inside it.
  const char* auth_end = rest + strcspn(rest, "/?#");
  const size_t auth_len = static_cast<size_t>(auth_end - rest);
  if (memchr(rest, '\\', auth_len) != nullptr) {
    kz_log_err("%s: backslash in authority", kParseName);
    return -1;
  }

  const char* host = rest;
  if (const char* at = static_cast<const char*>(memrchr(rest, '@', auth_len)); at != nullptr) {
    const Part info{rest, static_cast<size_t>(at - rest)};
    if (const char* colon = static_cast<const char*>(memchr(info.p, ':', info.n))) {
      const size_t user_len = static_cast<size_t>(colon - info.p);
      fits &= CopyPart("user", data->user, {info.p, user_len});
      fits &= CopyPart("password", data->password, {colon + 1, info.n - user_len - 1});
    } else {
      fits &= CopyPart("user", data->user, info);
    }
    host = at + 1;
    if (host == end) {
      kz_log_err("%s: URL is NULL2", kParseName);
      return -1;
    }
  }
  if (host == auth_end) {
    kz_log_err("%s: URL is NULL4", kParseName);
    return -1;
  }

  Part host_part;
  const char* port;  // the text after the ':' that ends the host, or auth_end
  if (*host == '[') {
    // An IPv6 literal: the host is the text inside the brackets.
    const size_t inside = static_cast<size_t>(auth_end - host - 1);
    const char* close = static_cast<const char*>(memchr(host + 1, ']', inside));
    if (close == nullptr) {
      kz_log_err("%s: IPv6 host without ]", kParseName);
      return -1;
    }
    const char* after = close + 1;
    if (after != auth_end && *after != ':') {
      kz_log_err("%s: text after IPv6 host", kParseName);
      return -1;
    }
    if (close == host + 1) {
      kz_log_err("%s: IPv6 host is empty", kParseName);
      return -1;
    }
    host_part = {host + 1, static_cast<size_t>(close - host - 1)};
    if (!IsIpv6Literal(host_part.p, host_part.n)) {
      kz_log_err("%s: invalid IPv6 host", kParseName);
      return -1;
    }
    port = after == auth_end ? auth_end : after + 1;
  } else {
    const char* colon =
        static_cast<const char*>(memchr(host, ':', static_cast<size_t>(auth_end - host)));
    if (colon == host) {
      kz_log_err("%s: URL is NULL3", kParseName);
      return -1;
    }
    host_part = {host, static_cast<size_t>((colon != nullptr ? colon : auth_end) - host)};
    for (size_t i = 0; i < host_part.n; ++i) {
      if (IsHostForbidden(static_cast<unsigned char>(host_part.p[i]))) {
        kz_log_err("%s: forbidden character in host", kParseName);
        return -1;
      }
    }
    port = colon != nullptr ? colon + 1 : auth_end;
  }
  fits &= CopyPart("host", data->host, host_part);
  const Part port_part{port, static_cast<size_t>(auth_end - port)};
  if (!IsPort(port_part)) {
    kz_log_err("%s: invalid port", kParseName);
    return -1;
  }
  CopyPart("port", data->port, port_part);

  // After a '/' the path is what follows it; after a '?' or '#' it starts
  // with that character.
  if (auth_end != end) {
    const char* path = *auth_end == '/' ? auth_end + 1 : auth_end;
    fits &= CopyPart("path", data->path, {path, static_cast<size_t>(end - path)});
  }
  return fits ? 0 : -1;
}

int kz_get_username_from_url(const char* url, char* buf, int nBufSize) noexcept {
  if (url == nullptr || buf == nullptr || nBufSize < 1 || kz_str_isempty(url)) return -1;

  // The scheme stands right after the last '<' (a name-addr, whose display
  // name may hold anything), or else at the very start.
  const char* angle = kz_strrchr(url, '<');
  const char* place = angle != nullptr ? angle + 1 : url;
  const char* start = url;
  bool tel = false;
  // The '>' that closes the angle brackets the scheme stands in.
  const char* close = nullptr;
  if (const size_t n = SchemeAt(place); n != 0) {
    start = place + n;
    tel = AsciiLower(*place) == 't';
    if (angle != nullptr) close = kz_strchr(start, '>');
  } else if (const char* sip = kz_strstr(url, "sip:"); sip != nullptr) {
    start = sip + 4;
  } else if (const char* tel_at = kz_strstr(url, "tel:"); tel_at != nullptr) {
    start = tel_at + 4;
    tel = true;
  }

  const char* end;
  if (tel) {
    // A number ends at its first parameter, at the '>' or with the text.
    end = start;
    while (*end != '\0' && *end != ';' && *end != '>') ++end;
  } else if (end = kz_strchr(start, '@'); close != nullptr && (end == nullptr || close < end)) {
    end = close;
  } else if (end != nullptr) {
    // user:password@host: the password is not part of the user name.
    if (const void* colon = memchr(start, ':', static_cast<size_t>(end - start))) {
      end = static_cast<const char*>(colon);
    }
  } else {
    end = kz_strchr(start, '>');
  }
  if (end == nullptr) return -1;
  return CopyUserPart("kz_get_username_from_url", start, end, buf, nBufSize);
}

int kz_get_username_from_sipAddr(const char* addr, char* buf, int nBufSize) noexcept {
  if (addr == nullptr || buf == nullptr || nBufSize < 1 || kz_str_isempty(addr)) return -1;
  const char* end = kz_strchr(addr, '@');
  if (end == nullptr) return -1;
  return CopyUserPart("kz_get_username_from_sipAddr", addr, end, buf, nBufSize);
}
