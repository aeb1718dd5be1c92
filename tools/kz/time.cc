// SPDX-License-Identifier: MIT
// kz time
#include <getopt.h>
#include <limits.h>
#include <stdio.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

// HelpOnly returns -1 to go on and leaves optind at the first operand; 0 or more is an exit code
// already decided, so it is passed straight back.
int RunTime(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (argc - optind > 1) return UsageError("one FORMAT only, got also '%s'", argv[optind + 1]);
  int format = 0;
  // The whole int range is let through, so the library decides which layouts exist: 'kz time 8'
  // parses and ends in exit code 1 below, while 'kz time x' ends here as a usage error. With no
  // operand, format stays 0.
  if (optind < argc && !ParseInt(argv[optind], INT_MIN, INT_MAX, &format))
    return UsageError("FORMAT must be a layout number, got '%s'", argv[optind]);
  char text[KZ_TIMESTRING_SIZE];
  if (kz_get_timestring(format, text) != 0) {
    fprintf(stderr, "kz time: no layout %d (layouts are 0 to 7)\n", format);
    return kExitRefused;
  }
  printf("%s\n", text);
  return kExitOk;
}

}  // namespace

const Command kTimeCommand = {"time", "kz time [FORMAT]",
                              "Prints the current local time in layout FORMAT (default 0):\n"
                              "  0 YYYY-MM-DD hh:mm:ss   1 MM/DD/YYYY   2 YYYY-MM-DD\n"
                              "  3 MM/DD/YYYY hh:mm:ss   4 hh:mm:ss     5 hh:mm\n"
                              "  6 MM-DD-YYYY_hhHmmMssS  7 YYYYMMDDhhmmss\n"
                              "Exit: 0 printed, 1 no such layout, 2 bad arguments.\n",
                              RunTime, kExitUsage};

}  // namespace kz::tool
