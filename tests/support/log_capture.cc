// SPDX-License-Identifier: MIT
#include "support/log_capture.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <ostream>

namespace kztest {
namespace {

// Held by Record, CapturedLogs and ClearLogs around every use of the vector, so threads may log
// while a test reads or clears.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Built on first use, so a line logged during static initialisation finds a constructed vector.
// Use the reference only with g_lock held.
std::vector<LogLine>& Lines() {
  static std::vector<LogLine> lines;
  return lines;
}

void Record(Level level, const char* fmt, va_list ap) {
  // Formatted on the stack before the lock is taken; text over 4095 bytes is cut to fit the
  // terminating null.
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, ap);
  pthread_mutex_lock(&g_lock);
  Lines().push_back(LogLine{level, buf});
  pthread_mutex_unlock(&g_lock);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kErr: return "err";
    case Level::kWarn: return "warn";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "?";
}

}  // namespace

std::vector<LogLine> CapturedLogs() {
  pthread_mutex_lock(&g_lock);
  // Copied under the lock, so later logging cannot invalidate what the caller iterates over.
  std::vector<LogLine> copy = Lines();
  pthread_mutex_unlock(&g_lock);
  return copy;
}

void ClearLogs() {
  pthread_mutex_lock(&g_lock);
  Lines().clear();
  pthread_mutex_unlock(&g_lock);
}

LogLine Err(std::string text) { return {Level::kErr, std::move(text)}; }
LogLine Warn(std::string text) { return {Level::kWarn, std::move(text)}; }
LogLine Info(std::string text) { return {Level::kInfo, std::move(text)}; }
LogLine Debug(std::string text) { return {Level::kDebug, std::move(text)}; }

// GoogleTest finds this by argument-dependent lookup when an expectation fails. Text is not
// escaped: Warn("x\n") puts its closing quote on the next line.
void PrintTo(const LogLine& line, std::ostream* os) {
  *os << LevelName(line.level) << ": \"" << line.text << "\"";
}

}  // namespace kztest

// The hooks the library imports from the host process.
extern "C" {
// Default visibility keeps the hook exportable even if the build hides symbols.
__attribute__((visibility("default"))) void kz_log_err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kztest::Record(kztest::Level::kErr, fmt, ap);
  va_end(ap);
}
__attribute__((visibility("default"))) void kz_log_warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kztest::Record(kztest::Level::kWarn, fmt, ap);
  va_end(ap);
}
__attribute__((visibility("default"))) void kz_log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kztest::Record(kztest::Level::kInfo, fmt, ap);
  va_end(ap);
}
__attribute__((visibility("default"))) void kz_log_debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kztest::Record(kztest::Level::kDebug, fmt, ap);
  va_end(ap);
}
}
