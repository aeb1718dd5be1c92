// SPDX-License-Identifier: MIT
// kz version
#include <getopt.h>
#include <stdio.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

int RunVersion(int argc, char** argv) {
  const int done = HelpOnly(argc, argv);
  if (done >= 0) return done;
  // The command takes no operands, so a stray one is refused before anything is logged or printed.
  if (optind < argc) return UsageError("unexpected argument '%s'", argv[optind]);
  kzlib_show_version();
  printf("libkzlib %s\n", KZLIB_VERSION_STRING);
  return kExitOk;
}

}  // namespace

// Stands outside the unnamed namespace, unlike RunVersion, so other source files can link to it.
int PrintVersion() {
  printf("libkzlib %s\n", KZLIB_VERSION_STRING);
  return kExitOk;
}

// RunVersion does not return 1 itself; main gives that code when flushing standard output fails.
const Command kVersionCommand = {
    "version", "kz version",
    "Logs the library's banner (information level, on standard error) and\n"
    "prints the version. 'kz --version' prints the version alone, with no log\n"
    "line.\n"
    "Exit: 0 printed, 1 standard output could not be written, 2 bad arguments.\n",
    RunVersion, kExitUsage};

}  // namespace kz::tool
