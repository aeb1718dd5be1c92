// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstring>

#include "kzlib.h"
#include "time/time_internal.h"

namespace {

// The layouts: a byte below 8 prints the field of kz_parsed_time_t at that
// index (1 mday, 2 mon plus 1, 3 year with "%04d", 4 sec, 5 min, 6 hour,
// the others with "%02d"); any other byte is printed as it stands.
constexpr char kLayouts[8][13] = {
    "\3-\2-\1 \6:\5:\4", "\2/\1/\3", "\3-\2-\1", "\2/\1/\3 \6:\5:\4",
    "\6:\5:\4",          "\6:\5",    "\2-\1-\3_\6H\5M\4S", "\3\2\1\6\5\4",
};

// Appends value as "%0<width>d" does: a minus sign first when negative,
// then at least width characters in all, zero-filled after the sign. Out
// of line: one copy serves every field.
__attribute__((noinline)) char* PutNumber(char* out, int32_t value, int width) {
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0u - magnitude;
    --width;
  }
  int n = 1;
  for (uint32_t rest = magnitude; rest >= 10; rest /= 10) ++n;
  if (n < width) n = width;
  // Digits from the last; once the value is used up they are the zeros.
  for (int i = n; i-- > 0; magnitude /= 10) out[i] = static_cast<char>('0' + magnitude % 10);
  return out + n;
}

}  // namespace

namespace kz::detail {

void FormatTimestring(int layout, const kz_parsed_time_t& t, char* buf) {
  int32_t field[8];
  std::memcpy(field, &t, sizeof field);
  field[2] = static_cast<int32_t>(static_cast<uint32_t>(field[2]) + 1u);
  // Six fields of at most 11 characters and six separators.
  char text[6 * 11 + 6];
  char* out = text;
  for (const char* p = kLayouts[layout]; *p != '\0'; ++p) {
    const int c = *p;
    if (c < 8) {
      out = PutNumber(out, field[c], c == 3 ? 4 : 2);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  size_t n = static_cast<size_t>(out - text);
  if (n > KZ_TIMESTRING_SIZE - 1) n = KZ_TIMESTRING_SIZE - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace kz::detail
