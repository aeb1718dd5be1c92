// SPDX-License-Identifier: MIT
// The option and argument helpers that every command uses.
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "kz/kz.h"

namespace kz::tool {

const Command* g_command = nullptr;

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, its formats checked by the compiler.
__attribute__((format(printf, 1, 2))) int UsageError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "kz %s: ", g_command->name);
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, " (see 'kz %s --help')\n", g_command->name);
  va_end(ap);
  return g_command->usage_exit;
}

int PrintHelp() {
  printf("usage: %s\n%s", g_command->synopsis, g_command->help);
  return kExitOk;
}

bool ParseInt(const char* text, long min, long max, int* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

// Subcommands without options of their own know only --help.
constexpr option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};

int OptionError(int c, char** argv) {
  const char* text = argv[optind - 1];
  if (c == ':') {
    if (optopt != 0 && optopt < 256) return UsageError("option -%c needs a value", optopt);
    return UsageError("option %s needs a value", text);
  }
  if (optopt != 0 && optopt < 256) return UsageError("unknown option -%c", optopt);
  return UsageError("unknown option %s", text);
}

int HelpOnly(int argc, char** argv) {
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kHelpOnly, nullptr)) != -1) {
    if (c == 'h') return PrintHelp();
    return OptionError(c, argv);
  }
  return -1;
}

int OneOperand(int argc, char** argv, const char* what, char** operand) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind >= argc) return UsageError("missing %s", what);
  if (argc - optind > 1) return UsageError("one %s only, got also '%s'", what, argv[optind + 1]);
  *operand = argv[optind];
  return -1;
}

}  // namespace kz::tool
