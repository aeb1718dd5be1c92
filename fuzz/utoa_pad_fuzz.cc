// SPDX-License-Identifier: MIT
// kz_utoa_pad into a buffer of exactly the result plus one byte: fill
// bytes, then the decimal digits, then the terminator; the result counts
// them all.
//
// Input: [value: 4 bytes][width lo][width hi][fill]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text_fuzz_check.h"
#include "kzlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 7) return 0;
  uint32_t value;
  std::memcpy(&value, data, 4);
  const int width = static_cast<int16_t>(data[4] | (data[5] << 8)) % 300;
  const char fill = static_cast<char>(data[6]);

  char digits[16];
  const int nd = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(value));
  const int total = width > nd ? width : nd;
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(total) + 1));

  FUZZ_CHECK(kz_utoa_pad(value, buf, width, fill) == total);
  for (int i = 0; i < total - nd; ++i) FUZZ_CHECK(buf[i] == fill);
  FUZZ_CHECK(std::memcmp(buf + total - nd, digits, static_cast<size_t>(nd)) == 0);
  FUZZ_CHECK(buf[total] == '\0');

  FUZZ_CHECK(kz_utoa(value, buf) == nd);
  FUZZ_CHECK(std::strcmp(buf, digits) == 0);
  std::free(buf);
  return 0;
}
