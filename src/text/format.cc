// SPDX-License-Identifier: MIT
#include <cstring>

#include "kzlib.h"

// Writes value in decimal, padded on the left with fill, and returns the length; buf must hold
// that length plus the terminator.
int kz_utoa_pad(uint32_t value, char* buf, int width, char fill) noexcept {
  char digits[10];  // UINT32_MAX has ten
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  // Too small or negative a width never cuts digits: 123 at width 2 gives total 3, fills 0.
  const int total = width > n ? width : n;
  const int fills = total - n;
  std::memset(buf, static_cast<unsigned char>(fill), static_cast<size_t>(fills));
  for (int i = 0; i < n; ++i) buf[fills + i] = digits[n - 1 - i];
  buf[total] = '\0';
  return total;
}

// Width 0 leaves nothing to pad, so the '\0' fill is never written.
int kz_utoa(uint32_t value, char* buf) noexcept { return kz_utoa_pad(value, buf, 0, '\0'); }
