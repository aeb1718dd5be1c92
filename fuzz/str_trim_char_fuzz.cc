// SPDX-License-Identifier: MIT
// kz_str_trim_char: at most dst_size - 1 bytes are written, no terminator,
// and they are the upper-cased bytes of src other than ch, in order.
//
// Input: [ch][size lo][size hi][src...]; the size is signed.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "text_fuzz_check.h"
#include "kzlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 3) return 0;
  const char ch = static_cast<char>(data[0]);
  const int dst_size = static_cast<int16_t>(data[1] | (data[2] << 8)) % 400;
  char* src = static_cast<char*>(std::malloc(len - 2));
  std::memcpy(src, data + 3, len - 3);
  src[len - 3] = '\0';

  std::string kept;
  for (const char* p = src; *p != '\0'; ++p) {
    if (*p != ch) kept += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  }
  const size_t room = dst_size > 1 ? static_cast<size_t>(dst_size - 1) : 0;
  const size_t n = std::min(room, kept.size());

  std::vector<char> dst(room + 16, 'Q');
  const int r = kz_str_trim_char(src, dst.data(), dst_size, ch);
  if (src[0] == '\0') {
    FUZZ_CHECK(r == -1);
    for (char c : dst) FUZZ_CHECK(c == 'Q');
  } else {
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(std::memcmp(dst.data(), kept.data(), n) == 0);
    for (size_t i = n; i < dst.size(); ++i) FUZZ_CHECK(dst[i] == 'Q');
  }
  std::free(src);
  return 0;
}
