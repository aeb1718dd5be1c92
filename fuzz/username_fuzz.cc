// SPDX-License-Identifier: MIT
// kz_get_username_from_url and kz_get_username_from_sipAddr with a random
// nBufSize: nothing written at or past nBufSize, nothing at all on -1, and
// the bytes written are the start of the user part. Positions: the user
// part is a piece of the input that starts at its beginning or right after
// a scheme, holds no at sign, and ends at an '@', a ':' before an '@', or a
// '>'; a tel: number ends at its first ';' or '>' or with the text, and a
// user part in the angle brackets of its scheme never runs past the '>'
// that closes them.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kzlib.h"
#include "text_fuzz_check.h"

namespace {

constexpr unsigned char kCanary = 0x5C;
constexpr size_t kGuard = 32;

// The length of "sip:", "sips:" or "tel:" at p in any case, else 0.
size_t SchemeAt(const char* p) {
  for (const char* scheme : {"sip:", "sips:", "tel:"}) {
    const size_t n = strlen(scheme);
    if (strncasecmp(p, scheme, n) == 0) return n;
  }
  return 0;
}

struct UserPartRules {
  bool tel;        // a tel: number
  bool bracketed;  // the scheme right after the last '<'
};

// The user part as the rules define it, or null when it has no end.
const char* UserPart(bool sip_addr, const char* text, size_t* len, UserPartRules* rules) {
  const char* start = text;
  *rules = {};
  if (!sip_addr) {
    const char* angle = strrchr(text, '<');
    const char* place = angle != nullptr ? angle + 1 : text;
    if (const size_t n = SchemeAt(place)) {
      start = place + n;
      rules->tel = (*place | 0x20) == 't';
      rules->bracketed = angle != nullptr;
    } else if (const char* s = strstr(text, "sip:")) {
      start = s + 4;
    } else if (const char* t = strstr(text, "tel:")) {
      start = t + 4;
      rules->tel = true;
    }
  }
  if (rules->tel) {
    *len = strcspn(start, ";>");
    return start;
  }
  const char* end = strchr(start, '@');
  const char* close = rules->bracketed ? strchr(start, '>') : nullptr;
  if (close != nullptr && (end == nullptr || close < end)) {
    end = close;
  } else if (end != nullptr && !sip_addr) {
    if (const void* colon = memchr(start, ':', static_cast<size_t>(end - start))) {
      end = static_cast<const char*>(colon);
    }
  }
  if (end == nullptr && !sip_addr) end = strchr(start, '>');
  if (end == nullptr) return nullptr;
  *len = static_cast<size_t>(end - start);
  return start;
}

// A scheme of any case ends right before p (which lies in text).
bool AfterScheme(const char* text, const char* p) {
  for (size_t n : {size_t{4}, size_t{5}}) {
    if (static_cast<size_t>(p - text) >= n && SchemeAt(p - n) == n) return true;
  }
  return false;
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
  UserPartRules rules;
  const char* part = UserPart(sip_addr, text, &part_len, &rules);
  const bool ok_args = nbuf >= 1 && len > 0 && part != nullptr;
  FUZZ_CHECK(rc == (ok_args ? 0 : -1));
  size_t written = 0;
  if (rc == 0) {
    written = part_len < room ? part_len : room;
    FUZZ_CHECK(memcmp(buf, part, written) == 0);
    // Where the part stands in the input, and what ends it.
    const char* part_end = part + part_len;
    FUZZ_CHECK(part >= text && part_end <= text + len);
    if (rules.tel) {
      FUZZ_CHECK(AfterScheme(text, part));
      FUZZ_CHECK(*part_end == ';' || *part_end == '>' || *part_end == '\0');
      FUZZ_CHECK(memchr(part, ';', part_len) == nullptr && memchr(part, '>', part_len) == nullptr);
    } else if (sip_addr) {
      FUZZ_CHECK(part_end < text + len);
      FUZZ_CHECK(memchr(part, '@', part_len) == nullptr);
      FUZZ_CHECK(part == text && *part_end == '@');
    } else {
      FUZZ_CHECK(part_end < text + len);
      FUZZ_CHECK(memchr(part, '@', part_len) == nullptr);
      if (rules.bracketed) FUZZ_CHECK(memchr(part, '>', part_len) == nullptr);
      FUZZ_CHECK(part == text || AfterScheme(text, part));
      FUZZ_CHECK(*part_end == '@' || *part_end == '>' ||
                 (*part_end == ':' && strchr(part_end, '@') != nullptr));
      // A part ended by '@' holds no ':' (the password is never in it).
      if (*part_end != '>') FUZZ_CHECK(memchr(part, ':', part_len) == nullptr);
    }
  }
  for (size_t i = written; i < room + kGuard; ++i) FUZZ_CHECK(buf[i] == kCanary);
  free(buf);
  free(text);
  return 0;
}
