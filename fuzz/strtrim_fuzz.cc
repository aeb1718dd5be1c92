// SPDX-License-Identifier: MIT
// kz_strtrim on a string allocated at its exact length: the result is the
// text without its leading and trailing blanks and tabs, at the start of
// the buffer; no byte outside the allocation is touched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text_fuzz_check.h"
#include "kzlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  char* s = static_cast<char*>(std::malloc(len + 1));
  std::memcpy(s, data, len);
  s[len] = '\0';
  std::string expected(s);
  const size_t b = expected.find_first_not_of(" \t");
  if (b == std::string::npos) {
    expected.clear();
  } else {
    expected = expected.substr(b, expected.find_last_not_of(" \t") - b + 1);
  }
  FUZZ_CHECK(kz_strtrim(s) == s);
  FUZZ_CHECK(expected == s);
  std::free(s);
  return 0;
}
