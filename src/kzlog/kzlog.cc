// SPDX-License-Identifier: MIT
// libkzlog: one line per call on standard error, written with a single
// write(2) so that lines of concurrent threads never interleave.
#include "kzlog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

enum Level { kErr = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

constexpr const char* kTags[] = {"err: ", "warn: ", "info: ", "debug: "};

// The threshold is read from the environment on each call: no state, no
// start-up code, and a change of KZ_LOG_LEVEL takes effect at once.
Level Threshold() {
  const char* value = getenv("KZ_LOG_LEVEL");
  if (value == nullptr) return kInfo;
  if (strcmp(value, "err") == 0) return kErr;
  if (strcmp(value, "warn") == 0) return kWarn;
  if (strcmp(value, "info") == 0) return kInfo;
  if (strcmp(value, "debug") == 0) return kDebug;
  return kInfo;
}

void Emit(Level level, const char* fmt, va_list ap) {
  if (level > Threshold()) return;
  char line[1024];
  const size_t tag_len = strlen(kTags[level]);
  memcpy(line, kTags[level], tag_len);
  // Leave room for the newline that is added when the text lacks one.
  const size_t room = sizeof line - tag_len - 1;
  int n = vsnprintf(line + tag_len, room, fmt, ap);
  if (n < 0) n = 0;
  size_t len = tag_len + (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  const char* p = line;
  while (len > 0) {
    ssize_t written = write(STDERR_FILENO, p, len);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a logger never fails its caller
    p += written;
    len -= static_cast<size_t>(written);
  }
}

}  // namespace

void kz_log_err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(kErr, fmt, ap);
  va_end(ap);
}

void kz_log_warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(kWarn, fmt, ap);
  va_end(ap);
}

void kz_log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(kInfo, fmt, ap);
  va_end(ap);
}

void kz_log_debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(kDebug, fmt, ap);
  va_end(ap);
}
