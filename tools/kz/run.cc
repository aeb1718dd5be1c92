// SPDX-License-Identifier: MIT
// kz run
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "kz/kz.h"
#include "kzlib.h"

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

  char* command = JoinWords(argc - optind, argv + optind);
  if (command == nullptr) {
    fprintf(stderr, "kz run: out of memory\n");
    return kRunUsage;
  }
  fflush(nullptr);  // nothing of ours may follow the command's output
  int result;
  if (once && !hundred_ms) {
    // A once-run answers with the raw wait status, as system() does.
    const int status = kz_system_once_ex(command);
    result = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  } else if (once) {
    result = kz_system_100ms_once_ex(command, limit, retries);
  } else if (hundred_ms) {
    result = kz_system_100ms_ex(command, limit, retries);
  } else {
    result = kz_system_ex(command, limit, retries);
  }
  kz_free(command);
  return result < 0 ? kRunFailed : result;
}

}  // namespace

const Command kRunCommand = {
    "run", "kz run [-t LIMIT] [-r RETRIES] [--100ms] [--once] -- COMMAND...",
    "Runs the words of COMMAND, joined with single spaces, as one command line\n"
    "of /bin/sh, and waits for it.\n"
    "  -t LIMIT    time limit in intervals of one second (100 ms with --100ms);\n"
    "              0, the default: no limit; a run that exceeds it is killed\n"
    "  -r RETRIES  further runs after a run that exceeded the limit (default 0)\n"
    "  --100ms     count LIMIT in intervals of 100 milliseconds\n"
    "  --once      refuse a command line holding ';', '&', '|', '`', \"$(\" or an\n"
    "              inner newline; alone, run it once as system() would, with no\n"
    "              limit\n"
    "Exit: the command's exit code; 124 when the run failed, was refused, was\n"
    "killed by a signal or timed out; 125 bad arguments.\n",
    RunRun, kRunUsage};

}  // namespace kz::tool
