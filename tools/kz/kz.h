// SPDX-License-Identifier: MIT
// kz: a command-line front to libkzlib for engineers at a device's shell.
//
// One subcommand per service, each in a file of its own; each only reads
// its arguments, calls the library and prints what the library answered.
// Log lines of the library go to standard error through libkzlog
// (KZ_LOG_LEVEL picks how many).
//
// The tool needs nothing at run time but the C library, libkzlib and
// libkzlog: no C++ run-time pieces, as for the library itself.
//
// What the commands share: the exit codes, the table entry of a command,
// the option and argument helpers, and the look at the ICMP sockets that
// kz ping and kz doctor both make.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kzlib.h"

namespace kz::tool {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
// kz ping: this user may open neither kind of ICMP socket.
constexpr int kPingNoRight = 3;
// kz run and kz exec follow the exit codes of the common timeout tool.
constexpr int kRunFailed = 124;  // timed out
constexpr int kRunUsage = 125;   // bad arguments, or kz itself failed
constexpr int kRunNotRunnable = 126;
constexpr int kRunNotFound = 127;

struct Command {
  const char* name;
  const char* synopsis;  // the usage line, after "usage: "
  const char* help;      // the rest of the help text
  int (*run)(int argc, char** argv);
  int usage_exit;
};

extern const Command* g_command;  // the subcommand being run

// One line on standard error for a bad argument; returns the exit code.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, its formats checked by the compiler.
__attribute__((format(printf, 1, 2))) int UsageError(const char* fmt, ...);
int PrintHelp();
// A whole decimal integer within [min, max]; nothing else is accepted.
bool ParseInt(const char* text, long min, long max, int* out);
// Reports an option that getopt_long refused.
int OptionError(int c, char** argv);
// Parses only --help; leaves optind at the first operand. Returns -1 to go
// on, else the exit code.
int HelpOnly(int argc, char** argv);
// Exactly one operand, named what, after the options.
int OneOperand(int argc, char** argv, const char* what, char** operand);

// Which kind of ICMP socket of family (AF_INET, AF_INET6) this caller gets,
// as the library asks for them: a raw one, else (refused with EPERM or
// EACCES) an unprivileged one, which net.ipv4.ping_group_range opens to the
// groups it names (for both families).
struct IcmpAccess {
  bool raw;
  bool refused;          // both kinds refused for want of a right
  int raw_error;         // why the raw one was not given
  int dgram_error;       // why the unprivileged one was not given
  int bind_error;        // 0, or why the unprivileged one may not bind to "lo"
  char group_range[32];  // the namespace's range, "lowest highest"
};

// True when this caller may open one of the two kinds.
bool CheckIcmpAccess(IcmpAccess* access, int family);

// kz --version: the version alone, on standard output, with no log line.
int PrintVersion();

// kz exec and kz run: runs argv through kz_run with kz's three streams,
// under timeout_ms (0: none), and fills result; 0, or -1 with errno when
// the program could not run. A SIGINT, SIGTERM, SIGHUP or SIGQUIT that
// kz gets meanwhile kills the program's group: *ended_by is then that
// signal (and result says nothing).
int RunInherited(const char* const* argv, int32_t timeout_ms, kz_run_result_t* result,
                 int* ended_by);
// The exit code of timeout(1) for what RunInherited gave (and errno), with
// the reason on standard error when the program could not run; kz ends by
// the signal that ended the run, if one did.
int ExitAsTimeout(const char* name, const char* program, int rc, const kz_run_result_t& result,
                  int ended_by);

// The commands, in the order kz --help lists them.
extern const Command kVersionCommand;
extern const Command kPingCommand;
extern const Command kUrlCommand;
extern const Command kIpCommand;
extern const Command kSipCommand;
extern const Command kRingcheckCommand;
extern const Command kToneCommand;
extern const Command kRunCommand;
extern const Command kExecCommand;
extern const Command kTimeCommand;
extern const Command kUptimeCommand;
extern const Command kDoctorCommand;

}  // namespace kz::tool
