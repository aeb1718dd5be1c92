// SPDX-License-Identifier: MIT
// kz_str_replace on a buffer of size bytes followed by filler: the result
// and every byte, the filler's included, are those of the algorithm the
// library has always had (copy the tail away, end the text at the
// occurrence, append the new text and the tail within size), for old and
// repl given apart or lying in the buffer. Nothing is written past size.
//
// Input: [size lo][size hi][text] 0 [old] 0 [repl]; the text is written
// without its terminator when it does not fit. An old or repl of two bytes
// starting with 0x01 stands for the text at buf + (second byte % size).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kzlib.h"
#include "text/reference_replace.h"
#include "text_fuzz_check.h"

namespace {

// The next NUL-delimited piece of the input.
std::string Take(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));
  if (stop == nullptr) stop = end;
  std::string piece(reinterpret_cast<const char*>(p), stop - p);
  p = stop == end ? end : stop + 1;
  return piece;
}

// The piece itself, or the text at an offset of buf.
const char* Place(const std::string& piece, char* buf, uint32_t size) {
  if (piece.size() == 2 && piece[0] == '\x01' && size > 0) {
    return buf + static_cast<unsigned char>(piece[1]) % size;
  }
  return piece.c_str();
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

  // Behind the size, 15 more bytes of filler and a NUL: a text taken from
  // the buffer may run past its size, as it may in a caller's larger array.
  const size_t cap = size + 16;
  char* buf = static_cast<char*>(std::malloc(cap));
  char* ref = static_cast<char*>(std::malloc(cap));
  std::memset(buf, 'g', cap - 1);
  buf[cap - 1] = '\0';
  const bool terminated = text.size() < size;
  if (terminated) {
    std::memcpy(buf, text.c_str(), text.size() + 1);
  } else if (size > 0) {
    std::memcpy(buf, text.data(), size);  // the text holds no NUL
  }
  std::memcpy(ref, buf, cap);

  const int r = kz_str_replace(buf, size, Place(old, buf, size), Place(repl, buf, size));
  const int want =
      kztest::ReferenceReplace(ref, size, Place(old, ref, size), Place(repl, ref, size));
  FUZZ_CHECK(r == want);
  FUZZ_CHECK(std::memcmp(buf, ref, cap) == 0);
  if (r == 1) FUZZ_CHECK(strnlen(buf, size) < size);
  std::free(buf);
  std::free(ref);
  return 0;
}
