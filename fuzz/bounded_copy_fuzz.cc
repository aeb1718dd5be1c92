// SPDX-License-Identifier: MIT
// kz_strcpy_s and kz_strcat_s with random sizes and contents: the
// destination sits between guard bytes that must stay untouched, only the
// bytes the call may change change, and the result is always terminated
// where the size allows.
//
// Input: [op][size lo][size hi][dst length][dst bytes...][src bytes...]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text_fuzz_check.h"
#include "kzlib.h"

namespace {

constexpr size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;

void CheckGuards(const std::vector<unsigned char>& mem, size_t size) {
  for (size_t i = 0; i < kGuard; ++i) {
    FUZZ_CHECK(mem[i] == kGuardByte);
    FUZZ_CHECK(mem[kGuard + size + i] == kGuardByte);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 4) return 0;
  const unsigned op = data[0] % 3;
  const uint32_t size = (data[1] | (data[2] << 8)) % 600;
  size_t dst_len = std::min<size_t>(data[3], size);
  const uint8_t shift = data[3];
  data += 4;
  len -= 4;
  dst_len = std::min(dst_len, len);

  std::vector<unsigned char> mem(kGuard + size + kGuard, kGuardByte);
  unsigned char* dst = mem.data() + kGuard;
  // The destination: dst_len given bytes (which may hold NULs, or none
  // within size), the rest of it 'd'.
  std::memset(dst, 'd', size);
  std::memcpy(dst, data, dst_len);
  // The source in an allocation of its exact length, so that a read past
  // its terminator is seen.
  const size_t src_len = len - dst_len;
  char* src = static_cast<char*>(std::malloc(src_len + 1));
  std::memcpy(src, data + dst_len, src_len);
  src[src_len] = '\0';
  const size_t s = std::strlen(src);
  const std::vector<unsigned char> before(mem);
  char* d = reinterpret_cast<char*>(dst);

  if (op == 0) {
    const int r = kz_strcpy_s(d, size, src);
    if (size == 0) {
      FUZZ_CHECK(r == -1);
      FUZZ_CHECK(mem == before);
    } else {
      FUZZ_CHECK(r == 0);
      const size_t n = std::min<size_t>(size - 1, s);
      FUZZ_CHECK(std::memcmp(dst, src, n) == 0);
      FUZZ_CHECK(dst[n] == '\0');
      FUZZ_CHECK(std::memcmp(dst + n + 1, before.data() + kGuard + n + 1, size - n - 1) == 0);
    }
  } else if (op == 1) {
    const int r = kz_strcat_s(d, size, src);
    const size_t dl = strnlen(reinterpret_cast<const char*>(before.data() + kGuard), size);
    if (dl == size) {
      FUZZ_CHECK(r == -1);
      FUZZ_CHECK(mem == before);
    } else {
      FUZZ_CHECK(r == 0);
      const size_t n = std::min<size_t>(size - dl - 1, s);
      FUZZ_CHECK(std::memcmp(dst, before.data() + kGuard, dl) == 0);
      FUZZ_CHECK(std::memcmp(dst + dl, src, n) == 0);
      FUZZ_CHECK(dst[dl + n] == '\0');
      const size_t rest = dl + n + 1;
      FUZZ_CHECK(std::memcmp(dst + rest, before.data() + kGuard + rest, size - rest) == 0);
    }
  } else if (size > 0) {
    // Shifting left within the buffer: the source is the destination's own
    // string from some offset on.
    dst[size - 1] = '\0';
    const size_t held = std::strlen(d);
    const size_t k = held == 0 ? 0 : shift % (held + 1);
    std::vector<unsigned char> expected(dst + k, dst + held + 1);
    FUZZ_CHECK(kz_strcpy_s(d, size, d + k) == 0);
    FUZZ_CHECK(std::memcmp(dst, expected.data(), expected.size()) == 0);
  }
  CheckGuards(mem, size);
  std::free(src);
  return 0;
}
