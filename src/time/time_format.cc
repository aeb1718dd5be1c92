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
    "\3-\2-\1 \6:\5:\4", "\2/\1/\3", "\3-\2-\1",           "\2/\1/\3 \6:\5:\4",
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

// Two digits of 0..99.
char* Two(char* out, uint32_t value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

}  // namespace

namespace kz::detail {

void FormatTimestring(int layout, const kz_parsed_time_t& t, char* buf) {
  int32_t field[8];
  std::memcpy(field, &t, sizeof field);
  field[2] = static_cast<int32_t>(static_cast<uint32_t>(field[2]) + 1u);
  // Years of up to four digits and fields of two, as the decoding gives them,
  // make at most 20 characters: they go straight into buf. Any others are
  // written in full first and then cut.
  bool plain = static_cast<uint32_t>(field[3]) <= 9999u;
  for (int i = 1; i < 7; ++i) plain = plain && (i == 3 || static_cast<uint32_t>(field[i]) < 100u);
  char text[6 * 11 + 6];  // six fields of at most 11 characters, separators
  char* out = plain ? buf : text;
  for (const char* p = kLayouts[layout]; *p != '\0'; ++p) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c): kLayouts holds field codes 1-6 and ASCII.
    const int c = *p;
    const auto value = static_cast<uint32_t>(field[c & 7]);
    if (c >= 8) {
      *out++ = static_cast<char>(c);
    } else if (c == 3 && plain) {
      out = Two(Two(out, value / 100), value % 100);
    } else if (c != 3 && value < 100) {
      out = Two(out, value);
    } else {
      out = PutNumber(out, static_cast<int32_t>(value), c == 3 ? 4 : 2);
    }
  }
  size_t n = static_cast<size_t>(out - (plain ? buf : text));
  if (!plain) {
    if (n > KZ_TIMESTRING_SIZE - 1) n = KZ_TIMESTRING_SIZE - 1;
    // text holds the n characters written through out above.
    // cppcheck-suppress uninitvar
    std::memcpy(buf, text, n);
  }
  buf[n] = '\0';
}

}  // namespace kz::detail
