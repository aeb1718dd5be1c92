// SPDX-License-Identifier: MIT
// kz run
#include <getopt.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kz/kz.h"
#include "kzlib.h"
#include "kzlog.h"

namespace kz::tool {

namespace {

enum RunOption { kHundredMs = 1000, kOnce };

// The words joined with single spaces, from the heap, or nullptr.
char* JoinWords(int count, char** words) {
  size_t size = 1;
  for (int i = 0; i < count; ++i) size += strlen(words[i]) + 1;
  char* line = static_cast<char*>(kz_malloc(size));
  if (line == nullptr) return nullptr;
  line[0] = '\0';
  // The line was sized for every word and its separator above.
  for (int i = 0; i < count; ++i) {
    if (i > 0) strcat(line, " ");  // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
    strcat(line, words[i]);        // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
  }
  return line;
}

// What --once refuses: a command separator (a newline other than a final
// one among them) or a command substitution. How to name what the line
// holds, or null when it passes.
const char* Refused(const char* line) {
  static constexpr struct {
    const char* text;
    const char* name;
  } kRefused[] = {{";", "';'"}, {"&", "'&'"}, {"|", "'|'"}, {"`", "a backquote"}, {"$(", "\"$(\""}};
  for (const auto& refused : kRefused) {
    if (strstr(line, refused.text) != nullptr) return refused.name;
  }
  const char* newline = strchr(line, '\n');
  return newline != nullptr && newline[1] != '\0' ? "an inner newline" : nullptr;
}

int RunRun(int argc, char** argv) {
  static constexpr option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                        {"100ms", no_argument, nullptr, kHundredMs},
                                        {"once", no_argument, nullptr, kOnce},
                                        {nullptr, 0, nullptr, 0}};
  int limit = 0;
  int retries = 0;
  bool limit_given = false;
  bool hundred_ms = false;
  bool once = false;
  opterr = 0;
  int c;
  // "+": the command's own words are never taken as options.
  while ((c = getopt_long(argc, argv, "+:ht:r:", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        return PrintHelp();
      case 't':
        if (!ParseInt(optarg, 0, INT_MAX, &limit))
          return UsageError("-t needs a limit of 0 or more, got '%s'", optarg);
        limit_given = true;
        break;
      case 'r':
        if (!ParseInt(optarg, 0, INT_MAX, &retries))
          return UsageError("-r needs a count of 0 or more, got '%s'", optarg);
        limit_given = true;
        break;
      case kHundredMs:
        hundred_ms = true;
        break;
      case kOnce:
        once = true;
        break;
      default:
        return OptionError(c, argv);
    }
  }
  if (optind >= argc) return UsageError("missing COMMAND");
  // A once-run has neither a limit nor retries: do not drop them silently.
  if (once && !hundred_ms && limit_given) return UsageError("-t and -r need --100ms with --once");
  const int64_t interval_ms = hundred_ms ? 100 : 1000;
  if (limit > INT32_MAX / interval_ms) {
    return UsageError("-t needs a limit of at most %d intervals, got %d",
                      static_cast<int>(INT32_MAX / interval_ms), limit);
  }
  const auto timeout_ms = static_cast<int32_t>(limit * interval_ms);

  char* line = JoinWords(argc - optind, argv + optind);
  if (line == nullptr) {
    fprintf(stderr, "kz run: out of memory\n");
    return kRunUsage;
  }
  if (const char* refused = once ? Refused(line) : nullptr) {
    fprintf(stderr, "kz run: --once refuses a command line that holds %s\n", refused);
    kz_free(line);
    return kRunUsage;
  }
  const char* const words[] = {"/bin/sh", "-c", line, nullptr};
  kz_run_result_t result;
  int ended_by = 0;
  int rc = 0;
  // Only a run that used up its limit leads to another.
  for (int run = 0; run <= retries; ++run) {
    rc = RunInherited(words, timeout_ms, &result, &ended_by);
    if (rc != 0 || ended_by != 0 || result.timed_out == 0) break;
    kz_log_warn("kz run: timed out after %d ms, run %d of %d: %s", static_cast<int>(timeout_ms),
                run + 1, retries + 1, line);
  }
  const int status = ExitAsTimeout("run", words[0], rc, result, ended_by);
  kz_free(line);
  return status;
}

}  // namespace

const Command kRunCommand = {
    "run", "kz run [-t LIMIT] [-r RETRIES] [--100ms] [--once] -- COMMAND...",
    "Runs the words of COMMAND, joined with single spaces, as one command line\n"
    "of /bin/sh, with kz's standard input, output and error, and waits for it.\n"
    "  -t LIMIT    time limit in intervals of one second (100 ms with --100ms);\n"
    "              0, the default: no limit; a run that exceeds it is killed\n"
    "              with its process group\n"
    "  -r RETRIES  further runs after a run that exceeded the limit (default 0)\n"
    "  --100ms     count LIMIT in intervals of 100 milliseconds\n"
    "  --once      refuse a command line holding ';', '&', '|', '`', \"$(\" or an\n"
    "              inner newline (alone: no limit and no retries)\n"
    "Exit: the command's exit code (126 and 127 as the shell gives them); 124\n"
    "timed out; 128+N killed by signal N; 125 bad arguments, a refused line or\n"
    "kz itself failed.\n",
    RunRun, kRunUsage};

}  // namespace kz::tool
