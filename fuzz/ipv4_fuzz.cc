// SPDX-License-Identifier: MIT
// IsIPv4 against a plain reference of the rule (four dot-separated groups
// of 1 to 4 decimal digits, each at most 255), and IsValidIpv4Addr with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzlib.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool ReferenceIsIPv4(const char* s, size_t len) {
  size_t groups = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    while (i < len && s[i] >= '0' && s[i] <= '9') {
      if (digits < 4) value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits < 1 || digits > 4 || value > 255) return false;
    ++groups;
    if (i == len) break;
    if (s[i] != '.') return false;
    ++i;
  }
  return groups == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const size_t len = strnlen(reinterpret_cast<const char*>(bytes), size);
  char* text = static_cast<char*>(malloc(len + 1));
  memcpy(text, bytes, len);
  text[len] = '\0';

  const bool expected = ReferenceIsIPv4(text, len);
  Check(IsIPv4(text) == (expected ? 1 : 0));
  const bool reserved = strcmp(text, "0.0.0.0") == 0 || strcmp(text, "0.0.0.1") == 0;
  Check(IsValidIpv4Addr(text) == (expected && !reserved ? 1 : 0));
  free(text);
  return 0;
}
