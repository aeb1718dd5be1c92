// SPDX-License-Identifier: MIT
// kz_get_username_from_url and kz_get_username_from_sipAddr with a random
// nBufSize: nothing written at or past nBufSize, nothing at all on -1, and
// the bytes written are the start of the user part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzlib.h"

namespace {

constexpr unsigned char kCanary = 0x5C;
constexpr size_t kGuard = 32;

void Check(bool ok) {
  if (!ok) abort();
}

// The user part as the rules define it, or null when it has no end.
const char* UserPart(bool sip_addr, const char* text, size_t* len) {
  const char* start = text;
  if (!sip_addr) {
    if (const char* s = strstr(text, "sip:")) {
      start = s + 4;
    } else if (const char* t = strstr(text, "tel:")) {
      start = t + 4;
    }
  }
  const char* end = strchr(start, '@');
  if (end == nullptr && !sip_addr) end = strchr(start, '>');
  if (end == nullptr) return nullptr;
  *len = static_cast<size_t>(end - start);
  return start;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  // First byte: which function; second: nBufSize from -8 to 247.
  const bool sip_addr = (bytes[0] & 1) != 0;
  const int nbuf = static_cast<int>(bytes[1]) - 8;
  bytes += 2;
  size -= 2;
  const size_t len = strnlen(reinterpret_cast<const char*>(bytes), size);
  char* text = static_cast<char*>(malloc(len + 1));
  memcpy(text, bytes, len);
  text[len] = '\0';

  const size_t room = nbuf > 0 ? static_cast<size_t>(nbuf) : 0;
  unsigned char* buf = static_cast<unsigned char*>(malloc(room + kGuard));
  memset(buf, kCanary, room + kGuard);
  char* out = reinterpret_cast<char*>(buf);
  const int rc = sip_addr ? kz_get_username_from_sipAddr(text, out, nbuf)
                          : kz_get_username_from_url(text, out, nbuf);

  size_t part_len = 0;
  const char* part = UserPart(sip_addr, text, &part_len);
  const bool ok_args = nbuf >= 1 && len > 0 && part != nullptr;
  Check(rc == (ok_args ? 0 : -1));
  size_t written = 0;
  if (rc == 0) {
    written = part_len < room ? part_len : room;
    Check(memcmp(buf, part, written) == 0);
  }
  for (size_t i = written; i < room + kGuard; ++i) Check(buf[i] == kCanary);
  free(buf);
  free(text);
  return 0;
}
