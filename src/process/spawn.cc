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

// The C library's clone under its own name: a sanitizer intercepts clone
// and runs its bookkeeping of a fork in the child, which here is still
// the caller's memory.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's name
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// The C library's registration of a cleanup in the calling thread's list,
// which a cancellation or the thread's exit runs as it unwinds past the
// frame that holds the buffer (frames without unwind tables included), as
// does a longjmp past it: two calls, and no jump buffer, where the
// <pthread.h> macros make four with a setjmp. glibc exports both for
// programs linked today (under GLIBC_2.34, and older versions for older
// programs).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's names
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer,
                                      void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#if defined(__SANITIZE_ADDRESS__)
#define KZ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(KZ_ADDRESS_SANITIZER)
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer's name
extern "C" void __asan_handle_no_return();
#endif

extern char** environ;

namespace {

using kz::detail::Run;
using kz::detail::SpawnRequest;
using kz::detail::Start;
using kz::detail::Wait;

constinit std::atomic<kz::detail::PidfdOpenFn> g_pidfd_open{&kz::detail::SystemPidfdOpen};
constinit std::atomic<kz::detail::MonotonicClockFn> g_clock{&kz::detail::MonotonicNs};
constinit std::atomic<bool> g_close_range{true};

// --- the child -----------------------------------------------------------
//
// The child runs on a stack of its own in the caller's memory, with the
// caller's thread pointer, until it executes: it makes system calls only
// (no lock, no heap, nothing a sanitizer intercepts), and what it writes
// of the caller's is its ChildArgs and the calling thread's errno, which
// the caller sets again afterwards. Its steps are not instrumented; they
// run in ChildMain's frame and SetDisposition's, on that stack.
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

// The PATH of a name looked up where the environment has none.
constexpr char kDefaultPath[] = "/bin:/usr/bin";

// What the caller hands its child, and how the child reports why it could
// not execute: in the shared memory, and through a close-on-exec pipe for
// where a vfork is made as a fork (qemu-user does): there the caller sees
// `reached` unset and reads the pipe instead, which the exec closes.
struct ChildArgs {
  const SpawnRequest* request;
  const Run* run;
  uint64_t mask;         // the caller's, as the kernel takes it
  int report;            // the pipe's end to write the error to
  volatile int reached;  // set by a child that shares the caller's memory
  int error;             // why the child could not execute
  // What the child's steps read into and build, one step's at a time:
  // here, not on the child's stack, so that no frame of the child needs a
  // guard of the stack protector.
  union {
    KernelAction action;
    alignas(8) char entries[1024];
    char name[PATH_MAX];
  } scratch;
};

// SIG_DFL or SIG_IGN, no flags, no mask, built in the scratch.
KZ_CHILD __attribute__((noinline)) void SetDisposition(ChildArgs& args, int signal, bool ignore) {
  KernelAction& action = args.scratch.action;
  action.handler = ignore ? kIgnore : kDefault;
  action.flags = 0;
  action.restorer = 0;
  action.mask = 0;
  syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

// Puts the requested descriptors on 0, 1 and 2. Those of the call are all
// above 2, and the one other, the caller's standard output that 2>&1
// copies when standard output is the caller's own, is no move's target:
// no move overwrites a descriptor another stream still needs.
KZ_CHILD bool SetUpStreams(const SpawnRequest& request) {
  for (int i = 0; i < 3; ++i) {
    if (request.stdio[i] >= 0 && syscall(SYS_dup3, request.stdio[i], i, 0) < 0) return false;
  }
  return true;
}

// Every descriptor from 3 on, the report moved to 3 and kept: close_range
// from 4 where the kernel has it (Linux 5.9), else each one /proc/self/fd
// lists, read with getdents64 (an entry's length is at offset 16, its name
// at 19). Made once the three streams are in place: what 3 held is not
// needed any more.
KZ_CHILD bool CloseFrom3(ChildArgs& args) {
  if (args.report != 3) {
    if (syscall(SYS_dup3, args.report, 3, O_CLOEXEC) < 0) return false;
    args.report = 3;
  }
  if (g_close_range.load(std::memory_order_relaxed) && syscall(SYS_close_range, 4, ~0U, 0) == 0) {
    return true;
  }
  const int dir = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return false;
  char* const entries = args.scratch.entries;
  long got;
  while ((got = syscall(SYS_getdents64, dir, entries, sizeof args.scratch.entries)) > 0) {
    for (long at = 0; at < got;) {
      const char* entry = entries + at;
      unsigned short length;
      std::memcpy(&length, entry + 16, sizeof length);
      at += length;
      // A descriptor's number, which the kernel keeps below INT_MAX.
      int fd = 0;
      const char* digit = entry + 19;
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
      // "." and "..", as any name that is not a number, end before the end.
      if (*digit == '\0' && fd > 3 && fd != dir) syscall(SYS_close, fd);
    }
  }
  syscall(SYS_close, dir);
  return got == 0;
}

// Executes the request: its path; or argv[0] itself when it holds a '/',
// else looked up in each folder of the environment's PATH in turn (an
// empty one being the working directory), as execvp does, without its
// running of a file the kernel refuses (ENOEXEC) through /bin/sh. The
// search goes on past a file that is missing or may not be executed, and
// stops at any other error. The error to report.
KZ_CHILD int Execute(ChildArgs& args) {
  const SpawnRequest& request = *args.request;
  char* const* const envp = request.envp != nullptr ? request.envp : environ;
  const char* file = request.path != nullptr ? request.path : request.argv[0];
  bool search = request.path == nullptr;
  size_t length = 0;
  for (; file[length] != '\0'; ++length) {
    if (file[length] == '/') search = false;
  }
  if (length == 0) return ENOENT;
  const char* folder = "";
  if (search) {
    if (length > NAME_MAX) return ENAMETOOLONG;
    folder = kDefaultPath;
    for (char* const* env = envp; env != nullptr && *env != nullptr; ++env) {
      const char* var = *env;
      size_t at = 0;
      while (at < 5 && var[at] == "PATH="[at]) ++at;
      if (at == 5) {
        folder = var + 5;
        break;
      }
    }
  }
  char* const name = args.scratch.name;
  bool denied = false;
  int error;
  for (;;) {
    const char* end = folder;
    while (*end != '\0' && *end != ':') ++end;
    size_t at = static_cast<size_t>(end - folder);
    if (at + (at > 0 ? 1 : 0) + length >= sizeof args.scratch.name) return ENAMETOOLONG;
    for (size_t i = 0; i < at; ++i) name[i] = folder[i];
    if (at > 0) name[at++] = '/';
    for (size_t i = 0; i <= length; ++i) name[at + i] = file[i];
    syscall(SYS_execve, name, request.argv, envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      return error;
    }
    if (*end == '\0') break;
    folder = end + 1;
  }
  return denied ? EACCES : error;
}

// The error of the step that failed, once the command could not execute.
KZ_CHILD int ChildSteps(ChildArgs& args) {
  const SpawnRequest& request = *args.request;
  const Run& run = *args.run;
  if (run.own_group) {
    if (syscall(SYS_setpgid, 0, 0) != 0) return errno;
    // A SIGINT or SIGQUIT sent to the caller's group before the change is
    // pending here (every signal is blocked): ignoring the two discards it.
    SetDisposition(args, SIGINT, true);
    SetDisposition(args, SIGQUIT, true);
  }
  SetDisposition(args, SIGINT, run.caller.ignored[0]);
  SetDisposition(args, SIGQUIT, run.caller.ignored[1]);
  // A handler of the caller's would run in the child on the caller's
  // memory, and exec would put it back to the default anyway: every caught
  // signal goes back to its default now, an ignored one stays ignored.
  KernelAction& old = args.scratch.action;
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (syscall(SYS_rt_sigaction, signal, nullptr, &old, sizeof old.mask) == 0 &&
        old.handler != kDefault && old.handler != kIgnore) {
      SetDisposition(args, signal, false);
    }
  }
  if (request.cwd != nullptr && syscall(SYS_chdir, request.cwd) != 0) return errno;
  if (!SetUpStreams(request)) return errno;
  if (request.close_others && !CloseFrom3(args)) return errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &args.mask, nullptr, sizeof args.mask);
  return Execute(args);
}

KZ_CHILD __attribute__((noinline)) int ChildMain(void* arg) {
  auto* args = static_cast<ChildArgs*>(arg);
  args->reached = 1;
  // The report goes above 2, out of the way of the three streams.
  if (args->report < 3)
    args->report = static_cast<int>(syscall(SYS_fcntl, args->report, F_DUPFD_CLOEXEC, 3));
  const int error = args->report < 0 ? errno : ChildSteps(*args);
  args->error = error != 0 ? error : ENOEXEC;
  syscall(SYS_write, args->report, &args->error, sizeof args->error);
  syscall(SYS_exit_group, 127);
  return 127;
}

// The child's frames and system calls; what they read and build is in
// ChildArgs.
constexpr size_t kChildStack = 4096;

void Reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// --- waiting -------------------------------------------------------------

constexpr int64_t kNsPerSecond = 1000000000;

// Without a process descriptor the caller looks with waitpid between
// pauses. Each pause is a fifth of the time the child has run so far, so
// its end is seen at most a fifth of its run time late (1.2 times the run
// time at worst); the first is 50 us. None is longer than the caller's cap
// (20 ms for the one-second runs, 10 ms for the others), so a long command
// is seen within that of its end, while a one-second command costs the
// caller about 80 wake-ups (each of which costs some tens of microseconds
// of CPU on a busy machine).
constexpr int64_t kFirstPauseNs = 50 * 1000;

int64_t PauseNs(int64_t running_ns, int64_t left_ns, int64_t longest_ns) {
  return std::min(std::min(std::max(running_ns / 5, kFirstPauseNs), longest_ns), left_ns);
}

// The waits take a cancellation request when the caller's cancellation
// is enabled: it acts there, in the system call, and the call's cleanup
// ends what it started. (Setting the state leaves errno alone.)
void AllowCancellation(const Run& run, bool allow) {
  if (run.cancellable) {
    pthread_setcancelstate(allow ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, nullptr);
  }
}

void ClosePidfd(Run* run) { kz::detail::CloseFd(&run->poll[0].fd); }

// The wait's poll of the process descriptor and kz_run's pipes. Not
// inlined: GCC 12, seeing the address of poll[0].fd taken in the wait (by
// ClosePidfd, or a sanitizer's check of an access), takes ppoll's array
// there for that one int and warns (-Wstringop-overflow).
__attribute__((noinline)) int Poll(Run* run, const struct timespec* timeout) {
  return ppoll(run->poll, run->streams != nullptr ? 4 : 1, timeout, nullptr);
}

// waitpid with flags (0, or WNOHANG: a look without waiting): kEnded,
// kFailed, or kTimedOut standing for "still running" or "interrupted".
Wait Look(Run* run, int flags, int* status, int* error) {
  const pid_t ended = waitpid(run->pid, status, flags);
  if (ended > 0) {
    run->pid = 0;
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
Wait WaitLoop(Run* run, int64_t limit_ns, int* status, int* error) {
  const bool limited = limit_ns > 0;
  Wait result;
  if (!limited && run->streams == nullptr) {
    do {
      AllowCancellation(*run, true);
      result = Look(run, 0, status, error);
      AllowCancellation(*run, false);
    } while (result == Wait::kTimedOut);
    return result;
  }
  const kz::detail::MonotonicClockFn clock = g_clock.load(std::memory_order_relaxed);
  int64_t& start = run->wait.start;
  int64_t& now = run->wait.now;
  if (!clock(&start)) {
    *error = errno;
    return Wait::kNoClock;
  }
  run->poll[0] = {g_pidfd_open.load(std::memory_order_relaxed)(run->pid), POLLIN, 0};
  // Pipe traffic alone is no reason to look: the start, the descriptor, a
  // failed poll and each pause are.
  bool look = true;
  bool ready = false;
  for (;;) {
    if (look) {
      result = Look(run, WNOHANG, status, error);
      if (result != Wait::kTimedOut) break;
      // Ready but not waitable: do not trust the descriptor any further.
      if (ready) ClosePidfd(run);
    }
    now = start;
    if ((limited || run->poll[0].fd < 0) && !clock(&now)) {
      *error = errno;
      result = Wait::kNoClock;
      break;
    }
    const int64_t left = limited ? start + limit_ns - now : INT64_MAX;
    if (left <= 0) {
      // The limit is up: one last look, without waiting.
      result = Look(run, WNOHANG, status, error);
      break;
    }
    const int64_t wait =
        run->poll[0].fd >= 0 ? left : PauseNs(now - start, left, run->longest_pause_ns);
    struct timespec& timeout = run->wait.timeout;
    timeout.tv_sec = static_cast<time_t>(wait / kNsPerSecond);
    timeout.tv_nsec = static_cast<long>(wait % kNsPerSecond);
    AllowCancellation(*run, true);
    const int polled = Poll(run, wait == INT64_MAX ? nullptr : &timeout);
    const int poll_error = errno;
    AllowCancellation(*run, false);
    look = run->poll[0].fd < 0;
    if (polled > 0) {
      if (run->poll[0].revents != 0) ready = look = true;
      if (run->streams != nullptr) kz::detail::PumpStreams(run);
    } else if (polled < 0) {
      if (poll_error != EINTR) ClosePidfd(run);
      look = true;
    }
  }
  ClosePidfd(run);
  return result;
}

// What a wait left without returning puts back (a cancellation, the
// thread's exit): the command killed and reaped, its descriptor closed,
// the rest of the call's restore.
void CancelWait(void* arg) {
  auto* run = static_cast<Run*>(arg);
  kz::detail::KillAndReap(run);
  ClosePidfd(run);
  kz::detail::EndRun(run);
#if defined(KZ_ADDRESS_SANITIZER)
  // The unwinding goes on past the frames of the call without returning
  // through them: their shadow is cleared as a call that does not return
  // clears it, or their redzones would stay poisoned for the thread's
  // later use of that stack.
  __asan_handle_no_return();
#endif
}

}  // namespace

namespace kz::detail {

void CloseFd(int* fd) noexcept {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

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

Start Spawn(const SpawnRequest& request, Run* run, int* error) noexcept {
  // The small parts first, so that they are near the frame's start.
  struct {
    int report[2];
    uint64_t all;
    uint64_t old;
    ChildArgs args;  // its scratch last
    alignas(16) char stack[kChildStack];
  } frame;
  ChildArgs& args = frame.args;
  if (syscall(SYS_pipe2, frame.report, O_CLOEXEC) != 0) {
    *error = errno;
    return Start::kFailed;
  }
  // Field by field: the scratch needs no clearing.
  args.request = &request;
  args.run = run;
  std::memcpy(&args.mask, &run->caller.mask, sizeof args.mask);
  args.report = frame.report[1];
  args.reached = 0;
  args.error = 0;
  // Every signal blocked, the C library's own among them: no handler of
  // the caller's may run in the child while it shares the caller's memory.
  frame.all = ~uint64_t{0};
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &frame.all, &frame.old, sizeof frame.old);
  const pid_t child = __clone(&ChildMain, frame.stack + sizeof frame.stack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_error = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &frame.old, nullptr, sizeof frame.old);
  close(frame.report[1]);
  int failed = args.error;
  if (child >= 0 && args.reached == 0) {
    // A fork after all: the report comes through the pipe, or its end when
    // the command has started.
    ssize_t got;
    while ((got = read(frame.report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    if (got != sizeof failed) failed = 0;
  }
  close(frame.report[0]);
  if (child < 0) {
    *error = clone_error;
    return Start::kFailed;
  }
  if (failed != 0) {
    Reap(child);
    *error = failed;
    return Start::kNotExecuted;
  }
  run->pid = child;
  return Start::kStarted;
}

void KillAndReap(Run* run) noexcept {
  const pid_t pid = run->pid;
  if (pid <= 0) return;
  run->pid = 0;
  if ((!run->own_group || kill(-pid, SIGKILL) != 0) && kill(pid, SIGKILL) != 0) return;
  Reap(pid);
}

Wait WaitForChild(Run* run, int64_t limit_ns, int* status, int* error) noexcept {
  _pthread_cleanup_push(&run->wait.cleanup, &CancelWait, run);
  const Wait wait = WaitLoop(run, limit_ns, status, error);
  _pthread_cleanup_pop(&run->wait.cleanup, 0);
  return wait;
}

}  // namespace kz::detail
