// SPDX-License-Identifier: MIT
// kz uptime
#include <getopt.h>
#include <stdio.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

int RunUptime(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind < argc) return UsageError("unexpected argument '%s'", argv[optind]);
  const int seconds = kz_get_uptime_seconds();
  if (seconds < 0) {
    fprintf(stderr, "kz uptime: /proc/uptime cannot be read\n");
    return kExitRefused;
  }
  printf("%d\n", seconds);
  return kExitOk;
}

}  // namespace

const Command kUptimeCommand = {"uptime", "kz uptime",
                                "Prints the whole seconds since boot.\n"
                                "Exit: 0 printed, 1 /proc/uptime unreadable, 2 bad arguments.\n",
                                RunUptime, kExitUsage};

}  // namespace kz::tool
