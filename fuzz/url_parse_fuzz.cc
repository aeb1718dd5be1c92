// SPDX-License-Identifier: MIT
// ParseUrlDataFromString on arbitrary text: nothing written outside the
// record, every field terminated, success only with a scheme and a host,
// and the scheme the text before the first "://". Positions: every field
// written is a piece of the input, the fields in the input's order; on
// success the user information stands before the authority's last at sign,
// the host after it and inside the authority (which ends at the first '/',
// '?' or '#'), and the path is all of the input after the authority.
// Hosts: a URL with a control character is refused with every field
// empty; a host without brackets holds none of the characters that end or
// quote a host elsewhere, and one in brackets is an IPv6 address as
// inet_pton reads it, with a zone only after "%25".
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzlib.h"
#include "text_fuzz_check.h"

namespace {

constexpr unsigned char kGuard = 0xA5;

struct Guarded {
  unsigned char before[64];
  UrlData data;
  unsigned char after[64];
};

// Where a field's text stands in the input; null for an empty field.
struct Span {
  const char* at;
  size_t n;
};

// The earliest place of text in [from, to), or null.
const char* Find(const char* from, const char* to, const char* text, size_t n) {
  if (to < from) return nullptr;
  return static_cast<const char*>(memmem(from, static_cast<size_t>(to - from), text, n));
}

bool IsPortText(const char* port) {
  const size_t n = strlen(port);
  if (n > 5) return false;
  for (size_t i = 0; i < n; ++i)
    if (port[i] < '0' || port[i] > '9') return false;
  return n == 0 || atoi(port) <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The input up to its first NUL is the URL; a heap copy of exactly that
  // length lets ASan see any read past its terminator.
  const size_t len = strnlen(reinterpret_cast<const char*>(bytes), size);
  char* url = static_cast<char*>(malloc(len + 1));
  memcpy(url, bytes, len);
  url[len] = '\0';
  const char* const end = url + len;

  Guarded g;
  memset(&g, kGuard, sizeof g);
  // Some failures leave the record untouched, so start from zeros.
  memset(&g.data, 0, sizeof g.data);
  const int rc = ParseUrlDataFromString(url, &g.data);

  FUZZ_CHECK(rc == 0 || rc == -1);
  for (unsigned char b : g.before) FUZZ_CHECK(b == kGuard);
  for (unsigned char b : g.after) FUZZ_CHECK(b == kGuard);
  const char* fields[] = {g.data.scheme, g.data.user, g.data.password,
                          g.data.host,   g.data.port, g.data.path};
  for (const char* f : fields) FUZZ_CHECK(memchr(f, '\0', KZ_URL_FIELD_SIZE) != nullptr);
  // The input is not changed.
  FUZZ_CHECK(memcmp(url, bytes, len) == 0);
  if (len < 1 || len >= 1024) FUZZ_CHECK(rc == -1);

  // Each field written is a piece of the input after the one before it
  // (the earliest such places: if any in-order placing exists, this one
  // does).
  Span span[6] = {};
  const char* cursor = url;
  for (size_t i = 0; i < 6; ++i) {
    const size_t n = strlen(fields[i]);
    if (n == 0) continue;
    const char* at = Find(cursor, end, fields[i], n);
    FUZZ_CHECK(at != nullptr);
    span[i] = {at, n};
    cursor = at + n;
  }
  const Span& scheme = span[0];
  if (scheme.at != nullptr) FUZZ_CHECK(scheme.at == url);

  bool control = false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    control |= c < 0x20 || c == 0x7F;
  }
  if (control) {
    FUZZ_CHECK(rc == -1);
    for (const char* f : fields) FUZZ_CHECK(f[0] == '\0');
  }

  if (rc == 0) {
    FUZZ_CHECK(g.data.scheme[0] != '\0' && g.data.host[0] != '\0');
    const char* sep = strstr(url, "://");
    FUZZ_CHECK(sep != nullptr);
    // Nothing is cut: the scheme is all of the text before "://".
    FUZZ_CHECK(scheme.n == static_cast<size_t>(sep - url));

    const char* auth = sep + 3;
    const char* auth_end = auth + strcspn(auth, "/?#");
    FUZZ_CHECK(memchr(auth, '\\', static_cast<size_t>(auth_end - auth)) == nullptr);
    const char* at =
        static_cast<const char*>(memrchr(auth, '@', static_cast<size_t>(auth_end - auth)));
    const char* host_from = at != nullptr ? at + 1 : auth;

    // The user information lies before the at sign, the host after it,
    // both inside the authority. The host is the first piece of that
    // stretch, bare or in brackets.
    const size_t host_len = strlen(g.data.host);
    const char* host = Find(host_from, auth_end, g.data.host, host_len);
    FUZZ_CHECK(host == host_from ||
               (host == host_from + 1 && *host_from == '[' && host[host_len] == ']'));
    // The user starts the user information, the password ends it after a
    // ':'.
    if (at == nullptr) FUZZ_CHECK(g.data.user[0] == '\0' && g.data.password[0] == '\0');
    const size_t user_len = span[1].n, password_len = span[2].n;
    if (at != nullptr) FUZZ_CHECK(user_len + password_len <= static_cast<size_t>(at - auth));
    if (user_len != 0) FUZZ_CHECK(memcmp(auth, g.data.user, user_len) == 0);
    if (password_len != 0) {
      FUZZ_CHECK(at[-static_cast<ptrdiff_t>(password_len) - 1] == ':');
      FUZZ_CHECK(memcmp(at - password_len, g.data.password, password_len) == 0);
    }
    // The port is the end of the authority, after a ':'.
    const size_t port_len = strlen(g.data.port);
    FUZZ_CHECK(IsPortText(g.data.port));
    if (port_len != 0) {
      FUZZ_CHECK(static_cast<size_t>(auth_end - host_from) > port_len);
      FUZZ_CHECK(auth_end[-static_cast<ptrdiff_t>(port_len) - 1] == ':');
      FUZZ_CHECK(memcmp(auth_end - port_len, g.data.port, port_len) == 0);
    }
    // The path is all of the input after the authority (its '/' left out).
    const char* path = *auth_end == '/' ? auth_end + 1 : auth_end;
    FUZZ_CHECK(strlen(g.data.path) == static_cast<size_t>(end - path));
    FUZZ_CHECK(memcmp(g.data.path, path, static_cast<size_t>(end - path)) == 0);
    // No field holds the separators it was split at.
    FUZZ_CHECK(strpbrk(g.data.host, "@/?#\\") == nullptr);
    if (strchr(g.data.host, ':') != nullptr) FUZZ_CHECK(*host_from == '[');
    FUZZ_CHECK(strpbrk(g.data.user, ":/?#\\") == nullptr);
    FUZZ_CHECK(strpbrk(g.data.password, "/?#\\") == nullptr);
    if (*host_from != '[') {
      FUZZ_CHECK(strpbrk(g.data.host, " \"%<>[]^`{|}") == nullptr);
    } else {
      char address[KZ_URL_FIELD_SIZE];
      memcpy(address, g.data.host, host_len + 1);
      if (char* zone = strchr(address, '%')) {
        FUZZ_CHECK(strncmp(zone, "%25", 3) == 0 && zone[3] != '\0');
        *zone = '\0';
      }
      in6_addr addr;
      FUZZ_CHECK(inet_pton(AF_INET6, address, &addr) == 1);
    }
  }
  free(url);
  return 0;
}
