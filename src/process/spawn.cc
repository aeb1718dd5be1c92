// SPDX-License-Identifier: MIT
// Starting a command, waiting for it under a limit and ending it: the one
// machinery of the shell runners and kz_run.

// The C library's fortified ppoll (glibc 2.36, Debian 12) calls its entry
// for a 32-bit time_t even in a build with 64-bit time, which then reads
// the 64-bit timespec as two 32-bit fields: a wait of 0.9 s becomes no wait
// at all. Without the fortified wrappers the header routes ppoll to the
// entry for 64-bit time; nothing else here reads a buffer by a size.
#undef _FORTIFY_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "process/process_internal.h"
#include "time/time_internal.h"

// The same numbers on every Linux target (the unified table).
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace {

using kz::detail::CallerSignals;
using kz::detail::Child;
using kz::detail::SpawnRequest;
using kz::detail::Start;
using kz::detail::Wait;

// The C library's clone under its own name: a sanitizer intercepts clone
// and runs its bookkeeping of a fork in the child, which here is still
// the caller's memory.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's name
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

constinit std::atomic<kz::detail::PidfdOpenFn> g_pidfd_open{&kz::detail::SystemPidfdOpen};
constinit std::atomic<kz::detail::MonotonicClockFn> g_clock{&kz::detail::MonotonicNs};
constinit std::atomic<bool> g_close_range{true};

// --- the child -----------------------------------------------------------
//
// The child runs on a stack of its own in the caller's memory, with the
// caller's thread pointer, until it executes: it makes system calls only
// (no lock, no heap, nothing a sanitizer intercepts), and what it writes
// of the caller's is its ChildArgs and the calling thread's errno, which
// the caller sets again afterwards. Its steps are not instrumented, and
// they are inlined into ChildMain, one frame on that stack.
#define KZ_CHILD __attribute__((no_sanitize("address", "thread", "undefined")))

// The kernel's own sigaction record, the same on every target of the
// library; its signal set is the kernel's 64 bits.
struct KernelAction {
  uintptr_t handler;
  unsigned long flags;
  uintptr_t restorer;
  uint64_t mask;
};
constexpr uintptr_t kDefault = 0;  // SIG_DFL
constexpr uintptr_t kIgnore = 1;   // SIG_IGN, whatever the flags say
constexpr int kLastSignal = 64;

// What the caller hands its child, and how the child reports why it could
// not execute: in the shared memory, and through a close-on-exec pipe for
// where a vfork is made as a fork (qemu-user does): there the caller sees
// `reached` unset and reads the pipe instead, which the exec closes.
struct ChildArgs {
  const SpawnRequest* request;
  uint64_t mask;         // the caller's, as the kernel takes it
  int report;            // the pipe's end to write the error to
  volatile int reached;  // set by a child that shares the caller's memory
  int error;             // why the child could not execute
};

constexpr KernelAction kDefaultAction{kDefault, 0, 0, 0};
constexpr KernelAction kIgnoreAction{kIgnore, 0, 0, 0};

KZ_CHILD void SetDisposition(int signal, const KernelAction& action) {
  syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

// A handler of the caller's would run in the child on the caller's memory,
// and exec would put it back to the default anyway: every caught signal
// goes back to its default now, an ignored one stays ignored.
KZ_CHILD void ResetCaughtSignals() {
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP || signal == SIGINT || signal == SIGQUIT) continue;
    KernelAction old;
    if (syscall(SYS_rt_sigaction, signal, nullptr, &old, sizeof old.mask) == 0 &&
        old.handler != kDefault && old.handler != kIgnore) {
      SetDisposition(signal, kDefaultAction);
    }
  }
}

// Puts the requested descriptors on 0, 1 and 2: first each is copied above
// 2, so that no move overwrites a descriptor another stream still needs.
KZ_CHILD bool SetUpStreams(const int (&stdio)[3]) {
  int high[3];
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] >= 0 &&
        (high[i] = static_cast<int>(syscall(SYS_fcntl, stdio[i], F_DUPFD_CLOEXEC, 3))) < 0) {
      return false;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] >= 0 && syscall(SYS_dup3, high[i], i, 0) < 0) return false;
  }
  return true;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Every descriptor from 3 on but keep (itself above 2): close_range where
// the kernel has it (Linux 5.9), else each one /proc/self/fd lists.
KZ_CHILD bool CloseFrom3(bool close_range, int keep) {
  if (close_range && (keep == 3 || syscall(SYS_close_range, 3, keep - 1, 0) == 0) &&
      syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) {
    return true;
  }
  const int dir = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return false;
  alignas(8) char entries[1024];
  long got;
  while ((got = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got;) {
      const char* entry = entries + at;
      unsigned short length;
      std::memcpy(&length, entry + offsetof(LinuxDirent64, d_reclen), sizeof length);
      at += length;
      const char* name = entry + offsetof(LinuxDirent64, d_name);
      int fd = 0;
      const char* digit = name;
      for (; *digit >= '0' && *digit <= '9' && fd < (INT_MAX - 9) / 10; ++digit) {
        fd = fd * 10 + (*digit - '0');
      }
      if (*digit == '\0' && digit != name && fd >= 3 && fd != dir && fd != keep) {
        syscall(SYS_close, fd);
      }
    }
  }
  syscall(SYS_close, dir);
  return got == 0;
}

// As execvp, without its running of a file the kernel refuses (ENOEXEC)
// through /bin/sh: each folder of the path in turn, an empty one being the
// working directory; the search goes on past a file that is missing or may
// not be executed, and stops at any other error. The error to report.
KZ_CHILD int ExecuteFromPath(const char* file, const char* path, char* const* argv,
                             char* const* envp) {
  size_t length = 0;
  while (file[length] != '\0') ++length;
  if (length == 0) return ENOENT;
  if (length > NAME_MAX) return ENAMETOOLONG;
  char name[PATH_MAX];
  bool denied = false;
  int error = ENOENT;
  for (const char* folder = path;;) {
    const char* end = folder;
    while (*end != '\0' && *end != ':') ++end;
    size_t at = static_cast<size_t>(end - folder);
    if (at + 1 + length >= sizeof name) return ENAMETOOLONG;
    for (size_t i = 0; i < at; ++i) name[i] = folder[i];
    if (at > 0) name[at++] = '/';
    for (size_t i = 0; i <= length; ++i) name[at + i] = file[i];
    syscall(SYS_execve, name, argv, envp);
    error = errno;
    switch (error) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return error;
    }
    if (*end == '\0') break;
    folder = end + 1;
  }
  return denied ? EACCES : error;
}

// The error of the step that failed, once the command could not execute.
KZ_CHILD int ChildSteps(const ChildArgs& args) {
  const SpawnRequest& request = *args.request;
  if (request.own_group) {
    if (syscall(SYS_setpgid, 0, 0) != 0) return errno;
    // A SIGINT or SIGQUIT sent to the caller's group before the change is
    // pending here (every signal is blocked): ignoring the two discards it.
    SetDisposition(SIGINT, kIgnoreAction);
    SetDisposition(SIGQUIT, kIgnoreAction);
  }
  SetDisposition(SIGINT, request.caller->int_ignored ? kIgnoreAction : kDefaultAction);
  SetDisposition(SIGQUIT, request.caller->quit_ignored ? kIgnoreAction : kDefaultAction);
  ResetCaughtSignals();
  if (request.cwd != nullptr && syscall(SYS_chdir, request.cwd) != 0) return errno;
  if (!SetUpStreams(request.stdio)) return errno;
  if (request.close_others &&
      !CloseFrom3(g_close_range.load(std::memory_order_relaxed), args.report)) {
    return errno;
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &args.mask, nullptr, sizeof args.mask);
  if (request.path != nullptr) {
    syscall(SYS_execve, request.path, request.argv, request.envp);
    return errno;
  }
  return ExecuteFromPath(request.file, request.search_path, request.argv, request.envp);
}

KZ_CHILD __attribute__((noinline)) int ChildMain(void* arg) {
  auto* args = static_cast<ChildArgs*>(arg);
  args->reached = 1;
  // The report goes above 2, out of the way of the three streams.
  if (args->report < 3)
    args->report = static_cast<int>(syscall(SYS_fcntl, args->report, F_DUPFD_CLOEXEC, 3));
  int error = args->report < 0 ? errno : ChildSteps(*args);
  if (error == 0) error = ENOEXEC;
  args->error = error;
  syscall(SYS_write, args->report, &error, sizeof error);
  syscall(SYS_exit_group, 127);
  return 127;
}

// Enough for ExecuteFromPath's name and CloseFrom3's entries, with room
// for the frames and the system calls.
constexpr size_t kChildStack = 8192;

// --- waiting -------------------------------------------------------------

constexpr int64_t kNsPerSecond = 1000000000;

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

// The waits take a cancellation request when the caller's cancellation
// is enabled: it acts there, in the system call, and the call's cleanup
// ends what it started. (Setting the state leaves errno alone.)
void AllowCancellation(const Child& child, bool allow) {
  if (child.cancellable) {
    pthread_setcancelstate(allow ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, nullptr);
  }
}

void ClosePidfd(Child* child) {
  if (child->pidfd >= 0) close(child->pidfd);
  child->pidfd = -1;
}

// A blocking wait, for a run without a limit and without streams.
Wait WaitUnlimited(Child* child, int* status, int* error) {
  for (;;) {
    AllowCancellation(*child, true);
    const pid_t ended = waitpid(child->pid, status, 0);
    AllowCancellation(*child, false);
    if (ended > 0) {
      child->pid = 0;
      return Wait::kEnded;
    }
    if (errno != EINTR) {
      *error = errno;
      *status = -1;
      return Wait::kFailed;
    }
  }
}

// A look without waiting: kEnded, kFailed, or kTimedOut standing for "still
// running".
Wait LookAt(Child* child, int* status, int* error) {
  const pid_t ended = waitpid(child->pid, status, WNOHANG);
  if (ended > 0) {
    child->pid = 0;
    return Wait::kEnded;
  }
  if (ended < 0 && errno != EINTR) {
    *error = errno;
    *status = -1;
    return Wait::kFailed;
  }
  return Wait::kTimedOut;
}

// Without streams and without a limit: a blocking waitpid. Otherwise the
// child's process descriptor, with the streams, wakes the caller as soon as
// it ends; without one the caller looks in short pauses. Either way waitpid
// decides, and it is asked once more when the limit is up, so that a child
// that ended in time is never taken for one that ran out of time.
Wait WaitLoop(Child* child, int64_t limit_ns, int64_t interval_ns, int* status, int* error) {
  const bool limited = limit_ns > 0;
  if (!limited && child->streams == nullptr) return WaitUnlimited(child, status, error);
  const kz::detail::MonotonicClockFn clock = g_clock.load(std::memory_order_relaxed);
  int64_t start;
  if (!clock(&start)) {
    *error = errno;
    return Wait::kNoClock;
  }
  child->pidfd = g_pidfd_open.load(std::memory_order_relaxed)(child->pid);
  // Pipe traffic alone is no reason to look: the start, the descriptor, a
  // failed poll and each pause are.
  bool look = true;
  bool ready = false;
  Wait result;
  for (;;) {
    if (look) {
      result = LookAt(child, status, error);
      if (result != Wait::kTimedOut) break;
      // Ready but not waitable: do not trust the descriptor any further.
      if (ready) ClosePidfd(child);
    }
    int64_t now = start;
    if ((limited || child->pidfd < 0) && !clock(&now)) {
      *error = errno;
      result = Wait::kNoClock;
      break;
    }
    const int64_t left = limited ? start + limit_ns - now : INT64_MAX;
    if (left <= 0) {
      // The limit is up: one last look, without waiting.
      result = LookAt(child, status, error);
      break;
    }
    struct pollfd fds[4];
    int count = 0;
    if (child->pidfd >= 0) fds[count++] = {child->pidfd, POLLIN, 0};
    const int streams_at = count;
    if (child->streams != nullptr) count += StreamsToPoll(child->streams, fds + count);
    struct timespec ts =
        ToTimespec(child->pidfd >= 0 ? left : PauseNs(now - start, left, interval_ns));
    AllowCancellation(*child, true);
    const int polled = ppoll(fds, static_cast<nfds_t>(count),
                             left == INT64_MAX && child->pidfd >= 0 ? nullptr : &ts, nullptr);
    const int poll_error = errno;
    AllowCancellation(*child, false);
    look = child->pidfd < 0;
    if (polled > 0) {
      if (streams_at > 0 && fds[0].revents != 0) ready = look = true;
      if (child->streams != nullptr)
        PumpStreams(child->streams, fds + streams_at, count - streams_at);
    } else if (polled < 0) {
      if (poll_error != EINTR) ClosePidfd(child);
      look = true;
    }
  }
  ClosePidfd(child);
  return result;
}

void CancelWait(void* arg) {
  auto* child = static_cast<Child*>(arg);
  kz::detail::KillAndReap(child);
  ClosePidfd(child);
  child->undo(child->undo_arg);
}

}  // namespace

namespace kz::detail {

int SystemPidfdOpen(pid_t pid) noexcept {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void SetPidfdOpenForTest(PidfdOpenFn open) noexcept {
  g_pidfd_open.store(open != nullptr ? open : &SystemPidfdOpen, std::memory_order_relaxed);
}

void SetClockForTest(MonotonicClockFn clock) noexcept {
  g_clock.store(clock != nullptr ? clock : &MonotonicNs, std::memory_order_relaxed);
}

void SetCloseRangeForTest(bool available) noexcept {
  g_close_range.store(available, std::memory_order_relaxed);
}

int HoldCancellation() noexcept {
  int state = PTHREAD_CANCEL_DISABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  return state;
}

void RestoreCancellation(int state) noexcept { pthread_setcancelstate(state, nullptr); }

Start Spawn(const SpawnRequest& request, pid_t* pid, int* error) noexcept {
  int report[2];
  if (syscall(SYS_pipe2, report, O_CLOEXEC) != 0) {
    *error = errno;
    return Start::kFailed;
  }
  ChildArgs args{&request, 0, report[1], 0, 0};
  std::memcpy(&args.mask, &request.caller->mask, sizeof args.mask);
  // Every signal blocked, the C library's own among them: no handler of
  // the caller's may run in the child while it shares the caller's memory.
  const uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof old);
  alignas(16) char stack[kChildStack];
  const pid_t child =
      __clone(&ChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_error = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  close(report[1]);
  int failed = args.error;
  if (child >= 0 && args.reached == 0) {
    // A fork after all: the report comes through the pipe, or its end when
    // the command has started.
    ssize_t got;
    while ((got = read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    if (got != sizeof failed) failed = 0;
  }
  close(report[0]);
  if (child < 0) {
    *error = clone_error;
    return Start::kFailed;
  }
  if (failed != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = failed;
    return Start::kNotExecuted;
  }
  *pid = child;
  return Start::kStarted;
}

void KillAndReap(Child* child) noexcept {
  if (child->pid <= 0) return;
  const pid_t pid = child->pid;
  child->pid = 0;
  if ((!child->own_group || kill(-pid, SIGKILL) != 0) && kill(pid, SIGKILL) != 0) return;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Wait WaitForChild(Child* child, int64_t limit_ns, int64_t interval_ns, int* status,
                  int* error) noexcept {
  Wait wait;
  pthread_cleanup_push(&CancelWait, child);
  wait = WaitLoop(child, limit_ns, interval_ns, status, error);
  pthread_cleanup_pop(0);
  return wait;
}

}  // namespace kz::detail
