// SPDX-License-Identifier: MIT
// The string replacement as the library has always made it, kept as the
// reference that the in-place one is checked against (by the tests and the
// fuzz target): the tail copied away, the occurrence ended, the new text
// and the tail appended within size.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "kzlib.h"

namespace kztest {

inline int ReferenceReplace(char* buf, uint32_t size, const char* old, const char* repl) {
  if (old[0] == '\0' || strnlen(buf, size) == size) return 0;
  char* hit = std::strstr(buf, old);
  if (hit == nullptr) return 0;
  const std::string tail(hit + std::strlen(old));
  *hit = '\0';
  kz_strcat_s(buf, size, repl);
  kz_strcat_s(buf, size, tail.c_str());
  return 1;
}

}  // namespace kztest
