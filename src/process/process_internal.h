// SPDX-License-Identifier: MIT
// The process machinery shared by the shell runners and kz_run: starting a
// command, waiting for it under a limit, ending it; and the seams of the
// white-box tests.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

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

// --- starting a command --------------------------------------------------

// What a command starts with of its caller: whether the caller ignores
// SIGINT and SIGQUIT (its own dispositions, not the runs' ignore), and the
// caller's signal mask.
struct CallerSignals {
  bool int_ignored;
  bool quit_ignored;
  sigset_t mask;
};

// The caller's dispositions of SIGINT and SIGQUIT as a command must get
// them: those saved by the runs under way, else the process's own. The
// mask is left alone.
bool ReadCallerDispositions(CallerSignals* caller) noexcept;

struct SpawnRequest {
  const char* path;         // the file to execute; or, when null,
  const char* file;         // a name without '/' looked up in search_path
  const char* search_path;  // ':'-separated folders, as PATH
  char* const* argv;
  char* const* envp;
  const char* cwd;    // the command's working directory, or null
  int stdio[3];       // descriptors for its 0, 1 and 2; -1: the caller's own
  bool own_group;     // a process group of its own (setpgid(0, 0))
  bool close_others;  // close every descriptor from 3 on
  const CallerSignals* caller;
};

enum class Start {
  kStarted,      // the command runs: *pid is its process
  kNotExecuted,  // a child was made, but could not execute (reaped already)
  kFailed,       // no process could be made
};

// Starts a command: a child that shares the caller's memory until it
// executes (the caller's thread waits meanwhile), with every signal blocked
// until then. In order it changes its group, ignores SIGINT and SIGQUIT
// (which discards one sent to the caller's group meanwhile) and gives them
// the caller's dispositions, puts every caught signal back to its default,
// enters cwd, sets up its three streams, closes the rest, takes the
// caller's mask and executes. *error holds the error of the step that
// failed. Not a cancellation point: the caller holds cancellation off.
Start Spawn(const SpawnRequest& request, pid_t* pid, int* error) noexcept;

// --- waiting for it ------------------------------------------------------

struct Streams;  // kz_run's pipes to the command (run.cc)

// The command under way, with what its caller holds of it: what a call
// cancelled while it waits must end, close and put back.
struct Child {
  pid_t pid;                // not reaped yet, or 0
  bool own_group;           // ended with its whole group
  bool cancellable;         // the caller's cancellation is enabled
  int pidfd;                // its process descriptor, or -1
  Streams* streams;         // kz_run's pipes, or null
  void (*undo)(void* arg);  // puts back the rest of the caller's state
  void* undo_arg;
};

// kEnded: reaped, with *status. kFailed: waiting failed (ECHILD with
// SIGCHLD ignored), the command not touched. kTimedOut: the limit is up,
// the command still running. kNoClock: the clock of a limited wait could
// not be read, the command still running.
enum class Wait { kEnded, kFailed, kTimedOut, kNoClock };

// Waits for the child until it ends or limit_ns (at most; 0 or below: no
// limit) are up on the monotonic clock, pumping its streams meanwhile.
// interval_ns caps the pauses of the fallback without process descriptors
// (at a tenth of it, at most 20 ms). The one cancellation point of every
// call: when child->cancellable, its waits take a cancellation request,
// and then the child is killed (with its group) and reaped, its
// descriptor closed and child->undo called before the thread goes on
// unwinding. *error is set on kFailed and kNoClock.
Wait WaitForChild(Child* child, int64_t limit_ns, int64_t interval_ns, int* status,
                  int* error) noexcept;

// Ends the child with SIGKILL (its group when it has one of its own) and
// reaps it; nothing when it has been reaped already.
void KillAndReap(Child* child) noexcept;

// The cancellation state a call holds off cancellation with: the caller's
// own is kept to be put back, and the child's waits take a request only
// when the caller's allowed it.
int HoldCancellation() noexcept;
void RestoreCancellation(int state) noexcept;

// kz_run's side of the wait (run.cc): the pipe ends to poll, then what
// their readiness asks for (read what came, write more input).
int StreamsToPoll(const Streams* streams, struct pollfd* fds) noexcept;
void PumpStreams(Streams* streams, const struct pollfd* fds, int count) noexcept;

}  // namespace kz::detail
