// SPDX-License-Identifier: MIT
// FixIpv4AddrToMatchIPv6 with a random size: never a write at or past
// size; a valid address is rewritten when the mapped text fits and left
// alone (-1) when it does not; any other text is left alone (0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzlib.h"

namespace {

constexpr unsigned char kCanary = 0x7E;
constexpr size_t kGuard = 32;

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  // First byte: size from -4 to 59 (the longest mapped text needs 27).
  const int buf_size = static_cast<int>(bytes[0] % 64) - 4;
  bytes += 1;
  size -= 1;
  const size_t len = strnlen(reinterpret_cast<const char*>(bytes), size);

  // The buffer holds the text and its terminator, and at least size bytes,
  // then guard bytes; the rest of it holds the canary.
  const size_t room = buf_size > 0 ? static_cast<size_t>(buf_size) : 0;
  const size_t total = (len + 1 > room ? len + 1 : room) + kGuard;
  unsigned char* buf = static_cast<unsigned char*>(malloc(total));
  memset(buf, kCanary, total);
  memcpy(buf, bytes, len);
  buf[len] = '\0';
  unsigned char* before = static_cast<unsigned char*>(malloc(total));
  memcpy(before, buf, total);
  char* addr = reinterpret_cast<char*>(buf);

  const bool valid = IsValidIpv4Addr(addr) == 1;
  const size_t mapped_len = 7 + len;
  const int rc = FixIpv4AddrToMatchIPv6(addr, buf_size);

  if (buf_size < 0) {
    Check(rc == -1);
  } else if (!valid) {
    Check(rc == 0);
  } else {
    Check(rc == (mapped_len + 1 <= room ? 0 : -1));
  }
  if (rc == 0 && valid) {
    Check(memcmp(buf, "::ffff:", 7) == 0 && memcmp(buf + 7, before, len) == 0);
    for (size_t i = mapped_len; i < room; ++i) Check(buf[i] == 0);
    Check(memcmp(buf + room, before + room, total - room) == 0);
  } else {
    Check(memcmp(buf, before, total) == 0);
  }
  free(before);
  free(buf);
  return 0;
}
