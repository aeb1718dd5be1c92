// SPDX-License-Identifier: MIT
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"
#include "process/process_internal.h"

extern char** environ;

namespace {

using kz::detail::CallerSignals;
using kz::detail::Child;
using kz::detail::Start;
using kz::detail::Wait;

constexpr int64_t kOneSecond = 1000000000;
constexpr int64_t kHundredMs = 100000000;

// SIGINT and SIGQUIT belong to the whole process, so overlapping runs on
// several threads, once-runs and timed runs alike, share one save: the
// first run to start saves the caller's dispositions and ignores both
// signals, the last one to end puts them back. Every child gets the saved
// pair, never the ignore a later run found.
constinit pthread_mutex_t g_signal_lock = PTHREAD_MUTEX_INITIALIZER;
constinit int g_runs_under_way = 0;
constinit struct sigaction g_saved_int {};
constinit struct sigaction g_saved_quit {};

constexpr char kShell[] = "/bin/sh";
constinit std::atomic<const char*> g_shell{kShell};

// A handler given as SIG_IGN ignores the signal whatever its flags say
// (SA_SIGINFO among them): sa_handler and sa_sigaction are one field.
bool IsIgnored(const struct sigaction& action) { return action.sa_handler == SIG_IGN; }

void TakeSaved(CallerSignals* caller) {
  caller->int_ignored = IsIgnored(g_saved_int);
  caller->quit_ignored = IsIgnored(g_saved_quit);
}

struct sigaction IgnoreAction() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return action;
}

// Saves the process's SIGINT and SIGQUIT dispositions as the caller's,
// installing act for both (none: only reading them); on a failure nothing
// is changed. Called under the lock while no run is under way.
bool SaveDispositions(const struct sigaction* act) {
  struct sigaction saved_int;
  struct sigaction saved_quit;
  if (sigaction(SIGINT, act, &saved_int) != 0) return false;
  if (sigaction(SIGQUIT, act, &saved_quit) != 0) {
    const int error = errno;
    if (act != nullptr) sigaction(SIGINT, &saved_int, nullptr);
    errno = error;
    return false;
  }
  g_saved_int = saved_int;
  g_saved_quit = saved_quit;
  return true;
}

// Set-up of a run: join the runs under way (the first one saves and
// ignores), then block SIGCHLD in the calling thread. A step that fails
// undoes the steps before it, so the caller's dispositions, its mask and
// the count are as they were; errno says why.
bool EnterRun(CallerSignals* caller) {
  const struct sigaction ignore = IgnoreAction();
  pthread_mutex_lock(&g_signal_lock);
  if (g_runs_under_way == 0 && !SaveDispositions(&ignore)) {
    pthread_mutex_unlock(&g_signal_lock);
    return false;
  }
  ++g_runs_under_way;
  TakeSaved(caller);
  pthread_mutex_unlock(&g_signal_lock);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (const int error = pthread_sigmask(SIG_BLOCK, &chld, &caller->mask); error != 0) {
    pthread_mutex_lock(&g_signal_lock);
    if (--g_runs_under_way == 0) {
      sigaction(SIGINT, &g_saved_int, nullptr);
      sigaction(SIGQUIT, &g_saved_quit, nullptr);
    }
    pthread_mutex_unlock(&g_signal_lock);
    errno = error;
    return false;
  }
  return true;
}

// Restore of a run: every step is carried out, also after one that failed;
// false when any failed, with errno saying why.
bool LeaveRun(const CallerSignals& caller) {
  int error = 0;
  pthread_mutex_lock(&g_signal_lock);
  if (--g_runs_under_way == 0) {
    if (sigaction(SIGINT, &g_saved_int, nullptr) != 0) error = errno;
    if (sigaction(SIGQUIT, &g_saved_quit, nullptr) != 0) error = errno;
  }
  pthread_mutex_unlock(&g_signal_lock);
  if (const int mask_error = pthread_sigmask(SIG_SETMASK, &caller.mask, nullptr); mask_error != 0) {
    error = mask_error;
  }
  if (error == 0) return true;
  errno = error;
  return false;
}

// One run under way: what a cancellation must end and put back.
struct Run {
  Child child;
  CallerSignals caller;
};

// What a run cancelled while it waits puts back besides its command: the
// count and the caller's dispositions and mask.
void UndoRun(void* caller) { LeaveRun(*static_cast<const CallerSignals*>(caller)); }

Start StartShell(const char* command, Run* run, int* error) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};
  kz::detail::SpawnRequest request{};
  request.path = g_shell.load(std::memory_order_relaxed);
  request.argv = argv;
  request.envp = environ;
  request.stdio[0] = request.stdio[1] = request.stdio[2] = -1;
  request.own_group = run->child.own_group;
  request.caller = &run->caller;
  return kz::detail::Spawn(request, &run->child.pid, error);
}

struct Outcome {
  int status;  // the last run's wait status, or -1
  int error;   // why, when status is -1
};

// Runs the command up to retry + 1 times while each run runs out of time
// (a time limit of timeout intervals; below 1: none).
Outcome RunAttempts(Run* run, const char* name, const char* command, int timeout, int retry,
                    int64_t interval_ns) {
  const bool limited = timeout >= 1;
  int32_t attempt = -1;
  bool again = true;
  Outcome outcome{-1, 0};
  while (attempt < retry && again) {
    again = false;
    outcome = {-1, 0};
    switch (StartShell(command, run, &outcome.error)) {
      case Start::kFailed:
        break;
      case Start::kNotExecuted:
        outcome.status = 127 << 8;
        break;
      case Start::kStarted: {
        const int64_t limit = limited ? timeout * interval_ns : 0;
        const Wait wait = kz::detail::WaitForChild(&run->child, limit, interval_ns, &outcome.status,
                                                   &outcome.error);
        if (wait == Wait::kTimedOut) {
          kz_log_warn("%s:%s retry %d times...", name, command, attempt);
          kz::detail::KillAndReap(&run->child);
          outcome = {-1, ETIMEDOUT};
          again = true;
        } else if (wait == Wait::kNoClock) {
          // Without the clock the limit cannot be kept: end the command now
          // rather than let it run unwatched; not a time-out, no further run.
          kz::detail::KillAndReap(&run->child);
          outcome.status = -1;
        }
        break;
      }
    }
    ++attempt;
  }
  return outcome;
}

// The runs of all four runners: set-up, the attempts (whose waits are the
// call's one cancellation point), restore. A time-limited command gets a group of its
// own; a once-run (timeout 0, retry 0) is what system() would do, with the
// runs' own save of the dispositions. The last run's wait status, or -1
// with errno saying why.
int RunShell(const char* name, const char* command, int timeout, int retry, int64_t interval_ns) {
  const int cancel = kz::detail::HoldCancellation();
  Run run{};
  run.child = {0,        timeout >= 1, cancel == PTHREAD_CANCEL_ENABLE, -1, nullptr,
               &UndoRun, &run.caller};
  Outcome outcome{-1, 0};
  if (EnterRun(&run.caller)) {
    outcome = RunAttempts(&run, name, command, timeout, retry < 0 ? 0 : retry, interval_ns);
    if (!LeaveRun(run.caller)) outcome = {-1, errno};
  } else {
    outcome.error = errno;
  }
  kz::detail::RestoreCancellation(cancel);
  if (outcome.status == -1) errno = outcome.error;
  return outcome.status;
}

// Every -1 leaves errno saying why: ETIMEDOUT when the last run ran out of
// time, ECANCELED when a signal ended the command, else the failed call's.
int RunTimed(const char* name, const char* command, int timeout, int retry, int64_t interval_ns) {
  if (command == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int status = RunShell(name, command, timeout, retry, interval_ns);
  if (status == -1) return -1;
  if ((status & 0x7f) != 0) {
    errno = ECANCELED;
    return -1;
  }
  return (status >> 8) & 0xff;
}

// The shell takes a newline as it takes ';'; only a final one (a line read
// with fgets) is let through. A command substitution, `...` or $(...), runs
// a command of its own.
bool HasSeparator(const char* command) {
  if (std::strpbrk(command, ";&|`") != nullptr) return true;
  if (std::strstr(command, "$(") != nullptr) return true;
  const char* newline = std::strchr(command, '\n');
  return newline != nullptr && newline[1] != '\0';
}

}  // namespace

namespace kz::detail {

void SetShellForTest(const char* path) noexcept {
  g_shell.store(path != nullptr ? path : kShell, std::memory_order_relaxed);
}

int ShellRunsUnderWay() noexcept {
  pthread_mutex_lock(&g_signal_lock);
  const int runs = g_runs_under_way;
  pthread_mutex_unlock(&g_signal_lock);
  return runs;
}

bool ReadCallerDispositions(CallerSignals* caller) noexcept {
  pthread_mutex_lock(&g_signal_lock);
  const bool read = g_runs_under_way > 0 || SaveDispositions(nullptr);
  TakeSaved(caller);
  pthread_mutex_unlock(&g_signal_lock);
  return read;
}

}  // namespace kz::detail

int kz_system_ex(const char* command, int timeout, int retry) noexcept {
  return RunTimed("kz_system_ex", command, timeout, retry, kOneSecond);
}

int kz_system_100ms_ex(const char* command, int timeout, int retry) noexcept {
  return RunTimed("kz_system_100ms_ex", command, timeout, retry, kHundredMs);
}

int kz_system_once_ex(const char* command) noexcept {
  if (command == nullptr) {
    kz_log_err("%s-%s-%d:command is null\n", kz::detail::kSourcePath, "kz_system_once_ex", 349);
    errno = EINVAL;
    return -1;
  }
  if (HasSeparator(command)) {
    kz_log_err("%s-%s-%d:illegal character\n", kz::detail::kSourcePath, "kz_system_once_ex", 366);
    errno = EINVAL;
    return -1;
  }
  // No limit: nothing is logged under the name.
  return RunShell("kz_system_once_ex", command, 0, 0, 0);
}

int kz_system_100ms_once_ex(const char* command, int timeout, int retry) noexcept {
  if (command == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (HasSeparator(command)) {
    kz_log_err("%s-%s-%d:illegal character\n", kz::detail::kSourcePath, "kz_system_100ms_once_ex",
               390);
    errno = EINVAL;
    return -1;
  }
  return RunTimed("kz_system_100ms_ex", command, timeout, retry, kHundredMs);
}
