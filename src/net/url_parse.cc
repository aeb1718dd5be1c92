// SPDX-License-Identifier: MIT
#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"
#include "net/url_internal.h"

namespace {

constexpr size_t kMaxUrlLen = 1023;
constexpr char kParseName[] = "ParseUrlDataFromString";
constexpr const char* kSchemes[] = {"ftp://", "http://", "https://", "tftp://"};

// A part that does not fit its field is logged and leaves the field
// empty: a cut host or path would name another host or file.
__attribute__((noinline, cold)) bool TooLong(const char* name) {
  kz_log_err("%s: %s is longer than %d bytes", kParseName, name, KZ_URL_FIELD_SIZE - 1);
  return false;
}

// Copies a part into its field, which the parser cleared beforehand.
__attribute__((always_inline)) inline bool CopyPart(const char* name,
                                                    char (&field)[KZ_URL_FIELD_SIZE],
                                                    const char* from, size_t n) {
  if (n >= sizeof field) return TooLong(name);
  memcpy(field, from, n);
  return true;
}

// A view into its field; an absent part leaves the field as it is.
__attribute__((always_inline)) inline bool CopyView(const char* name,
                                                    char (&field)[KZ_URL_FIELD_SIZE],
                                                    const char* url, const kz_url_view_t& view) {
  if (view.len >= sizeof field) return view.len == KZ_URL_ABSENT || TooLong(name);
  memcpy(field, url + view.off, view.len);
  return true;
}

// The line that a failed split logs, after "ParseUrlDataFromString: ".
const char* FailureText(int code, const char* url, size_t len, const kz_url_parts_t& parts) {
  if (code == KZ_URL_ENOSEP) return ":// no find";
  if (code == KZ_URL_ENOSCHEME) return "header is NULL";
  if (code != KZ_URL_ENOHOST) return kz_url_strerror(code);
  // Nothing after "://" (1) or after the at sign (2), a ':' where the host
  // should be (3), or an empty authority before its end (4).
  if (parts.host.off == len)
    return parts.user.len == KZ_URL_ABSENT ? "URL is NULL1" : "URL is NULL2";
  return url[parts.host.off] == ':' ? "URL is NULL3" : "URL is NULL4";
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

// The split's views copied into the record's fields: the fields of the
// parts found before a fault too, as the split leaves them.
int ParseUrlDataFromString(const char* url, UrlData* data) noexcept {
  if (url == nullptr || data == nullptr) return -1;
  // strnlen: a text too long is refused without reading all of it.
  const size_t len = strnlen(url, kMaxUrlLen + 1);
  if (len < 1 || len > kMaxUrlLen) return -1;
  kz_memset(data, 0, sizeof *data);
  kz_url_parts_t parts;
  parts.size = sizeof parts;
  const int code = kz::detail::UrlSplit(url, len, &parts);
  // A part that does not fit fails the call, but the others are still
  // written.
  bool fits = CopyView("scheme", data->scheme, url, parts.scheme);
  fits &= CopyView("user", data->user, url, parts.user);
  fits &= CopyView("password", data->password, url, parts.password);
  fits &= CopyView("host", data->host, url, parts.host);
  fits &= CopyView("port", data->port, url, parts.port);
  if (code != KZ_URL_OK) {
    kz_log_err("%s: %s", kParseName, FailureText(code, url, len, parts));
    return -1;
  }
  // The path field is all of the text after the authority: after its '/',
  // or from the '?' or '#' that ends it.
  size_t path = len;
  if (parts.path.len != KZ_URL_ABSENT)
    path = parts.path.off + 1;
  else if (parts.query.len != KZ_URL_ABSENT)
    path = parts.query.off - 1;
  else if (parts.fragment.len != KZ_URL_ABSENT)
    path = parts.fragment.off - 1;
  fits &= CopyPart("path", data->path, url + path, len - path);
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
