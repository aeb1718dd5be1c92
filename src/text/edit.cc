// SPDX-License-Identifier: MIT
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

#include "frame/log_internal.h"
#include "kzlib.h"
#include "text/text_internal.h"

namespace {

// Line number that the null-argument message of kz_str_replace carries.
constexpr int kReplaceNullLine = 587;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

void* HeapAlloc(size_t size) { return kz_malloc(size); }

// Turns the n bytes at p around.
void Reverse(char* p, size_t n) {
  for (size_t i = 0, j = n; i + 1 < j; ++i, --j) std::swap(p[i], p[j - 1]);
}

// Moves the first q of the n bytes at p behind the others.
void RotateLeft(char* p, size_t n, size_t q) {
  Reverse(p, q);
  Reverse(p + q, n - q);
  Reverse(p, n);
}

// The replacement of the len-byte text of buf at h (k bytes of old) by the
// r bytes at buf + p, when those lie behind the occurrence where making
// room for them would overwrite them, and the tail after old, of which
// keep bytes are kept, is still needed where they go. The result is that of
// copying the tail away, writing the new text and the tail again; bytes
// past the new end keep their contents. r > k and keep > 0. Rare: kept
// small rather than fast.
__attribute__((cold, noinline)) void ReplaceReadingTheBuffer(char* buf, size_t size, size_t len,
                                                             size_t h, size_t k, size_t p, size_t r,
                                                             size_t keep) {
  char* hit = buf + h;
  const size_t t = len - h - k;
  if (p < h + k) {
    // The new text starts inside old and runs to the end of the text: the
    // rest of old, then the whole tail. Shifted down to hit it is in place,
    // and the tail to repeat after it is a part of it.
    const size_t s = h + k - p;
    std::memmove(hit, buf + p, len - p);
    std::memmove(hit + r, hit + s, keep);
  } else if (p <= len) {
    // The new text is the tail from its byte q to its end: close up over
    // old, turn the tail so that that part leads, and repeat what follows.
    const size_t q = p - h - k;
    std::memmove(hit, hit + k, t);
    RotateLeft(hit, t, q);
    if (keep > q) std::memcpy(hit + t, hit, keep - q);
  } else {
    // The new text lies behind the terminator, perhaps running past the
    // buffer: close up over old, turn the part in the buffer to the front,
    // bring the tail and the rest of the new text in, and give the bytes
    // past the new end back their old contents, all of them bytes of the
    // new text.
    const size_t e = std::min(p + r, size);
    std::memmove(hit, hit + k, t);
    RotateLeft(hit, e - h, p - h);
    if (e < p + r) {
      std::memmove(hit + r, hit + (e - p), keep);
      std::memcpy(hit + (e - p), buf + size, p + r - e);
    }
    const size_t end = h + r + keep;
    if (e > end + 1) std::memcpy(buf + end + 1, hit + (end + 1 - p), e - end - 1);
  }
}

// FindIn's search after a false candidate at p (last is the last place
// where old may start): the next candidates come from memchr too, until the
// false ones have cost more than twice the text passed over (say "aab"
// sought in "aaaa..."); the platform's memmem, which costs more to set up,
// takes the rest, so that the worst case stays near linear.
__attribute__((noinline)) const char* FindAfter(const char* p, const char* last, const char* old,
                                                size_t k) {
  const char* const from = p;
  size_t cost = 0;  // of false candidates, in bytes: k compared, 16 for the calls
  while (p != last) {
    cost += k + 16;
    if (cost > 2 * static_cast<size_t>(p - from) + 256) {
      return static_cast<const char*>(memmem(p + 1, static_cast<size_t>(last - p) + k - 1, old, k));
    }
    p = static_cast<const char*>(std::memchr(p + 1, old[0], static_cast<size_t>(last - p)));
    if (p == nullptr || std::memcmp(p + 1, old + 1, k - 1) == 0) return p;
  }
  return nullptr;
}

// The first occurrence of the k bytes at old (k >= 1) in the len bytes at
// text, or nullptr; reads nothing outside either. Candidates come from
// memchr of old's first byte, fast wherever that byte is rare.
const char* FindIn(const char* text, size_t len, const char* old, size_t k) {
  if (k > len) return nullptr;
  const char* const last = text + (len - k);  // the last place old may start
  const char* p = static_cast<const char*>(std::memchr(text, old[0], len - k + 1));
  if (p == nullptr || std::memcmp(p + 1, old + 1, k - 1) == 0) return p;
  return FindAfter(p, last, old, k);
}

}  // namespace

namespace kz::detail {

bool StripColonsAndDashes(char* str, ScratchAlloc alloc) {
  const size_t len = std::strlen(str);
  char* kept = static_cast<char*>(alloc(len + 1));
  if (kept == nullptr) {
    kz_log_err("%s: malloc %d bytes failed.", "kz_strim_colon", static_cast<int>(len + 1));
    return false;
  }
  size_t k = 0;
  for (size_t i = 0; i < len; ++i) {
    if (str[i] != ':' && str[i] != '-') kept[k++] = str[i];
  }
  std::memcpy(str, kept, k);
  std::memset(str + k, 0, len - k);
  kz_free(kept);
  return true;
}

bool ReplaceFirst(char* buf, uint32_t size, const char* old, const char* repl) {
  // Only a string terminated inside buf is searched, and only as far as it
  // was measured: no byte at or past buf[size] is read, even should the
  // text change meanwhile, and nothing is written unless old is found.
  const size_t len = strnlen(buf, size);
  if (len == size) return false;
  const size_t k = std::strlen(old);
  char* const hit = const_cast<char*>(FindIn(buf, len, old, k));
  if (hit == nullptr) return false;
  // old is read only up to here, so it may lie anywhere, buf included.
  const size_t h = static_cast<size_t>(hit - buf);
  const size_t t = len - h - k;      // the tail after the occurrence
  const size_t room = size - 1 - h;  // what the text may hold from hit on
  // The replacement as it has always been read: after the occurrence's
  // first byte became the end of the text, so a repl that runs into the
  // occurrence stops there.
  const auto rp = reinterpret_cast<uintptr_t>(repl);
  const auto hp = reinterpret_cast<uintptr_t>(hit);
  const size_t r = strnlen(repl, rp <= hp && hp - rp < room ? hp - rp : room);
  const size_t keep = std::min(t, room - r);  // tail bytes that still fit
  const size_t end = h + r + keep;
  if (r <= k) {
    // The new text ends before the tail starts: write it, then close up.
    std::memmove(hit, repl, r);
    std::memmove(hit + r, hit + k, keep);
  } else if (keep == 0 || rp <= hp || rp >= hp + r + keep) {
    // Make room for the new text first; the tail's move does not reach repl
    // (one that starts before hit ends there).
    std::memmove(hit + r, hit + k, keep);
    std::memmove(hit, repl, r);
  } else {
    ReplaceReadingTheBuffer(buf, size, len, h, k, static_cast<size_t>(rp - hp) + h, r, keep);
  }
  buf[end] = '\0';
  return true;
}

}  // namespace kz::detail

char* kz_strtrim(char* str) noexcept {
  if (str == nullptr) return nullptr;
  const size_t len = std::strlen(str);
  size_t start = 0;
  while (start < len && IsBlankOrTab(str[start])) ++start;
  size_t end = len;  // one past the last byte kept
  while (end > start && IsBlankOrTab(str[end - 1])) --end;
  std::memmove(str, str + start, end - start);
  str[end - start] = '\0';
  return str;
}

char* kz_strleft(char* dst, const char* src, unsigned int n) noexcept {
  const size_t m = strnlen(src, n);
  std::memmove(dst, src, m);
  dst[m] = '\0';
  return dst;
}

int kz_strim_colon(char* str) noexcept {
  if (str == nullptr) return -1;
  return kz::detail::StripColonsAndDashes(str, HeapAlloc) ? 0 : -1;
}

int kz_strcchar(char* dst, const char* src, char c1, char c2) noexcept {
  if (src == nullptr) return -1;
  // A c1 of 0 would find the terminator, which is not an occurrence.
  const char* first = c1 == '\0' ? nullptr : kz_strchr(src, c1);
  const char* p1 = first == nullptr ? nullptr : first + 1;
  kz_log_debug("p1 %s", p1 == nullptr ? "" : p1);
  const char* p2 = kz_strrchr(src, c2);
  kz_log_debug("p2 %s", p2 == nullptr ? "" : p2);
  if (p1 == nullptr || p2 == nullptr || p2 < p1) return -1;
  std::memmove(dst, p1, static_cast<size_t>(p2 - p1));
  return 0;
}

char* kz_strcasestr(const char* haystack, const char* needle) noexcept {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  // The platform's search folds case with the current locale's tolower, as
  // strncasecmp does, and is linear in the haystack.
  return const_cast<char*>(strcasestr(haystack, needle));
}

int kz_str_trim_char(const char* src, char* dst, int dst_size, char ch) noexcept {
  if (kz_str_isempty(src) || dst == nullptr) return -1;
  const int room = dst_size > 1 ? dst_size - 1 : 0;
  int written = 0;
  for (const char* p = src; *p != '\0' && written < room; ++p) {
    if (*p != ch) dst[written++] = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  }
  return 0;
}

int kz_repstrchr(char* str, char from, char to) noexcept {
  if (str == nullptr || from == '\0' || to == '\0') return -1;
  for (char* p = str; *p != '\0'; ++p) {
    if (*p == from) *p = to;
  }
  return 1;
}

int kz_memrstr(const void* buf, uint32_t len, const void* pat, uint32_t patlen) noexcept {
  if (buf == nullptr || pat == nullptr || len < patlen) return -1;
  const auto* b = static_cast<const unsigned char*>(buf);
  const auto* p = static_cast<const unsigned char*>(pat);
  uint32_t start = len - patlen;
  if (patlen == 0) return start == 0 ? -1 : static_cast<int>(start - 1);
  // Candidates start at 1 or later: index 0 has no byte before it.
  while (start != 0) {
    const void* at = memrchr(b + 1, p[0], start);
    if (at == nullptr) return -1;
    start = static_cast<uint32_t>(static_cast<const unsigned char*>(at) - b);
    if (std::memcmp(b + start, p, patlen) == 0) return static_cast<int>(start - 1);
    --start;
  }
  return -1;
}

int kz_str_replace(char* buf, uint32_t size, const char* old, const char* repl) noexcept {
  if (buf == nullptr || old == nullptr || repl == nullptr) {
    kz_log_err("%s-%s-%d, failed, input is NULL \n", kz::detail::kSourcePath, "kz_str_replace",
               kReplaceNullLine);
    return 0;
  }
  // An empty old would be "found" at the start of buf; nothing to replace.
  if (old[0] == '\0') return 0;
  return kz::detail::ReplaceFirst(buf, size, old, repl) ? 1 : 0;
}
