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

namespace {

using kz::detail::Run;
using kz::detail::Start;
using kz::detail::Wait;

constexpr int64_t kOneSecond = 1000000000;
constexpr int64_t kHundredMs = 100000000;
// The longest pause of the fallback without process descriptors: a tenth
// of the interval, and at most 20 ms.
constexpr int32_t kOneSecondPause = 20000000;
constexpr int32_t kHundredMsPause = 10000000;

// SIGINT and SIGQUIT belong to the whole process, so overlapping runs on
// several threads, once-runs and timed runs alike, share one save: the
// first run to start saves the caller's dispositions and ignores both
// signals, the last one to end puts them back. Every child gets the saved
// pair, never the ignore a later run found.
struct Runs {
  pthread_mutex_t lock;
  int under_way;
  struct sigaction saved_int;
  struct sigaction saved_quit;
};
constinit Runs g_runs{PTHREAD_MUTEX_INITIALIZER, 0, {}, {}};

constexpr char kShell[] = "/bin/sh";
constinit std::atomic<const char*> g_shell{kShell};

// A handler given as SIG_IGN ignores the signal whatever its flags say
// (SA_SIGINFO among them): sa_handler and sa_sigaction are one field.
bool IsIgnored(const struct sigaction& action) { return action.sa_handler == SIG_IGN; }

// Saves the process's SIGINT and SIGQUIT dispositions as the caller's,
// installing act for both (none: only reading them); on a failure the
// dispositions are as they were, and what the save then holds is not read.
// Called under the lock while no run is under way.
bool SaveDispositions(const struct sigaction* act) {
  if (sigaction(SIGINT, act, &g_runs.saved_int) != 0) return false;
  if (sigaction(SIGQUIT, act, &g_runs.saved_quit) != 0) {
    const int error = errno;
    if (act != nullptr) sigaction(SIGINT, &g_runs.saved_int, nullptr);
    errno = error;
    return false;
  }
  return true;
}

// Leaves the runs under way; the last one puts the caller's dispositions
// back, both of them also when one fails. 0, or the error.
int LeaveRuns() {
  int error = 0;
  pthread_mutex_lock(&g_runs.lock);
  if (--g_runs.under_way == 0) {
    if (sigaction(SIGINT, &g_runs.saved_int, nullptr) != 0) error = errno;
    if (sigaction(SIGQUIT, &g_runs.saved_quit, nullptr) != 0) error = errno;
  }
  pthread_mutex_unlock(&g_runs.lock);
  return error;
}

// The runs of all four runners: set-up, up to retry + 1 runs of the
// command while each runs out of time (a limit of timeout intervals of one
// second, or of 100 ms; below 1: none), whose waits are the call's one
// cancellation point, restore. A time-limited command gets a group of its
// own; a once-run (timeout 0, retry 0) is what system() would do, with the
// runs' own save of the dispositions. The last run's wait status, or -1
// with errno saying why.
int RunShell(const char* command, int timeout, int retry, bool hundred_ms) {
  const char* const name = hundred_ms ? "kz_system_100ms_ex" : "kz_system_ex";
  const int64_t interval = hundred_ms ? kHundredMs : kOneSecond;
  const int64_t limit = timeout >= 1 ? timeout * interval : 0;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};
  kz::detail::SpawnRequest request{};
  request.path = g_shell.load(std::memory_order_relaxed);
  request.argv = argv;
  request.stdio[0] = request.stdio[1] = request.stdio[2] = -1;
  Run run{};
  run.own_group = timeout >= 1;
  run.counted = true;
  run.longest_pause_ns = hundred_ms ? kHundredMsPause : kOneSecondPause;
  int status = -1;
  int error = 0;
  if (!kz::detail::BeginRun(&run, false)) {
    error = errno;
  } else {
    bool again = true;
    for (int32_t attempt = -1; attempt < (retry < 0 ? 0 : retry) && again; ++attempt) {
      again = false;
      status = -1;
      error = 0;
      switch (kz::detail::Spawn(request, &run, &error)) {
        case Start::kFailed:
          break;
        case Start::kNotExecuted:
          status = 127 << 8;
          break;
        case Start::kStarted: {
          const Wait wait = kz::detail::WaitForChild(&run, limit, &status, &error);
          if (wait == Wait::kTimedOut) {
            kz_log_warn("%s:%s retry %d times...", name, command, attempt);
            error = ETIMEDOUT;
            again = true;
          }
          // Without the clock the limit cannot be kept: the command ends
          // now rather than run unwatched; not a time-out, no further run.
          if (wait == Wait::kTimedOut || wait == Wait::kNoClock) {
            kz::detail::KillAndReap(&run);
            status = -1;
          }
          break;
        }
      }
    }
    if (!kz::detail::EndRun(&run)) {
      status = -1;
      error = errno;
    }
  }
  if (status == -1) errno = error;
  return status;
}

// Every -1 leaves errno saying why: ETIMEDOUT when the last run ran out of
// time, ECANCELED when a signal ended the command, else the failed call's.
int RunTimed(const char* command, int timeout, int retry, bool hundred_ms) {
  if (command == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int status = RunShell(command, timeout, retry, hundred_ms);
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

// Whether a once-run refuses its command, with errno EINVAL: a NULL one
// (logged with null_line, unless that is 0) or one with a separator
// (logged with line).
bool Refused(const char* name, const char* command, int null_line, int line) {
  if (command != nullptr && !HasSeparator(command)) return false;
  if (command != nullptr || null_line != 0) {
    kz_log_err(command == nullptr ? "%s-%s-%d:command is null\n" : "%s-%s-%d:illegal character\n",
               kz::detail::kSourcePath, name, command == nullptr ? null_line : line);
  }
  errno = EINVAL;
  return true;
}

}  // namespace

namespace kz::detail {

void SetShellForTest(const char* path) noexcept {
  g_shell.store(path != nullptr ? path : kShell, std::memory_order_relaxed);
}

int ShellRunsUnderWay() noexcept {
  pthread_mutex_lock(&g_runs.lock);
  const int runs = g_runs.under_way;
  pthread_mutex_unlock(&g_runs.lock);
  return runs;
}

bool BeginRun(Run* run, bool sigpipe) noexcept {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &run->cancel_state);
  run->cancellable = run->cancel_state == PTHREAD_CANCEL_ENABLE;
  run->poll[0].fd = -1;
  // All zero: no flags, and the empty set as sigemptyset makes it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  pthread_mutex_lock(&g_runs.lock);
  const bool saved = g_runs.under_way > 0 || SaveDispositions(run->counted ? &ignore : nullptr);
  if (saved) {
    if (run->counted) ++g_runs.under_way;
    run->caller.ignored[0] = IsIgnored(g_runs.saved_int);
    run->caller.ignored[1] = IsIgnored(g_runs.saved_quit);
  }
  pthread_mutex_unlock(&g_runs.lock);
  int error = errno;
  if (saved) {
    // As sigemptyset and sigaddset make it: glibc's set holds signal n as
    // bit n - 1 of its unsigned longs, so these two in the first.
    sigset_t block{};
    block.__val[0] = 1UL << (SIGCHLD - 1) | (sigpipe ? 1UL << (SIGPIPE - 1) : 0);
    error = pthread_sigmask(SIG_BLOCK, &block, &run->caller.mask);
    if (error == 0) return true;
    if (run->counted) LeaveRuns();
  }
  pthread_setcancelstate(run->cancel_state, nullptr);
  errno = error;
  return false;
}

bool EndRun(Run* run) noexcept {
  if (run->streams != nullptr) CloseStreams(run);
  int error = run->counted ? LeaveRuns() : 0;
  if (const int mask_error = pthread_sigmask(SIG_SETMASK, &run->caller.mask, nullptr);
      mask_error != 0) {
    error = mask_error;
  }
  pthread_setcancelstate(run->cancel_state, nullptr);
  if (error == 0) return true;
  errno = error;
  return false;
}

}  // namespace kz::detail

int kz_system_ex(const char* command, int timeout, int retry) noexcept {
  return RunTimed(command, timeout, retry, false);
}

int kz_system_100ms_ex(const char* command, int timeout, int retry) noexcept {
  return RunTimed(command, timeout, retry, true);
}

int kz_system_once_ex(const char* command) noexcept {
  if (Refused("kz_system_once_ex", command, 349, 366)) return -1;
  return RunShell(command, 0, 0, false);
}

int kz_system_100ms_once_ex(const char* command, int timeout, int retry) noexcept {
  if (Refused("kz_system_100ms_once_ex", command, 0, 390)) return -1;
  return RunTimed(command, timeout, retry, true);
}
