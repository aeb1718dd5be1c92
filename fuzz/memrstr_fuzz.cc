// SPDX-License-Identifier: MIT
// kz_memrstr against the candidate-by-candidate backward scan, on buffers
// allocated at their exact lengths (NUL bytes are ordinary bytes).
//
// Input: [pattern length][pattern...][buffer...]
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text_fuzz_check.h"
#include "kzlib.h"

namespace {

int Reference(const unsigned char* buf, uint32_t len, const unsigned char* pat, uint32_t patlen) {
  if (len < patlen) return -1;
  for (uint32_t start = len - patlen; start != 0; --start) {
    if (std::memcmp(buf + start, pat, patlen) == 0) return static_cast<int>(start - 1);
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 1) return 0;
  // Short patterns mostly, so that matches happen; sometimes longer than
  // the buffer.
  uint32_t patlen = data[0] % 8;
  if (data[0] >= 0xF0) patlen = data[0] - 0xF0 + 8;
  if (patlen > len - 1) patlen = static_cast<uint32_t>(len - 1);
  const uint32_t buflen = static_cast<uint32_t>(len - 1 - patlen);
  auto* pat = static_cast<unsigned char*>(std::malloc(patlen == 0 ? 1 : patlen));
  auto* buf = static_cast<unsigned char*>(std::malloc(buflen == 0 ? 1 : buflen));
  std::memcpy(pat, data + 1, patlen);
  std::memcpy(buf, data + 1 + patlen, buflen);

  const int r = kz_memrstr(buf, buflen, pat, patlen);
  FUZZ_CHECK(r == Reference(buf, buflen, pat, patlen));
  FUZZ_CHECK(r >= -1 && (r == -1 || static_cast<uint32_t>(r) + 1 + patlen <= buflen));
  // A longer pattern than the buffer is never found.
  FUZZ_CHECK(kz_memrstr(pat, patlen, buf, patlen + 1) == -1);
  std::free(pat);
  std::free(buf);
  return 0;
}
