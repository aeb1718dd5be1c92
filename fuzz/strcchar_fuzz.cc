// SPDX-License-Identifier: MIT
// kz_strcchar: the bytes between the first c1 and the last c2 are copied
// and nothing else of the destination changes; a failure copies nothing.
// The debug lines are formatted by the fuzz log hooks.
//
// Input: [c1][c2][src...]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "text_fuzz_check.h"
#include "kzlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 2) return 0;
  const char c1 = static_cast<char>(data[0]);
  const char c2 = static_cast<char>(data[1]);
  char* src = static_cast<char*>(std::malloc(len - 1));
  std::memcpy(src, data + 2, len - 2);
  src[len - 2] = '\0';
  const std::string s(src);

  // Where the copy starts and ends, by the definition.
  const size_t first = c1 == '\0' ? std::string::npos : s.find(c1);
  const size_t last = c2 == '\0' ? s.size() : s.rfind(c2);
  const bool ok = first != std::string::npos && last != std::string::npos && last >= first + 1;

  std::vector<char> dst(s.size() + 16, 'Q');
  const int r = kz_strcchar(dst.data(), src, c1, c2);
  FUZZ_CHECK(r == (ok ? 0 : -1));
  const size_t n = ok ? last - first - 1 : 0;
  if (ok) FUZZ_CHECK(std::memcmp(dst.data(), s.data() + first + 1, n) == 0);
  for (size_t i = n; i < dst.size(); ++i) FUZZ_CHECK(dst[i] == 'Q');
  std::free(src);
  return 0;
}
