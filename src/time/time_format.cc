// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstring>

#include "kzlib.h"
#include "time/time_internal.h"

namespace {

// The layouts as the fields they print: y the year ("%04d"), o the month
// plus 1, d the day, h the hour, i the minute, s the second ("%02d" each);
// any other byte is printed as it stands.
constexpr const char* kLayouts[8] = {
    "y-o-d h:i:s", "o/d/y", "y-o-d", "o/d/y h:i:s", "h:i:s", "h:i", "o-d-y_hHiMsS", "yodhis",
};

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Appends value as "%0<width>d" does: a minus sign first when negative,
// then at least width characters in all, zero-filled after the sign.
char* PutNumber(char* out, int32_t value, int width) {
  if (value >= 0 && value < 100 && width == 2) {
    std::memcpy(out, kPairs + 2 * value, 2);
    return out + 2;
  }
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0u - magnitude;
    --width;
  }
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Field values that every layout prints at their width: what the decoding
// gives for four-digit years.
bool Plain(const kz_parsed_time_t& t) {
  return static_cast<uint32_t>(t.year) <= 9999u && static_cast<uint32_t>(t.mon) <= 98u &&
         static_cast<uint32_t>(t.mday) <= 99u && static_cast<uint32_t>(t.hour) <= 99u &&
         static_cast<uint32_t>(t.min) <= 99u && static_cast<uint32_t>(t.sec) <= 99u;
}

// Two digits of 0..99.
char* Two(char* out, int32_t value) {
  std::memcpy(out, kPairs + 2 * value, 2);
  return out + 2;
}

char* Four(char* out, int32_t value) { return Two(Two(out, value / 100), value % 100); }

char* Put(char* out, char c) {
  *out = c;
  return out + 1;
}

// The layouts for plain fields, each at most 20 characters.
void WritePlain(int layout, const kz_parsed_time_t& t, char* out) {
  const int32_t mon = t.mon + 1;
  switch (layout) {
    case 0:
      out = Put(Two(Put(Two(Put(Four(out, t.year), '-'), mon), '-'), t.mday), ' ');
      out = Two(Put(Two(Put(Two(out, t.hour), ':'), t.min), ':'), t.sec);
      break;
    case 1:
      out = Four(Put(Two(Put(Two(out, mon), '/'), t.mday), '/'), t.year);
      break;
    case 2:
      out = Two(Put(Two(Put(Four(out, t.year), '-'), mon), '-'), t.mday);
      break;
    case 3:
      out = Put(Four(Put(Two(Put(Two(out, mon), '/'), t.mday), '/'), t.year), ' ');
      out = Two(Put(Two(Put(Two(out, t.hour), ':'), t.min), ':'), t.sec);
      break;
    case 4:
      out = Two(Put(Two(Put(Two(out, t.hour), ':'), t.min), ':'), t.sec);
      break;
    case 5:
      out = Two(Put(Two(out, t.hour), ':'), t.min);
      break;
    case 6:
      out = Put(Four(Put(Two(Put(Two(out, mon), '-'), t.mday), '-'), t.year), '_');
      out = Put(Two(Put(Two(Put(Two(out, t.hour), 'H'), t.min), 'M'), t.sec), 'S');
      break;
    default:
      out = Two(Two(Two(Two(Two(Four(out, t.year), mon), t.mday), t.hour), t.min), t.sec);
      break;
  }
  *out = '\0';
}

}  // namespace

namespace kz::detail {

void FormatTimestring(int layout, const kz_parsed_time_t& t, char* buf) {
  if (Plain(t)) {
    WritePlain(layout, t, buf);
    return;
  }
  // Any other values through the general conversion, then cut. Six fields of at most 11 characters and six separators.
  char text[6 * 11 + 6];
  char* out = text;
  for (const char* p = kLayouts[layout]; *p != '\0'; ++p) {
    switch (*p) {
      case 'y':
        out = PutNumber(out, t.year, 4);
        break;
      case 'o':
        out = PutNumber(out, static_cast<int32_t>(static_cast<uint32_t>(t.mon) + 1u), 2);
        break;
      case 'd':
        out = PutNumber(out, t.mday, 2);
        break;
      case 'h':
        out = PutNumber(out, t.hour, 2);
        break;
      case 'i':
        out = PutNumber(out, t.min, 2);
        break;
      case 's':
        out = PutNumber(out, t.sec, 2);
        break;
      default:
        *out++ = *p;
        break;
    }
  }
  size_t n = static_cast<size_t>(out - text);
  if (n > KZ_TIMESTRING_SIZE - 1) n = KZ_TIMESTRING_SIZE - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace kz::detail
