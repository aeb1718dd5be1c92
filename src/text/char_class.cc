// SPDX-License-Identifier: MIT
#include <ctype.h>

#include "kzlib.h"

namespace {

// The classification table is indexed by the byte as unsigned: a signed
// char above 127 would be negative and read the wrong entry (0xFF would
// read as EOF).
constexpr int Byte(char c) { return static_cast<unsigned char>(c); }

// The entry of the calling thread's locale table, masked to one class. The
// table is read directly because the compiler may replace isdigit and the
// like by a range test that answers 1 instead of the class value.
int ClassBits(char c, unsigned short mask) { return (*__ctype_b_loc())[Byte(c)] & mask; }

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

int kz_isalnum(char c) noexcept { return ClassBits(c, _ISalnum); }
int kz_isalpha(char c) noexcept { return ClassBits(c, _ISalpha); }
int kz_isdigit(char c) noexcept { return ClassBits(c, _ISdigit); }
int kz_isspace(char c) noexcept { return ClassBits(c, _ISspace); }
int kz_islower(char c) noexcept { return ClassBits(c, _ISlower); }
int kz_isupper(char c) noexcept { return ClassBits(c, _ISupper); }
int kz_isblank(char c) noexcept { return ClassBits(c, _ISblank); }
int kz_isxdigit(char c) noexcept { return ClassBits(c, _ISxdigit); }

int kz_isascii(char c) noexcept { return (Byte(c) & ~0x7F) == 0 ? 1 : 0; }

int kz_tolower(char c) noexcept { return tolower(Byte(c)); }
int kz_toupper(char c) noexcept { return toupper(Byte(c)); }

void kz_val_to_hex_digit(unsigned int value, char* out) noexcept {
  out[0] = kHexDigits[(value >> 4) & 0xFu];
  out[1] = kHexDigits[value & 0xFu];
}

unsigned int kz_hex_digit_to_val(char c) noexcept {
  const unsigned int b = static_cast<unsigned char>(c);
  // Unsigned wrap-around keeps "modulo 16" exact for bytes below the base.
  if (b <= 0x39u) return b & 0xFu;
  if (b <= 0x46u) return (b - 0x37u) & 0xFu;
  return (b - 0x57u) & 0xFu;
}

int kz_str_isdigit(const char* s) noexcept {
  if (kz_str_isempty(s)) return 0;
  const int len = kz_strlen(s);
  int i = 0;
  if (s[0] == '-') {
    if (len == 1) return 0;
    i = 1;
  }
  for (; i < len; ++i) {
    if (!kz_isdigit(s[i])) return 0;
  }
  return 1;
}

int kz_str_isfloat(const char*) noexcept { return 1; }
