// SPDX-License-Identifier: MIT
// The time-string formatter writes what snprintf writes with the layouts'
// conversions, for the field values the decoding gives and for any others.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kzlib.h"
#include "time/time_internal.h"

namespace {

constexpr const char* kPrintfLayouts[8] = {
    "%04d-%02d-%02d %02d:%02d:%02d",  "%02d/%02d/%04d",           "%04d-%02d-%02d",
    "%02d/%02d/%04d %02d:%02d:%02d",  "%02d:%02d:%02d",           "%02d:%02d",
    "%02d-%02d-%04d_%02dH%02dM%02dS", "%04d%02d%02d%02d%02d%02d",
};

// The layout through snprintf into a buffer of the documented size, the
// fields in each layout's order.
__attribute__((format(printf, 2, 0))) void Vprint(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, KZ_TIMESTRING_SIZE, fmt, args);
  va_end(args);
}

void Reference(int layout, const kz_parsed_time_t& t, char* buf) {
  const int mon = static_cast<int>(static_cast<uint32_t>(t.mon) + 1u);
  const char* f = kPrintfLayouts[layout];
  switch (layout) {
    case 0:
    case 7:
      Vprint(buf, f, t.year, mon, t.mday, t.hour, t.min, t.sec);
      break;
    case 1:
      Vprint(buf, f, mon, t.mday, t.year);
      break;
    case 2:
      Vprint(buf, f, t.year, mon, t.mday);
      break;
    case 3:
    case 6:
      Vprint(buf, f, mon, t.mday, t.year, t.hour, t.min, t.sec);
      break;
    case 4:
      Vprint(buf, f, t.hour, t.min, t.sec);
      break;
    default:
      Vprint(buf, f, t.hour, t.min);
      break;
  }
}

// Fields in the record's order: wday, mday, mon, year, sec, min, hour, msec.
kz_parsed_time_t Fields(int32_t year, int32_t mon, int32_t mday, int32_t hour, int32_t min,
                        int32_t sec) {
  return kz_parsed_time_t{3, mday, mon, year, sec, min, hour, 999};
}

TEST(FormatTimestring, WritesWhatSnprintfWritesInEveryLayout) {
  const kz_parsed_time_t cases[] = {
      Fields(2024, 2, 7, 9, 5, 3),
      Fields(1970, 0, 1, 0, 0, 0),
      Fields(1900, 0, 0, 0, 0, 0),  // all zero: what a failed conversion leaves
      Fields(2038, 11, 31, 23, 59, 60),
      Fields(0, 5, 15, 12, 30, 30),
      Fields(7, 5, 15, 12, 30, 30),
      Fields(999, 5, 15, 12, 30, 30),
      Fields(1000, 5, 15, 12, 30, 30),
      Fields(9999, 11, 31, 23, 59, 59),
      Fields(10000, 0, 1, 0, 0, 0),
      Fields(123456, 6, 4, 1, 2, 3),
      Fields(-1, 5, 15, 12, 30, 30),
      Fields(-999, 5, 15, 12, 30, 30),
      Fields(-1000, 5, 15, 12, 30, 30),
      Fields(INT32_MAX, 11, 31, 23, 59, 59),
      Fields(INT32_MIN, 0, 1, 0, 0, 0),
      Fields(-2147481749, 0, 1, 0, 0, 0),  // tm_year INT_MAX, wrapped by + 1900
      // Values no decoding gives, through the same conversions.
      Fields(2024, -1, -5, 100, -42, 12345),
      Fields(2024, 98, 99, 99, 99, 99),
      Fields(2024, 99, 100, INT32_MIN, INT32_MAX, -1),
      Fields(2024, INT32_MAX, 1, 1, 1, 1),
  };
  for (const kz_parsed_time_t& t : cases) {
    for (int layout = 0; layout < 8; ++layout) {
      SCOPED_TRACE(testing::Message() << "layout " << layout << " year " << t.year << " mon "
                                      << t.mon << " mday " << t.mday << " hour " << t.hour);
      char want[32], got[32];
      std::memset(want, 'Z', sizeof want);
      std::memset(got, 'Z', sizeof got);
      Reference(layout, t, want);
      kz::detail::FormatTimestring(layout, t, got);
      EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want));
    }
  }
}

}  // namespace
