// SPDX-License-Identifier: MIT
// Logging hooks for the fuzz targets: every line is formatted (so a bad
// argument for a conversion is found) and dropped.
#include <cstdarg>
#include <cstdio>

namespace {
void Format(const char* fmt, va_list ap) {
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, ap);
}
}  // namespace

extern "C" {
void kz_log_err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Format(fmt, ap);
  va_end(ap);
}
void kz_log_warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Format(fmt, ap);
  va_end(ap);
}
void kz_log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Format(fmt, ap);
  va_end(ap);
}
void kz_log_debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Format(fmt, ap);
  va_end(ap);
}
}
