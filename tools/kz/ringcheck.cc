// SPDX-License-Identifier: MIT
// kz ringcheck
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

const char* RingMeaning(int code) {
  switch (code) {
    case KZ_RING_OK:
      return "ok: 8 kHz mono G.711 WAV";
    case KZ_RING_EMPTY_PATH:
      return "empty path";
    case KZ_RING_SHORT:
      return "cannot read 44 header bytes";
    case KZ_RING_NOT_RIFF:
      return "not a RIFF file";
    case KZ_RING_NOT_WAVE:
      return "not a WAVE file";
    case KZ_RING_NOT_FMT:
      return "no fmt chunk first";
    case KZ_RING_FMT_SIZE:
      return "fmt chunk size is not 18";
    case KZ_RING_FORMAT_TAG:
      return "neither A-law nor mu-law";
    case KZ_RING_CHANNELS:
      return "not mono";
    case KZ_RING_SAMPLE_RATE:
      return "sample rate is not 8000";
    case KZ_RING_BYTE_RATE:
      return "byte rate is not 8000";
    default:
      return "unknown result";
  }
}

// Why a header could not be read (KZ_RING_SHORT): the library gives one
// code for a file it cannot open, one it cannot read and one that is too
// short, so the file is looked at once more here. Non-blocking, so that a
// FIFO whose writer the library's own open already took is not waited for
// again. A file that reads whole now (it changed meanwhile) gets the
// library's meaning.
void ShortReason(const char* path, int code, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    snprintf(text, size, "cannot open: %s", strerror(errno));
    return;
  }
  unsigned char header[44];
  const ssize_t got = read(fd, header, sizeof header);
  const int error = errno;
  close(fd);
  if (got < 0) {
    snprintf(text, size, "cannot read: %s", strerror(error));
  } else if (got < static_cast<ssize_t>(sizeof header)) {
    snprintf(text, size, "only %zd of the 44 header bytes", got);
  } else {
    snprintf(text, size, "%s", RingMeaning(code));
  }
}

// Each file's line on standard output; a file that fails is named with its
// reason on standard error as well, where a caller that keeps only the
// results still sees why.
int RunRingcheck(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  if (optind >= argc) return UsageError("missing FILE");
  int status = kExitOk;
  for (int i = optind; i < argc; ++i) {
    const int code = kz_check_ringfile(argv[i]);
    char reason[128];
    if (code == KZ_RING_SHORT)
      ShortReason(argv[i], code, reason, sizeof reason);
    else
      snprintf(reason, sizeof reason, "%s", RingMeaning(code));
    printf("%s: %d %s\n", argv[i], code, reason);
    if (code < 0) {
      // Standard output first, so that a terminal shows the lines in order.
      fflush(stdout);
      fprintf(stderr, "kz ringcheck: %s: %s\n", *argv[i] != '\0' ? argv[i] : "''", reason);
      status = kExitRefused;
    }
  }
  return status;
}

}  // namespace

const Command kRingcheckCommand = {
    "ringcheck", "kz ringcheck FILE...",
    "Checks that each FILE is an 8 kHz mono G.711 (A-law or mu-law) WAV file and\n"
    "prints its result code with its meaning; a file that cannot be opened or\n"
    "read is named so, with the system's reason. Each file that fails is named\n"
    "on standard error too, with its reason.\n"
    "Exit: 0 every file passed, 1 a file failed, 2 bad arguments.\n",
    RunRingcheck, kExitUsage};

}  // namespace kz::tool
