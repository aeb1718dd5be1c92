// SPDX-License-Identifier: MIT
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "kzlib.h"

namespace {

// The refusal of a bad argument, out of line: the compiler then tests each
// argument with a branch of its own instead of merging the tests into flags
// that every call computes.
__attribute__((noinline, cold)) int Refused() { return -1; }

}  // namespace

int kz_strcpy_s(char* dst, uint32_t size, const char* src) noexcept {
  if (dst == nullptr) return Refused();
  if (src == nullptr) return Refused();
  if (size == 0) return Refused();
  // strnlen never reads src past its terminator nor past size - 1 bytes.
  const size_t n = strnlen(src, size - 1);
  // memmove: callers shift a string left within its own buffer.
  std::memmove(dst, src, n);
  dst[n] = '\0';
  return 0;
}

int kz_strcat_s(char* dst, uint32_t size, const char* src) noexcept {
  if (dst == nullptr || src == nullptr) return -1;
  // Never look at or past dst[size] for the destination's terminator.
  const size_t d = strnlen(dst, size);
  if (d >= size) return -1;
  const size_t n = strnlen(src, size - d - 1);
  std::memmove(dst + d, src, n);
  dst[d + n] = '\0';
  return 0;
}

int kz_str_isempty(const char* s) noexcept { return (s == nullptr || s[0] == '\0') ? 1 : 0; }

// NOLINTNEXTLINE(cert-err34-c): kz_atoi is atoi, as documented (no error report).
int kz_atoi(const char* s) noexcept { return s == nullptr ? 0 : std::atoi(s); }

// NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.bzero): kz_bzero is bzero.
void kz_bzero(void* dst, size_t n) noexcept { bzero(dst, n); }

void* kz_memset(void* dst, int c, size_t n) noexcept { return std::memset(dst, c, n); }

void* kz_memcpy(void* dst, const void* src, size_t n) noexcept { return std::memcpy(dst, src, n); }

void* kz_memmove(void* dst, const void* src, size_t n) noexcept {
  return std::memmove(dst, src, n);
}

int kz_memcmp(const void* a, const void* b, size_t n) noexcept { return std::memcmp(a, b, n); }

void* kz_memchr(const void* buf, int c, size_t n) noexcept {
  return const_cast<void*>(std::memchr(buf, c, n));
}

// The unbounded copies are the interface's thin wrappers; kz_strcpy_s and
// kz_strcat_s are the bounded ones.
// NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy): kz_strcpy is strcpy.
char* kz_strcpy(char* dst, const char* src) noexcept { return std::strcpy(dst, src); }

char* kz_strncpy(char* dst, const char* src, size_t n) noexcept {
  return std::strncpy(dst, src, n);
}

// NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy): kz_strcat is strcat.
char* kz_strcat(char* dst, const char* src) noexcept { return std::strcat(dst, src); }

int kz_strlen(const char* s) noexcept { return static_cast<int>(std::strlen(s)); }

int kz_strcmp(const char* a, const char* b) noexcept { return std::strcmp(a, b); }

int kz_strncmp(const char* a, const char* b, size_t n) noexcept { return std::strncmp(a, b, n); }

int kz_strcasecmp(const char* a, const char* b) noexcept { return strcasecmp(a, b); }

int kz_strncasecmp(const char* a, const char* b, size_t n) noexcept { return strncasecmp(a, b, n); }

char* kz_strstr(const char* s, const char* sub) noexcept {
  return const_cast<char*>(std::strstr(s, sub));
}

// The character is one byte: 0x1E9 is looked for as 0xE9.
char* kz_strchr(const char* s, int c) noexcept {
  return const_cast<char*>(std::strchr(s, static_cast<unsigned char>(c)));
}

char* kz_strrchr(const char* s, int c) noexcept {
  return const_cast<char*>(std::strrchr(s, static_cast<unsigned char>(c)));
}
