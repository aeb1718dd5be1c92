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

// The value that layout code c (1 to 6) prints, the month counted from 1.
// Each field is loaded by itself: the decoding has just stored them one
// by one, and a wider load of the record would wait for those stores.
uint32_t Field(const kz_parsed_time_t& t, int c) {
  switch (c) {
    case 1:
      return static_cast<uint32_t>(t.mday);
    case 2:
      return static_cast<uint32_t>(t.mon) + 1u;
    case 3:
      return static_cast<uint32_t>(t.year);
    case 4:
      return static_cast<uint32_t>(t.sec);
    case 5:
      return static_cast<uint32_t>(t.min);
    default:
      return static_cast<uint32_t>(t.hour);
  }
}

// Writes the layout's text at out, without a terminator; returns its end.
// plain: the year has at most four digits and the other fields two.
char* Format(int layout, const kz_parsed_time_t& t, char* out, bool plain) {
  for (const char* p = kLayouts[layout]; *p != '\0'; ++p) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c): kLayouts holds field codes 1-6 and ASCII.
    const int c = *p;
    if (c >= 8) {
      *out++ = static_cast<char>(c);
      continue;
    }
    const uint32_t value = Field(t, c);
    if (c == 3 && plain) {
      out = Two(Two(out, value / 100), value % 100);
    } else if (c != 3 && value < 100) {
      out = Two(out, value);
    } else {
      out = PutNumber(out, static_cast<int32_t>(value), c == 3 ? 4 : 2);
    }
  }
  return out;
}

// Fields wider than the decoding gives them: the whole text first, then
// cut to the string's size.
__attribute__((noinline, cold)) void FormatCut(int layout, const kz_parsed_time_t& t, char* buf) {
  char text[6 * 11 + 6];  // six fields of at most 11 characters, separators
  size_t n = static_cast<size_t>(Format(layout, t, text, false) - text);
  if (n > KZ_TIMESTRING_SIZE - 1) n = KZ_TIMESTRING_SIZE - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace

namespace kz::detail {

void FormatTimestring(int layout, const kz_parsed_time_t& t, char* buf) {
  // Years of up to four digits and fields of two, as the decoding gives them,
  // make at most 20 characters: they go straight into buf.
  bool plain = static_cast<uint32_t>(t.year) <= 9999u;
  for (int c = 1; c < 7; ++c) plain = plain && (c == 3 || Field(t, c) < 100u);
  if (!plain) {
    FormatCut(layout, t, buf);
    return;
  }
  *Format(layout, t, buf, true) = '\0';
}

}  // namespace kz::detail
