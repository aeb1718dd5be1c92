// SPDX-License-Identifier: MIT
#include <strings.h>

#include <cctype>
#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"
#include "text/text_internal.h"

namespace {

// Line number that the null-argument message of kz_str_replace carries.
constexpr int kReplaceNullLine = 587;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

void* HeapAlloc(size_t size) { return kz_malloc(size); }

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

bool ReplaceFirst(char* buf, uint32_t size, const char* old, const char* repl, ScratchAlloc alloc) {
  // Only a string terminated inside buf is searched: an occurrence found
  // beyond buf[size] would be cut (written) outside the buffer.
  if (strnlen(buf, size) == size) return false;
  char* hit = kz_strstr(buf, old);
  if (hit == nullptr) return false;
  const size_t old_len = std::strlen(old);
  // The text from the occurrence on is shorter than size, and its tail
  // after old is at least one byte shorter again, so t bytes hold the tail.
  const uint32_t t = static_cast<uint32_t>(std::strlen(hit));
  char* tail = static_cast<char*>(alloc(t));
  if (tail == nullptr) return false;
  kz_strcpy_s(tail, t, hit + old_len);
  *hit = '\0';
  kz_strcat_s(buf, size, repl);
  kz_strcat_s(buf, size, tail);
  kz_free(tail);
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
  return kz::detail::ReplaceFirst(buf, size, old, repl, HeapAlloc) ? 1 : 0;
}
