// SPDX-License-Identifier: MIT
// kz uptime
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

// Why the library could not read the uptime: the file is looked at once
// more here, as the library gives -1 alone.
void PrintUptimeReason() {
  const int fd = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "kz uptime: cannot open /proc/uptime: %s\n", strerror(errno));
    return;
  }
  // One byte is held back from the read for the terminator: at most 63 bytes arrive, so text[got]
  // stays inside the array.
  char text[64];
  const ssize_t got = read(fd, text, sizeof text - 1);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  close(fd);
  if (got < 0) {
    fprintf(stderr, "kz uptime: cannot read /proc/uptime: %s\n", strerror(error));
  } else {
    text[got] = '\0';
    // Only the first line is quoted, which keeps the message on one line; an empty read is shown
    // as ''. As this is a second read, the text is what the file holds now.
    text[strcspn(text, "\n")] = '\0';
    fprintf(stderr, "kz uptime: /proc/uptime holds no seconds since boot: '%s'\n", text);
  }
}

int RunUptime(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind < argc) return UsageError("unexpected argument '%s'", argv[optind]);
  const int seconds = kz_get_uptime_seconds();
  // Only a negative answer is a failure; 0 is a valid uptime during the first second.
  if (seconds < 0) {
    PrintUptimeReason();
    return kExitRefused;
  }
  printf("%d\n", seconds);
  return kExitOk;
}

}  // namespace

const Command kUptimeCommand = {"uptime", "kz uptime",
                                "Prints the whole seconds since boot; when /proc/uptime cannot\n"
                                "be read, standard error says why.\n"
                                "Exit: 0 printed, 1 /proc/uptime unreadable, 2 bad arguments.\n",
                                RunUptime, kExitUsage};

}  // namespace kz::tool
