// SPDX-License-Identifier: MIT
// kz_run: a program and its arguments, without a shell, under a limit in
// milliseconds, with what it printed kept.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kzlib.h"
#include "process/process_internal.h"

extern char** environ;

namespace kz::detail {

// The caller's ends of the pipes to the command's streams 0, 1 and 2. Of
// an output, what is kept goes to the caller's buffer, the rest is read
// and dropped, and all of it is counted.
struct Streams {
  int fd[3];  // or -1
  char* buffer[3];
  uint32_t size[3];
  uint32_t kept[3];
  uint64_t total[3];
  const char* input;
  uint32_t input_len;
  uint32_t written;
  bool sigpipe_pending;  // a SIGPIPE of the caller's own was pending at the start
};

}  // namespace kz::detail

namespace {

using kz::detail::CallerSignals;
using kz::detail::Child;
using kz::detail::Start;
using kz::detail::Streams;
using kz::detail::Wait;

constexpr char kDefaultPath[] = "/bin:/usr/bin";
constexpr uint32_t kPipeSize = 64 * 1024;       // a new pipe's
constexpr uint32_t kLargestPipe = 1024 * 1024;  // the largest an unprivileged user may ask
constexpr int64_t kNsPerMs = 1000000;
// The fallback without process descriptors pauses at most 10 ms.
constexpr int64_t kPauseInterval = 100 * kNsPerMs;

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void CloseAll(int (&fds)[3]) {
  for (int& fd : fds) CloseFd(&fd);
}

// One read of at most most bytes of output i: into the caller's buffer
// while it has room, else into a scratch to be dropped. A read after poll said the
// pipe is readable never blocks. The bytes read; 0 at the end of the
// stream or on an error, which close it.
size_t ReadSome(Streams* streams, int i, size_t most) {
  char scratch[1024];
  char* to = scratch;
  size_t room = sizeof scratch;
  if (streams->kept[i] < streams->size[i]) {
    to = streams->buffer[i] + streams->kept[i];
    room = streams->size[i] - streams->kept[i];
  }
  const ssize_t got = read(streams->fd[i], to, std::min(room, most));
  if (got > 0) {
    streams->total[i] += static_cast<uint64_t>(got);
    if (to != scratch) streams->kept[i] += static_cast<uint32_t>(got);
    return static_cast<size_t>(got);
  }
  if (got < 0 && errno == EINTR) return 0;
  CloseFd(&streams->fd[i]);
  return 0;
}

// After poll said the pipe has room, a write of at most PIPE_BUF bytes
// never blocks. Once all of the input is written, or the command has gone,
// the pipe is closed. When the command closed its input early, the SIGPIPE
// that the failed write raised on this thread (which blocks it, so that it
// is pending now) is taken back, unless one of the caller's own was
// pending already.
void WriteSome(Streams* streams, short events) {
  if ((events & POLLERR) == 0 && (events & POLLOUT) != 0) {
    const size_t left = streams->input_len - streams->written;
    const ssize_t put =
        write(streams->fd[0], streams->input + streams->written, std::min<size_t>(left, PIPE_BUF));
    if (put > 0) streams->written += static_cast<uint32_t>(put);
    if ((put > 0 || errno == EINTR) && streams->written < streams->input_len) return;
    if (put < 0 && errno == EPIPE && !streams->sigpipe_pending) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      sigwaitinfo(&set, nullptr);
    }
  }
  CloseFd(&streams->fd[0]);
}

// What the pipes hold once the command has ended, and no more: a
// descendant that keeps them open is not waited for.
void DrainStreams(Streams* streams) {
  for (int i = 1; i < 3; ++i) {
    int held = 0;
    if (streams->fd[i] < 0 || syscall(SYS_ioctl, streams->fd[i], FIONREAD, &held) != 0) continue;
    for (size_t left = static_cast<size_t>(held); left > 0 && streams->fd[i] >= 0;) {
      left -= std::min(left, ReadSome(streams, i, left));
    }
  }
}

// The PATH a name is looked up in.
const char* SearchPath(const char* const* envp) {
  if (envp == nullptr) {
    const char* path = getenv("PATH");
    return path != nullptr ? path : kDefaultPath;
  }
  for (; *envp != nullptr; ++envp) {
    if (std::strncmp(*envp, "PATH=", 5) == 0) return *envp + 5;
  }
  return kDefaultPath;
}

// Copies the caller's record into ours (of size bytes): a shorter one's
// missing fields are zero; a longer one may only add zero bytes. *given_size
// is the caller's size.
int ReadRecord(const void* given, void* ours, size_t size, uint32_t* given_size) {
  std::memset(ours, 0, size);
  if (given == nullptr) return EINVAL;
  std::memcpy(given_size, given, sizeof *given_size);
  if (*given_size < sizeof *given_size) return EINVAL;
  const auto* bytes = static_cast<const unsigned char*>(given);
  for (size_t i = size; i < *given_size; ++i) {
    if (bytes[i] != 0) return E2BIG;
  }
  std::memcpy(ours, given, std::min<size_t>(*given_size, size));
  return 0;
}

int CheckOptions(const kz_run_opts_t& opts) {
  if (opts.argv == nullptr || opts.argv[0] == nullptr) return EINVAL;
  if (opts.stdin_mode > KZ_RUN_PIPE || opts.stdout_mode > KZ_RUN_PIPE ||
      opts.stderr_mode > KZ_RUN_STDOUT) {
    return EINVAL;
  }
  if ((opts.input == nullptr && opts.input_len > 0) || (opts.out == nullptr && opts.out_size > 0) ||
      (opts.err == nullptr && opts.err_size > 0)) {
    return EINVAL;
  }
  return 0;
}

// What a cancelled kz_run must end, close and put back.
struct Call {
  Child child;
  Streams streams;
  CallerSignals caller;
};

// What a call cancelled while it waits puts back besides its command: the
// pipes closed, the caller's mask.
void UndoCall(void* arg) {
  auto* call = static_cast<Call*>(arg);
  CloseAll(call->streams.fd);
  pthread_sigmask(SIG_SETMASK, &call->caller.mask, nullptr);
}

// The descriptors the command's three streams get (in stdio; the child's
// ends of the pipes in theirs, ours in the streams); 0 or the error. Every
// descriptor is close-on-exec: the child's ends reach the command through
// dup3 alone, so no other thread's child inherits one.
int OpenStreams(const uint32_t (&modes)[3], Streams* streams, int (&stdio)[3], int (&theirs)[3]) {
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == KZ_RUN_NULL) {
      theirs[i] = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (theirs[i] < 0) return errno;
    } else if (modes[i] == KZ_RUN_PIPE) {
      int ends[2];
      if (syscall(SYS_pipe2, ends, O_CLOEXEC) != 0) return errno;
      streams->fd[i] = ends[i == 0 ? 1 : 0];
      theirs[i] = ends[i == 0 ? 0 : 1];
      // A pipe as large as what the caller keeps (at most 1 MiB, what any
      // user may ask for) takes a large output with few wake-ups on either
      // side; a refusal leaves the 64 KiB it has.
      if (i > 0 && streams->size[i] > kPipeSize) {
        syscall(SYS_fcntl, ends[0], F_SETPIPE_SZ, std::min(streams->size[i], kLargestPipe));
      }
    }
    stdio[i] = theirs[i];
  }
  // 2>&1: wherever the command's standard output goes.
  if (modes[2] == KZ_RUN_STDOUT) stdio[2] = stdio[1] >= 0 ? stdio[1] : STDOUT_FILENO;
  return 0;
}

// Runs the command and fills result; 0, or why it could not run.
int Run(const kz_run_opts_t& opts, kz_run_result_t* result) {
  const int cancel = kz::detail::HoldCancellation();
  Call call{};
  Streams& streams = call.streams;
  call.child = {0, true, cancel == PTHREAD_CANCEL_ENABLE, -1, &streams, &UndoCall, &call};
  int theirs[3] = {-1, -1, -1};
  streams.fd[0] = streams.fd[1] = streams.fd[2] = -1;
  streams.buffer[1] = opts.out;
  streams.buffer[2] = opts.err;
  streams.size[1] = opts.out_size;
  streams.size[2] = opts.err_size;
  streams.input = static_cast<const char*>(opts.input);
  streams.input_len = opts.input_len;

  // SIGCHLD blocked, as for the runners; SIGPIPE too, so that a command
  // that closes its input early raises none the caller would see.
  int error = kz::detail::ReadCallerDispositions(&call.caller) ? 0 : errno;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigaddset(&block, SIGPIPE);
  if (error == 0) error = pthread_sigmask(SIG_BLOCK, &block, &call.caller.mask);
  const bool blocked = error == 0;
  if (blocked) {
    uint64_t pending = 0;
    syscall(SYS_rt_sigpending, &pending, sizeof pending);
    streams.sigpipe_pending = ((pending >> (SIGPIPE - 1)) & 1) != 0;

    kz::detail::SpawnRequest request{};
    auto* const argv = const_cast<char* const*>(opts.argv);
    request.argv = argv;
    request.envp = opts.envp != nullptr ? const_cast<char* const*>(opts.envp) : environ;
    if (std::strchr(argv[0], '/') != nullptr) {
      request.path = argv[0];
    } else {
      request.file = argv[0];
      request.search_path = SearchPath(opts.envp);
    }
    request.cwd = opts.cwd;
    request.own_group = true;
    request.close_others = true;
    request.caller = &call.caller;
    const uint32_t modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
    error = OpenStreams(modes, &streams, request.stdio, theirs);
    if (error == 0) kz::detail::Spawn(request, &call.child.pid, &error);
    CloseAll(theirs);
  }

  if (error == 0) {
    if (streams.written == streams.input_len) CloseFd(&streams.fd[0]);
    int status = 0;
    const int64_t limit = opts.timeout_ms > 0 ? opts.timeout_ms * kNsPerMs : 0;
    const Wait wait = kz::detail::WaitForChild(&call.child, limit, kPauseInterval, &status, &error);
    if (wait == Wait::kTimedOut || wait == Wait::kNoClock) kz::detail::KillAndReap(&call.child);
    if (wait == Wait::kTimedOut) {
      result->timed_out = 1;
      status = SIGKILL;  // the wait status of a command killed by SIGKILL
    }
    if (wait == Wait::kEnded || wait == Wait::kTimedOut) {
      result->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    DrainStreams(&streams);
  }
  CloseAll(streams.fd);
  if (blocked) pthread_sigmask(SIG_SETMASK, &call.caller.mask, nullptr);
  kz::detail::RestoreCancellation(cancel);

  for (int i = 1; i < 3; ++i) {
    if (streams.kept[i] < streams.size[i]) streams.buffer[i][streams.kept[i]] = '\0';
  }
  result->out_len = streams.kept[1];
  result->err_len = streams.kept[2];
  result->out_total = streams.total[1];
  result->err_total = streams.total[2];
  return error;
}

}  // namespace

namespace kz::detail {

int StreamsToPoll(const Streams* streams, struct pollfd* fds) noexcept {
  int count = 0;
  for (int i = 0; i < 3; ++i) {
    if (streams->fd[i] >= 0)
      fds[count++] = {streams->fd[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
  }
  return count;
}

// fds holds the open streams in the order StreamsToPoll gave them.
void PumpStreams(Streams* streams, const struct pollfd* fds, int) noexcept {
  for (int i = 0; i < 3; ++i) {
    if (streams->fd[i] < 0) continue;
    const short events = (fds++)->revents;
    if (events == 0) continue;
    if (i == 0) {
      WriteSome(streams, events);
    } else {
      ReadSome(streams, i, SIZE_MAX);
    }
  }
}

}  // namespace kz::detail

int kz_run(const kz_run_opts_t* opts, kz_run_result_t* result) noexcept {
  kz_run_opts_t given;
  kz_run_result_t answer;
  uint32_t opts_size = 0;
  uint32_t result_size = 0;
  int error = ReadRecord(result, &answer, sizeof answer, &result_size);
  const bool answerable = error == 0;
  if (error == 0) error = ReadRecord(opts, &given, sizeof given, &opts_size);
  if (error == 0) error = CheckOptions(given);
  std::memset(&answer, 0, sizeof answer);
  answer.exit_status = -1;
  if (error == 0) error = Run(given, &answer);
  if (answerable) {
    answer.size = result_size;
    answer.error = error;
    std::memcpy(result, &answer, std::min<size_t>(result_size, sizeof answer));
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
