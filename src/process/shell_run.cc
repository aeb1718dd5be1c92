// SPDX-License-Identifier: MIT
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "frame/log_internal.h"
#include "kzlib.h"
#include "process/process_internal.h"
#include "time/time_internal.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same on x86-64 and 32-bit ARM (the unified table)
#endif

extern char** environ;

namespace {

using kz::detail::MonotonicNs;

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kOneSecond = kNsPerSecond;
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
constinit std::atomic<kz::detail::PidfdOpenFn> g_pidfd_open{&kz::detail::SystemPidfdOpen};
constinit std::atomic<const char*> g_shell{kShell};
constinit std::atomic<kz::detail::MonotonicClockFn> g_clock{&MonotonicNs};

// What a child must get back: the caller's dispositions and mask.
struct CallerSignals {
  struct sigaction intr;
  struct sigaction quit;
  sigset_t mask;
};

struct sigaction IgnoreAction() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return action;
}

// Set-up of a run: join the runs under way (the first one saves and
// ignores), then block SIGCHLD in the calling thread. A step that fails
// undoes the steps before it, so the caller's dispositions, its mask and
// the count are as they were.
bool EnterRun(CallerSignals* caller) {
  const struct sigaction ignore = IgnoreAction();
  pthread_mutex_lock(&g_signal_lock);
  if (g_runs_under_way == 0) {
    struct sigaction saved_int;
    struct sigaction saved_quit;
    if (sigaction(SIGINT, &ignore, &saved_int) != 0) {
      pthread_mutex_unlock(&g_signal_lock);
      return false;
    }
    if (sigaction(SIGQUIT, &ignore, &saved_quit) != 0) {
      sigaction(SIGINT, &saved_int, nullptr);
      pthread_mutex_unlock(&g_signal_lock);
      return false;
    }
    g_saved_int = saved_int;
    g_saved_quit = saved_quit;
  }
  ++g_runs_under_way;
  caller->intr = g_saved_int;
  caller->quit = g_saved_quit;
  pthread_mutex_unlock(&g_signal_lock);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (pthread_sigmask(SIG_BLOCK, &chld, &caller->mask) != 0) {
    pthread_mutex_lock(&g_signal_lock);
    if (--g_runs_under_way == 0) {
      sigaction(SIGINT, &g_saved_int, nullptr);
      sigaction(SIGQUIT, &g_saved_quit, nullptr);
    }
    pthread_mutex_unlock(&g_signal_lock);
    return false;
  }
  return true;
}

// Restore of a run: every step is carried out, also after one that failed;
// false when any failed.
bool LeaveRun(const CallerSignals& caller) {
  bool restored = true;
  pthread_mutex_lock(&g_signal_lock);
  if (--g_runs_under_way == 0) {
    if (sigaction(SIGINT, &g_saved_int, nullptr) != 0) restored = false;
    if (sigaction(SIGQUIT, &g_saved_quit, nullptr) != 0) restored = false;
  }
  pthread_mutex_unlock(&g_signal_lock);
  if (pthread_sigmask(SIG_SETMASK, &caller.mask, nullptr) != 0) restored = false;
  return restored;
}

bool IsIgnored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

enum class Start { kStarted, kNotExecuted, kFailed };

// posix_spawn gives the child what fork, putting back and exec would: a
// caught or default signal is default after exec, an ignored one stays
// ignored; the mask is the caller's. Unlike fork it does not copy the
// caller's page tables, so a large caller starts a command as fast as a small
// one, and no signal handler of the caller can run in the child.
Start StartShell(const char* command, const CallerSignals& caller, bool own_group, pid_t* pid) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return Start::kFailed;
  sigset_t defaults;
  sigemptyset(&defaults);
  if (!IsIgnored(caller.intr)) sigaddset(&defaults, SIGINT);
  if (!IsIgnored(caller.quit)) sigaddset(&defaults, SIGQUIT);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &caller.mask);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, flags);
  const int error =
      posix_spawn(pid, g_shell.load(std::memory_order_relaxed), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (error == 0) return Start::kStarted;
  // No process at all; any other error is the shell's execution failing
  // (the spawned child has been reaped), which a forked child would have
  // reported as exit code 127.
  if (error == EAGAIN || error == ENOMEM) {
    errno = error;  // the run's -1 says why, as system()'s does
    return Start::kFailed;
  }
  return Start::kNotExecuted;
}

struct timespec ToTimespec(int64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return ts;
}

// Without a process descriptor the caller looks with waitpid between
// pauses. Each pause is a fifth of the time the child has run so far, so
// its end is seen at most a fifth of its run time late (1.2 times the run
// time at worst); the first is 50 us. None is longer than 20 ms, nor than
// a tenth of the interval (10 ms for the 100 ms runs), so a long command is
// seen within that of its end, while a one-second command costs the caller
// about 80 wake-ups (each of which costs some tens of microseconds of CPU
// on a busy machine).
constexpr int64_t kFirstPauseNs = 50 * 1000;
constexpr int64_t kLongestPauseNs = 20 * 1000 * 1000;

int64_t PauseNs(int64_t running_ns, int64_t left_ns, int64_t interval_ns) {
  const int64_t longest = std::min(kLongestPauseNs, interval_ns / 10);
  return std::min({std::max(running_ns / 5, kFirstPauseNs), longest, left_ns});
}

// kNoClock: the monotonic clock could not be read, so the limit is
// unknown; the child is still running.
enum class Wait { kEnded, kFailed, kTimedOut, kNoClock };

// Waits until the child ends (status filled) or the limit is up. The child's
// process descriptor wakes the caller as soon as it ends; without one the
// caller looks in short pauses. Either way waitpid decides, and it is asked
// once more when the limit is up, so that a child that ended in time is
// never taken for one that ran out of time.
Wait WaitLimited(pid_t pid, int64_t limit_ns, int64_t interval_ns, int* status) {
  const kz::detail::MonotonicClockFn clock = g_clock.load(std::memory_order_relaxed);
  int64_t start;
  if (!clock(&start)) return Wait::kNoClock;
  const int64_t deadline = start + limit_ns;
  int fd = g_pidfd_open.load(std::memory_order_relaxed)(pid);
  bool reported_ready = false;
  Wait result;
  for (;;) {
    const pid_t ended = waitpid(pid, status, WNOHANG);
    if (ended > 0) {
      result = Wait::kEnded;
      break;
    }
    if (ended < 0 && errno != EINTR) {
      *status = -1;
      result = Wait::kFailed;
      break;
    }
    if (reported_ready && fd >= 0) {
      // Ready but not waitable: do not trust the descriptor any further.
      close(fd);
      fd = -1;
    }
    int64_t now;
    if (!clock(&now)) {
      result = Wait::kNoClock;
      break;
    }
    const int64_t left = deadline - now;
    if (left <= 0) {
      // The limit is up: one last look, without waiting.
      const pid_t last = waitpid(pid, status, WNOHANG);
      if (last > 0) {
        result = Wait::kEnded;
      } else if (last < 0 && errno != EINTR) {
        *status = -1;
        result = Wait::kFailed;
      } else {
        result = Wait::kTimedOut;
      }
      break;
    }
    if (fd >= 0) {
      struct pollfd entry {};
      entry.fd = fd;
      entry.events = POLLIN;
      const struct timespec ts = ToTimespec(left);
      const int ready = ppoll(&entry, 1, &ts, nullptr);
      if (ready > 0) {
        reported_ready = true;
      } else if (ready < 0 && errno != EINTR) {
        close(fd);
        fd = -1;
      }
    } else {
      const struct timespec ts = ToTimespec(PauseNs(now - start, left, interval_ns));
      nanosleep(&ts, nullptr);
    }
  }
  if (fd >= 0) close(fd);
  return result;
}

Wait WaitUnlimited(pid_t pid, int* status) {
  for (;;) {
    if (waitpid(pid, status, 0) > 0) return Wait::kEnded;
    if (errno != EINTR) {
      *status = -1;
      return Wait::kFailed;
    }
  }
}

// Ends a child that ran out of time, with everything it started: it runs in a
// process group of its own. The shell is then reaped.
void KillAndReap(pid_t pid) {
  if (kill(-pid, SIGKILL) != 0 && kill(pid, SIGKILL) != 0) return;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int RunTimed(const char* name, const char* command, int timeout, int retry, int64_t interval_ns) {
  if (command == nullptr) return -1;
  if (retry < 0) retry = 0;
  CallerSignals caller;
  if (!EnterRun(&caller)) return -1;

  const bool limited = timeout >= 1;
  int32_t attempt = -1;
  bool again = true;
  int status = -1;
  while (attempt < retry && again) {
    again = false;
    pid_t pid = 0;
    const Start start = StartShell(command, caller, limited, &pid);
    if (start == Start::kFailed) {
      status = -1;
    } else if (start == Start::kNotExecuted) {
      status = 127 << 8;
    } else if (!limited) {
      WaitUnlimited(pid, &status);
    } else {
      const Wait wait = WaitLimited(pid, timeout * interval_ns, interval_ns, &status);
      if (wait == Wait::kTimedOut) {
        kz_log_warn("%s:%s retry %d times...", name, command, attempt);
        KillAndReap(pid);
        status = -1;
        again = true;
      } else if (wait == Wait::kNoClock) {
        // Without the clock the limit cannot be kept: end the command now
        // rather than let it run unwatched; not a time-out, no further run.
        KillAndReap(pid);
        status = -1;
      }
    }
    ++attempt;
  }

  if (!LeaveRun(caller)) return -1;
  if ((status & 0x7f) != 0) return -1;
  return (status >> 8) & 0xff;
}

// What system() would do, with the run's own save of the dispositions: the
// same shell and arguments, the caller's process group, no limit, and the
// raw wait status as the result (127 as the exit code when the shell
// cannot be executed; -1 when no process could be started or waiting for
// it failed).
int RunOnce(const char* command) {
  CallerSignals caller;
  if (!EnterRun(&caller)) return -1;
  pid_t pid = 0;
  int status = -1;
  switch (StartShell(command, caller, /*own_group=*/false, &pid)) {
    case Start::kStarted:
      WaitUnlimited(pid, &status);
      break;
    case Start::kNotExecuted:
      status = 127 << 8;
      break;
    case Start::kFailed:
      break;
  }
  if (!LeaveRun(caller)) return -1;
  return status;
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

int SystemPidfdOpen(pid_t pid) noexcept {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void SetPidfdOpenForTest(PidfdOpenFn open) noexcept {
  g_pidfd_open.store(open != nullptr ? open : &SystemPidfdOpen, std::memory_order_relaxed);
}

void SetShellForTest(const char* path) noexcept {
  g_shell.store(path != nullptr ? path : kShell, std::memory_order_relaxed);
}

void SetClockForTest(MonotonicClockFn clock) noexcept {
  g_clock.store(clock != nullptr ? clock : &MonotonicNs, std::memory_order_relaxed);
}

int ShellRunsUnderWay() noexcept {
  pthread_mutex_lock(&g_signal_lock);
  const int runs = g_runs_under_way;
  pthread_mutex_unlock(&g_signal_lock);
  return runs;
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
    return -1;
  }
  if (HasSeparator(command)) {
    kz_log_err("%s-%s-%d:illegal character\n", kz::detail::kSourcePath, "kz_system_once_ex", 366);
    return -1;
  }
  return RunOnce(command);
}

int kz_system_100ms_once_ex(const char* command, int timeout, int retry) noexcept {
  if (command == nullptr) return -1;
  if (HasSeparator(command)) {
    kz_log_err("%s-%s-%d:illegal character\n", kz::detail::kSourcePath, "kz_system_100ms_once_ex",
               390);
    return -1;
  }
  return RunTimed("kz_system_100ms_ex", command, timeout, retry, kHundredMs);
}
