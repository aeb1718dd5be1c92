// SPDX-License-Identifier: MIT
// ParseUrlDataFromString on arbitrary text: nothing written outside the
// record, every field terminated, success only with a scheme and a host,
// and the scheme the text before the first "://".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzlib.h"

namespace {

constexpr unsigned char kGuard = 0xA5;

struct Guarded {
  unsigned char before[64];
  UrlData data;
  unsigned char after[64];
};

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The input up to its first NUL is the URL; a heap copy of exactly that
  // length lets ASan see any read past its terminator.
  const size_t len = strnlen(reinterpret_cast<const char*>(bytes), size);
  char* url = static_cast<char*>(malloc(len + 1));
  memcpy(url, bytes, len);
  url[len] = '\0';

  Guarded g;
  memset(&g, kGuard, sizeof g);
  // Some failures leave the record untouched, so start from zeros.
  memset(&g.data, 0, sizeof g.data);
  const int rc = ParseUrlDataFromString(url, &g.data);

  Check(rc == 0 || rc == -1);
  for (unsigned char b : g.before) Check(b == kGuard);
  for (unsigned char b : g.after) Check(b == kGuard);
  const char* fields[] = {g.data.scheme, g.data.user, g.data.password,
                          g.data.host,   g.data.port, g.data.path};
  for (const char* f : fields) Check(memchr(f, '\0', KZ_URL_FIELD_SIZE) != nullptr);
  // The input is not changed.
  Check(memcmp(url, bytes, len) == 0);

  if (len < 1 || len >= 1024) Check(rc == -1);
  if (rc == 0) {
    Check(g.data.scheme[0] != '\0' && g.data.host[0] != '\0');
    const char* sep = strstr(url, "://");
    Check(sep != nullptr);
    const size_t scheme_len = static_cast<size_t>(sep - url);
    const size_t kept = scheme_len < KZ_URL_FIELD_SIZE - 1 ? scheme_len : KZ_URL_FIELD_SIZE - 1;
    Check(strlen(g.data.scheme) == kept && memcmp(g.data.scheme, url, kept) == 0);
    // No field of a split URL holds the separators it was split at.
    Check(strchr(g.data.host, ':') == nullptr && strchr(g.data.host, '/') == nullptr);
    Check(strchr(g.data.user, ':') == nullptr);
  }
  free(url);
  return 0;
}
