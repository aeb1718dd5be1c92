// SPDX-License-Identifier: MIT
// kz exec, and the way kz exec and kz run run a program: through kz_run,
// with the three streams inherited and the exit codes of timeout(1).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kz/kz.h"
#include "kzlib.h"

namespace kz::tool {

namespace {

// The signals that end kz: while a program runs, each ends the program too.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the waiting thread and the signal handler tell the main thread: a
// signal's number, or 0 once the run is over.
int g_wake[2] = {-1, -1};

void Tell(int what) {
  const unsigned char byte = static_cast<unsigned char>(what);
  const int saved = errno;
  if (write(g_wake[1], &byte, 1) < 0) {
  }
  errno = saved;
}

void OnEndingSignal(int signal) { Tell(signal); }

struct Job {
  const kz_run_opts_t* opts;
  kz_run_result_t* result;
  int rc;
  int error;
};

void* RunJob(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->rc = kz_run(job->opts, job->result);
  job->error = errno;
  Tell(0);
  return nullptr;
}

}  // namespace

int RunInherited(const char* const* argv, int32_t timeout_ms, kz_run_result_t* result,
                 int* ended_by) {
  *ended_by = 0;
  kz_run_opts_t opts{};
  opts.size = sizeof opts;
  opts.argv = argv;
  opts.timeout_ms = timeout_ms;
  *result = kz_run_result_t{};
  result->size = sizeof *result;
  fflush(nullptr);  // nothing of kz's may follow the program's output
  if (pipe2(g_wake, O_CLOEXEC) != 0) return -1;
  // The program runs on a thread of its own, so that a signal that ends kz
  // can end the program first: the thread is cancelled, and kz_run kills
  // the program's group and reaps it.
  struct sigaction action {};
  action.sa_handler = &OnEndingSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction saved[sizeof kEnding / sizeof kEnding[0]];
  for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; ++i)
    sigaction(kEnding[i], &action, &saved[i]);
  Job job{&opts, result, -1, 0};
  pthread_t thread;
  int error = pthread_create(&thread, nullptr, &RunJob, &job);
  if (error == 0) {
    unsigned char what = 0;
    while (read(g_wake[0], &what, 1) < 0 && errno == EINTR) {
    }
    if (what != 0) {
      *ended_by = what;
      pthread_cancel(thread);
    }
    pthread_join(thread, nullptr);
    error = job.rc == 0 ? 0 : job.error;
  }
  for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; ++i)
    sigaction(kEnding[i], &saved[i], nullptr);
  close(g_wake[0]);
  close(g_wake[1]);
  if (*ended_by != 0) return 0;
  errno = error;
  return error == 0 ? 0 : -1;
}

int ExitAsTimeout(const char* name, const char* program, int rc, const kz_run_result_t& result,
                  int ended_by) {
  if (ended_by != 0) {
    // End as the signal would have ended kz, so that a shell sees it.
    signal(ended_by, SIG_DFL);
    raise(ended_by);
    return 128 + ended_by;
  }
  if (rc != 0) {
    const int error = errno;
    fprintf(
        stderr, "kz %s: failed to run '%s': %s\n", name, program,
        error == ENOEXEC ? "not executable (no \"#!\" line and not a program)" : strerror(error));
    if (error == ENOENT) return kRunNotFound;
    if (error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE ||
        error == EINVAL) {
      return kRunUsage;
    }
    return kRunNotRunnable;
  }
  if (result.timed_out != 0) return kRunFailed;
  if (result.signal != 0) return 128 + result.signal;
  return result.exit_status;
}

namespace {

int RunExec(int argc, char** argv) {
  static constexpr option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  int32_t timeout_ms = 0;
  opterr = 0;
  int c;
  // "+": the program's own words are never taken as options.
  while ((c = getopt_long(argc, argv, "+:ht:", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        return PrintHelp();
      case 't': {
        char* end = nullptr;
        errno = 0;
        const double seconds = strtod(optarg, &end);
        if (optarg[0] == '\0' || *end != '\0' || errno != 0 || !(seconds >= 0) ||
            seconds * 1000 > INT32_MAX) {
          return UsageError("-t needs a number of seconds from 0 to 2147483, got '%s'", optarg);
        }
        // Rounded up to a whole millisecond, so that a limit below one
        // is one (0 means none); without ceil(), which is the maths
        // library's.
        const double ms = seconds * 1000;
        timeout_ms = static_cast<int32_t>(ms);
        if (timeout_ms < ms) ++timeout_ms;
        break;
      }
      default:
        return OptionError(c, argv);
    }
  }
  if (optind >= argc) return UsageError("missing PROGRAM");
  kz_run_result_t result;
  int ended_by = 0;
  const int rc = RunInherited(argv + optind, timeout_ms, &result, &ended_by);
  return ExitAsTimeout("exec", argv[optind], rc, result, ended_by);
}

}  // namespace

const Command kExecCommand = {
    "exec", "kz exec [-t SECONDS] [--] PROGRAM [ARGS...]",
    "Runs PROGRAM with ARGS, each word as it is, without a shell (a name\n"
    "without '/' is looked up in PATH), with kz's standard input, output and\n"
    "error, and waits for it.\n"
    "  -t SECONDS  time limit, fractional seconds (0, the default: none); on the\n"
    "              limit the program's process group is killed\n"
    "Exit: the program's exit code; 124 timed out; 128+N killed by signal N;\n"
    "125 bad arguments or kz itself failed; 126 found but not runnable; 127 not\n"
    "found.\n",
    RunExec, kRunUsage};

}  // namespace kz::tool
