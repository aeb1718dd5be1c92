// SPDX-License-Identifier: MIT
// kz: the table of commands, the tool's own help and options, and the
// check that what was printed reached standard output.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kz/kz.h"

namespace kz::tool {

namespace {

const Command* const kCommands[] = {
    &kVersionCommand, &kPingCommand,      &kUrlCommand,    &kIpCommand,
    &kSipCommand,     &kRingcheckCommand, &kToneCommand,   &kRunCommand,
    &kExecCommand,    &kTimeCommand,      &kUptimeCommand, &kDoctorCommand,
};

constexpr char kToolHelp[] =
    "usage: kz COMMAND [ARGS...]\n"
    "A command-line front to libkzlib. Commands:\n"
    "  version    log the library's banner and print the version\n"
    "  ping       ICMP reachability test of an IPv4 host\n"
    "  url        split a URL into its six fields\n"
    "  ip         what the IP helpers say of an address\n"
    "  sip        the user part of a SIP or tel address\n"
    "  ringcheck  check ring files (8 kHz mono G.711 WAV)\n"
    "  tone       check a tone string\n"
    "  run        run a shell command line under a time limit\n"
    "  exec       run a program without a shell under a time limit\n"
    "  time       the current local time in one of eight layouts\n"
    "  uptime     whole seconds since boot\n"
    "  doctor     what the library will use on this device, and why\n"
    "Run 'kz help COMMAND' or 'kz COMMAND --help' for a command's options, and\n"
    "'kz --version' for the version alone. Log lines go to standard error;\n"
    "KZ_LOG_LEVEL (err, warn, info or debug; default info) sets how many.\n"
    "Exit: 0 success, 1 the library refused or failed, or standard output could\n"
    "not be written, 2 bad arguments (kz run, kz exec: the command's exit code,\n"
    "124 timed out, 128+N killed by signal N, 125 bad arguments or kz failed, 126\n"
    "not runnable, 127 not found; kz ping: 3 no right to any ICMP socket).\n";

const Command* Find(const char* name) {
  for (const Command* command : kCommands) {
    if (strcmp(name, command->name) == 0) return command;
  }
  return nullptr;
}

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "kz: missing COMMAND (see 'kz --help')\n");
    return kExitUsage;
  }
  const char* name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
    fputs(kToolHelp, stdout);
    return kExitOk;
  }
  if (strcmp(name, "help") == 0) {
    if (argc == 2) {
      fputs(kToolHelp, stdout);
      return kExitOk;
    }
    g_command = Find(argv[2]);
    if (g_command == nullptr || argc > 3) {
      fprintf(stderr,
              argc > 3 ? "kz: help takes one COMMAND (see 'kz --help')\n"
                       : "kz: unknown command '%s' (see 'kz --help')\n",
              argv[2]);
      g_command = nullptr;
      return kExitUsage;
    }
    return PrintHelp();
  }
  if (strcmp(name, "--version") == 0) {
    if (argc > 2) {
      fprintf(stderr, "kz: unexpected argument '%s' (see 'kz --help')\n", argv[2]);
      return kExitUsage;
    }
    return PrintVersion();
  }
  g_command = Find(name);
  if (g_command == nullptr) {
    fprintf(stderr, "kz: unknown %s '%s' (see 'kz --help')\n",
            name[0] == '-' ? "option" : "command", name);
    return kExitUsage;
  }
  // The subcommand sees itself as argv[0].
  return g_command->run(argc - 1, argv + 1);
}

}  // namespace

}  // namespace kz::tool

int main(int argc, char** argv) {
  using namespace kz::tool;
  const int status = Dispatch(argc, argv);
  // What was printed must have reached standard output: a full disk or a
  // closed pipe is a failure of the command, not a success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    const int error = errno;
    const char* prefix = g_command != nullptr ? g_command->name : nullptr;
    fprintf(stderr, "kz%s%s: cannot write to standard output: %s\n", prefix ? " " : "",
            prefix ? prefix : "", strerror(error));
    if (status != kExitOk) return status;
    return g_command != nullptr && (g_command == &kRunCommand || g_command == &kExecCommand)
               ? kRunUsage
               : kExitRefused;
  }
  return status;
}
