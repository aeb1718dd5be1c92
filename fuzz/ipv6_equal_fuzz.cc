// SPDX-License-Identifier: MIT
// IPv6Equal on two arbitrary texts: -1 exactly when one is not an IPv6
// address, otherwise whether their bytes match; symmetric and reflexive.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzlib.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

char* Dup(const uint8_t* bytes, size_t size) {
  const size_t len = strnlen(reinterpret_cast<const char*>(bytes), size);
  char* s = static_cast<char*>(malloc(len + 1));
  memcpy(s, bytes, len);
  s[len] = '\0';
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The two texts are separated by the first NUL of the input.
  const size_t first = strnlen(reinterpret_cast<const char*>(bytes), size);
  char* a = Dup(bytes, first);
  const size_t rest = first < size ? first + 1 : size;
  char* b = Dup(bytes + rest, size - rest);

  unsigned char ba[16], bb[16];
  const bool va = inet_pton(AF_INET6, a, ba) == 1;
  const bool vb = inet_pton(AF_INET6, b, bb) == 1;
  Check(IsIPv6(a) == (va ? 1 : 0));
  Check(IsIPv6(b) == (vb ? 1 : 0));

  const int rc = IPv6Equal(a, b);
  if (!va || !vb) {
    Check(rc == -1);
  } else {
    Check(rc == (memcmp(ba, bb, 16) == 0 ? 1 : 0));
    Check(IPv6Equal(a, a) == 1);
  }
  Check(IPv6Equal(b, a) == rc);
  free(a);
  free(b);
  return 0;
}
