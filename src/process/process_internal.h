// SPDX-License-Identifier: MIT
// The process machinery shared by the shell runners and kz_run: setting a
// call up and putting the caller's state back, starting a command, waiting
// for it under a limit, ending it; and the seams of the white-box tests.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>

namespace kz::detail {

// --- seams ---------------------------------------------------------------

// Opens a process descriptor for pid: the descriptor, or -1 with errno set.
using PidfdOpenFn = int (*)(pid_t pid);

// The platform's pidfd_open, made through syscall() so that no newer C
// library symbol is needed.
int SystemPidfdOpen(pid_t pid) noexcept;

// Replaces the opener used by runs with a time limit and by kz_run (nullptr
// puts the platform's back). An opener that fails with ENOSYS forces the
// fallback of pausing in intervals, as on a kernel without process
// descriptors.
void SetPidfdOpenForTest(PidfdOpenFn open) noexcept;

// Replaces the shell that runs the command lines of all four runners
// (nullptr puts "/bin/sh" back). It is started as "sh -c <command>".
void SetShellForTest(const char* path) noexcept;

// The monotonic clock in nanoseconds; false when it cannot be read.
using MonotonicClockFn = bool (*)(int64_t* ns);

// Replaces the clock on which the limit of a timed run is measured
// (nullptr puts the platform's back). It is read once when the run's
// command has started, to set the deadline, and then before each wait.
void SetClockForTest(MonotonicClockFn clock) noexcept;

// false makes the child close its descriptors by walking /proc/self/fd, as
// on a kernel without close_range (before Linux 5.9); true puts it back.
void SetCloseRangeForTest(bool available) noexcept;

// Number of runs under way (once-runs and timed runs) that keep SIGINT and
// SIGQUIT ignored.
int ShellRunsUnderWay() noexcept;

// --- one call ------------------------------------------------------------

// What kz_run keeps of the command's streams (the pipes themselves are
// polled from the call's Run). Of an output, what is kept goes to the
// caller's buffer, the rest is read into the scratch and dropped, and all
// of it is counted.
struct Streams {
  char* buffer[3];
  uint32_t size[3];
  uint32_t kept[3];
  uint64_t total[3];
  const char* input;
  uint32_t input_len;
  uint32_t written;
  uint64_t pending;  // the signals pending at the start, the caller's own
  char scratch[1024];
};

// What a command starts with of its caller: whether the caller ignores
// SIGINT and SIGQUIT (its own dispositions, not the runs' ignore), and the
// caller's signal mask.
struct CallerSignals {
  bool ignored[2];  // SIGINT, SIGQUIT
  sigset_t mask;
};

// One call of a runner or of kz_run, from its set-up to its restore: what
// it holds of the caller's and of its command, which is what a call
// cancelled while it waits must end, close and put back.
struct Run {
  pid_t pid;                 // the command, not reaped yet; or 0
  bool own_group;            // the command leads a process group of its own
  bool counted;              // one of the runs that keep SIGINT and SIGQUIT ignored
  bool cancellable;          // the caller's cancellation is enabled
  int cancel_state;          // the caller's cancellation state, put back at the end
  int32_t longest_pause_ns;  // the cap of the pauses without a process descriptor
  // The command's process descriptor, then kz_run's ends of the pipes to
  // its streams 0, 1 and 2, as the wait polls them: a descriptor of -1
  // (none, or closed) is not polled.
  struct pollfd poll[4];
  Streams* streams;  // kz_run's, or null
  // What the wait registers and reads into: here, not on its stack, so
  // that its frame needs no guard of the stack protector.
  struct {
    struct _pthread_cleanup_buffer cleanup;
    struct timespec timeout;
    int64_t start;
    int64_t now;
  } wait;
  CallerSignals caller;
};

// Set-up of a call: holds cancellation off (the waits take a request only
// when the caller's allowed it); reads the caller's SIGINT and SIGQUIT
// dispositions as a command must get them (those saved by the runs under
// way, else the process's own), and, for a counted run, joins the runs
// under way (the first one saves the caller's and ignores both); blocks
// SIGCHLD, and SIGPIPE too when sigpipe, in the calling thread. A step that
// fails undoes the ones before it, the hold of cancellation included:
// false with errno, and no EndRun.
bool BeginRun(Run* run, bool sigpipe) noexcept;

// Restore of a call: kz_run's pipes closed, the count of runs and the
// dispositions (the last run puts the caller's back), the mask, the
// cancellation state. Every step is
// carried out, also after one that failed; false when any failed, with
// errno saying why.
bool EndRun(Run* run) noexcept;

// --- starting a command --------------------------------------------------

struct SpawnRequest {
  const char* path;  // the file to execute; or, when null, argv[0] looked up
                     // in the PATH of envp (as execvp does, but never
                     // through /bin/sh)
  char* const* argv;
  char* const* envp;  // or null: the caller's environ, as the child reads it
  const char* cwd;    // the command's working directory, or null
  int stdio[3];       // descriptors for its 0, 1 and 2; -1: the caller's own
  bool close_others;  // close every descriptor from 3 on
};

enum class Start {
  kStarted,      // the command runs: run->pid is its process
  kNotExecuted,  // a child was made, but could not execute (reaped already)
  kFailed,       // no process could be made
};

// Starts a command: a child that shares the caller's memory until it
// executes (the caller's thread waits meanwhile), with every signal blocked
// until then. In order it changes its group (run->own_group), ignores
// SIGINT and SIGQUIT (which discards one sent to the caller's group
// meanwhile) and gives them the caller's dispositions, puts every caught
// signal back to its default, enters cwd, sets up its three streams,
// closes the rest, takes the caller's mask and executes. *error holds the
// error of the step that failed. Not a cancellation point: BeginRun holds
// cancellation off.
Start Spawn(const SpawnRequest& request, Run* run, int* error) noexcept;

// --- waiting for it ------------------------------------------------------

// kEnded: reaped, with *status. kFailed: waiting failed (ECHILD with
// SIGCHLD ignored), the command not touched. kTimedOut: the limit is up,
// the command still running. kNoClock: the clock of a limited wait could
// not be read, the command still running.
enum class Wait { kEnded, kFailed, kTimedOut, kNoClock };

// Waits for the command until it ends or limit_ns (at most; 0 or below: no
// limit) are up on the monotonic clock, pumping its streams meanwhile.
// run->longest_pause_ns caps the pauses of the fallback without process
// descriptors. The one cancellation point of every call: when
// run->cancellable, its waits take a cancellation request, and then the
// command is killed (with its group) and reaped, its descriptor and pipes
// closed and EndRun made before the thread goes on unwinding. *error is
// set on kFailed and kNoClock.
Wait WaitForChild(Run* run, int64_t limit_ns, int* status, int* error) noexcept;

// Closes *fd unless it is -1, and makes it -1.
void CloseFd(int* fd) noexcept;

// Ends the command with SIGKILL (its group when it has one of its own) and
// reaps it; nothing when it has been reaped already.
void KillAndReap(Run* run) noexcept;

// kz_run's side of the wait (run.cc): what the pipes' readiness asks for
// once they have been polled (read what came, write more input); and
// closing them.
void PumpStreams(Run* run) noexcept;
void CloseStreams(Run* run) noexcept;

}  // namespace kz::detail
