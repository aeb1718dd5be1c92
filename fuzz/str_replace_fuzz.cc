// SPDX-License-Identifier: MIT
// kz_str_replace on a buffer allocated at exactly its size: the result is
// 0 with the buffer unchanged, or 1 with the first occurrence replaced and
// the text cut to size - 1 characters; never a byte outside the buffer.
//
// Input: [size lo][size hi][text] 0 [old] 0 [repl]; the text is written
// without its terminator when it does not fit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text_fuzz_check.h"
#include "kzlib.h"

namespace {

// The next NUL-delimited piece of the input.
std::string Take(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));
  if (stop == nullptr) stop = end;
  std::string piece(reinterpret_cast<const char*>(p), stop - p);
  p = stop == end ? end : stop + 1;
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 2) return 0;
  const uint32_t size = (data[0] | (data[1] << 8)) % 300;
  const uint8_t* p = data + 2;
  const uint8_t* end = data + len;
  const std::string text = Take(p, end);
  const std::string old = Take(p, end);
  const std::string repl = Take(p, end);

  char* buf = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  const bool terminated = text.size() < size;
  if (terminated) {
    std::memcpy(buf, text.c_str(), text.size() + 1);
  } else if (size > 0) {
    std::memcpy(buf, text.data(), size);  // the text holds no NUL
  }
  const std::string before(buf, size);

  const int r = kz_str_replace(buf, size, old.c_str(), repl.c_str());
  FUZZ_CHECK(r == 0 || r == 1);
  const size_t at = terminated && !old.empty() ? text.find(old) : std::string::npos;
  if (at == std::string::npos) {
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(std::string(buf, size) == before);
  } else {
    FUZZ_CHECK(r == 1);
    std::string expected = text.substr(0, at) + repl + text.substr(at + old.size());
    if (expected.size() > size - 1) expected.resize(size - 1);
    FUZZ_CHECK(strnlen(buf, size) < size);
    FUZZ_CHECK(expected == buf);
  }
  std::free(buf);
  return 0;
}
